// Detaching one static partition by number or label.
#include "KarstPartInfo.h"
#include "SecureKarst.h"

// The check comes first because slotBit is 0 until the controller has reported the partition, and
// 0 would select no slot in the request.
bool secureKarst::DetachKarstPartition(unsigned short number) {
    try {
        requirePresentStaticPartition(number);
        // DetachPartition catches its own failures and returns false, so the failure is raised
        // again here.
        if (!DetachPartition(karstPartInfo[number].slotBit, 0, number)) {
            KAL_LOG("Karst partition did not got detached.");
            kalRaise(KAL_DETACHFAILED);
        }
        KAL_LOG("Karst partition got detached.");
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "DetachKarstPartition failed");
    }
    return false;
}

bool secureKarst::DetachKarstPartition(std::string label) {
    return DetachKarstPartition(getPartIndex(label));
}
