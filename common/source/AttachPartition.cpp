// Attaching partitions of the store to the host and mounting their volumes.
#include "IPMIRequest.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <cstring>

namespace {

// Static and dynamic partitions both mount at this folder plus their label, so the two path
// builders below must keep agreeing with the code that does the mounting.
const char* const kPartDir = "/tmp/";

void putBitmaps(unsigned short staticBits, unsigned short dynamicBits) {
    // 16-bit bitmaps, most significant byte first: slots 0 to 7 travel in the second byte.
    IPMIReqBuf.data[5] = static_cast<unsigned char>(staticBits >> 8);
    IPMIReqBuf.data[6] = static_cast<unsigned char>(staticBits & 0xff);
    IPMIReqBuf.data[9] = static_cast<unsigned char>(dynamicBits >> 8);
    IPMIReqBuf.data[10] = static_cast<unsigned char>(dynamicBits & 0xff);
}

} // namespace

// The handle goes low byte first, the opposite of the bitmaps: handle 0x1234 puts 0x34 in byte 3
// and 0x12 in byte 4.
void buildAttachRequest(sessionHandle handle, unsigned short staticBits, unsigned short dynamicBits) {
    // the session handle in bytes 3-4, exactly as the controller handed it out
    IPMIReqBuf.data[3] = static_cast<unsigned char>(handle & 0xff);
    IPMIReqBuf.data[4] = static_cast<unsigned char>(handle >> 8);
    putBitmaps(staticBits, dynamicBits);
}

// Only builds the path; it does not look whether the partition is attached or mounted, so a caller
// has to attach first, as planRepositoryRotation does.
bool secureKarst::getPartDrive(std::string label, std::string* mountPoint) {
    if (!mountPoint)
        return false;
    *mountPoint = kPartDir + label + "/";
    return true;
}

// The label argument is ignored, the path comes from dynDriveName. The buffer must hold
// kMountPointBufferSize bytes.
bool secureKarst::getDynPartDrive(const char*, char* mountPoint) {
    if (!mountPoint)
        return false;
    std::string path = std::string(kPartDir) + dynDriveName + "/";
    std::strncpy(mountPoint, path.c_str(), kMountPointBufferSize - 1);
    // strncpy writes no terminator when the path fills the space, so the last byte is set by hand.
    mountPoint[kMountPointBufferSize - 1] = '\0';
    return true;
}

namespace {

// The static partition of record `number` is attached: remember it and mount its volume.
void mountAttachedStatic(secureKarst& k, unsigned short staticBits, unsigned short number) {
    // Recorded before the mount is tried, so a failed mount reaches the cleanup in AttachPartition
    // with the partition already noted as attached.
    k.m_staticBits = static_cast<unsigned short>(k.m_staticBits | staticBits);
    spartInfo& record = karstPartInfo[number];
    k.getPartDrive(record.volLabel, &record.mountPoint);
    KAL_LOG("Mount Point: ");
    KAL_LOG(record.mountPoint);
    if (!k.mountStatPartition(record.volLabel)) {
        KAL_LOG("mountStatPartition volumeLabel is NULL.");
        kalRaise(KAL_FINDMOUNTERR);
    }
    KAL_LOG("AttachPartition succeeded");
}

} // namespace

bool secureKarst::AttachPartition(unsigned short staticBits, unsigned short dynamicBits,
                                  unsigned short number) {
    try {
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        // The number indexes karstPartInfo after the attach, so it is bounded before anything is
        // sent. Attaching the drop box passes 0.
        if (number > maxStaticPartNumber) {
            KAL_LOG("Invalid Partition Id specfied");
            kalRaise(KAL_INVKARSTPART);
        }
        if (!IsSessionActive()) {
            KAL_LOG("AttachPartition called with NO active session");
            kalRaise(KAL_NOKARSTSESS);
        }
        buildAttachRequest(m_sessionHandle, staticBits, dynamicBits);
        // One shared bit is enough to count as attached, and nothing is sent then. A drop box
        // attach has staticBits 0 and never stops here.
        if (staticBits & m_staticBits) {
            KAL_LOG("partition is already attached");
            return true;
        }
        if (IPMIRequest(ATTACHPART, &IPMIReqBuf, LEN_ATTACHPART.req, LEN_ATTACHPART.rsp) != 0) {
            KAL_LOG("AttachPartitions IPMI Request failed");
            kalRaise(KAL_ATTACHPARTFAIL);
        }
        KAL_LOG("AttachPartitions IPMI Request succeeded");
        if (staticBits != 0)
            mountAttachedStatic(*this, staticBits, number);
        if (dynamicBits != 0 && !mountDynPartition()) {
            KAL_LOG("mountDynPartition failed.");
            kalRaise(KAL_FINDMOUNTERR);
        }
        KAL_LOG("AttachPartition succeeded");
        return true;
    } catch (...) {
        unsigned char code = catchAtBoundary(__FILE__, __LINE__, "AttachPartition failed");
        if (code == KAL_FINDMOUNTERR) {
            // The controller attached the partition but its volume cannot be used: give it back.
            bool detached =
                staticBits != 0 ? DetachPartition(staticBits, 0, number) : DetachPartition(0, dynamicBits, 0);
            if (!detached)
                KAL_LOG("DetachPartition failed");
            // Stored again after the detach, so the caller sees the mount failure whatever the
            // detach recorded.
            storeErrorInfo(code);
        }
    }
    return false;
}
