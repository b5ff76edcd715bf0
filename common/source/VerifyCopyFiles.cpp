// Reading back what a copy placed in the store and comparing it with the host files.
#include "CopyPlan.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

// Attaches the partition named by the first copy entry, looks up its mount point by volume label,
// compares the entries with the files there and detaches it again. A failed step raises a KAL code
// to the single catch, which leads to a false return. An empty list succeeds without an attach.
bool secureKarst::VerifyCopyFiles() {
    if (m_copyEntries.empty()) {
        // Nothing was asked of the store, so nothing is attached to look at.
        KAL_LOG("VerifyCopyFiles: nothing to verify");
        KAL_LOG("VerifyCopyFiles Succeeded");
        return true;
    }
    const unsigned short number = m_copyEntries.front().partition;
    bool attached = false;
    try {
        // The range test stands first: 0 or a number above maxStaticPartNumber must reach neither
        // the attach nor the karstPartInfo index below.
        if (number == 0 || number > maxStaticPartNumber || !AttachKarstPartition(number)) {
            KAL_LOG("Attach partition failed");
            kalRaise(KAL_ATTACHPARTFAIL);
        }
        attached = true;
        KAL_LOG("AttachPartition succeeded");
        const std::string label = karstPartInfo[number].volLabel;
        std::string mountPoint;
        if (!getPartDrive(label, &mountPoint)) {
            KAL_LOG("Dynamic Partition Mount Point NOT found");
            kalRaise(KAL_FINDMOUNTERR);
        }
        KAL_LOG("Dynamic Partition Mount Point found");
        KAL_LOG(mountPoint);
        size_t bad = firstCopyMismatch(m_copyEntries, mountPoint, [](const std::string& target) {
            KAL_LOG("Constructing the target file name");
            KAL_LOG("Verifying: ");
            KAL_LOG(target);
        });
        // The result is an index into m_copyEntries; with three entries, 0 to 2 names the mismatch
        // and 3 means none.
        if (bad < m_copyEntries.size()) {
            KAL_LOG("The file copied to the karst did not match the original file.");
            KAL_LOG(m_copyEntries[bad].destination);
            kalRaise(KAL_COPYVERIFYFAIL);
        }
        KAL_LOG("Verify Successful");
        // Cleared before the detach, so that a failed detach raises without the handler trying it
        // again.
        attached = false;
        if (!DetachKarstPartition(number)) {
            KAL_LOG("DetachPartition failed");
            kalRaise(KAL_DETACHFAILED);
        }
        KAL_LOG("DetachPartition succeeded");
        KAL_LOG("VerifyCopyFiles Succeeded");
        return true;
    } catch (...) {
        unsigned char code = catchAtBoundary(__FILE__, __LINE__, "Verification failed.");
        // Nothing is left attached, whatever went wrong after the attach.
        if (attached) {
            DetachKarstPartition(number);
            // Stored after the detach, so the code of the first failure is written last.
            storeErrorInfo(code);
        }
    }
    return false;
}
