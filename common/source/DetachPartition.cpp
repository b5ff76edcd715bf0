// Unmounting volumes and detaching their partitions from the host.
#include "HostCommand.h"
#include "IPMIRequest.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <cstring>

bool secureKarst::DetachPartition(unsigned short staticBits, unsigned short dynamicBits,
                                  unsigned short number) {
    try {
        // The record is shared by all requests, so bytes left from the last reply are cleared
        // before the new request is built.
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        if (!IsSessionActive()) {
            KAL_LOG("DetachPartition called with NO active session");
            kalRaise(KAL_NOKARSTSESS);
        }
        if (staticBits != 0) {
            // The table has records 0 to 256; this keeps the label lookup below inside it.
            if (number > maxStaticPartNumber) {
                KAL_LOG("Invalid partition Id specfied");
                kalRaise(KAL_INVKARSTPART);
            }
            // A slot this object has not attached counts as already detached: m_staticBits 0x04
            // and staticBits 0x02 share no bit, so the call succeeds without a request.
            if (!(staticBits & m_staticBits)) {
                KAL_LOG("Partition BitMap shows partition is NOT attached");
                return true;
            }
            // The volume is unmounted before the controller takes the slot away. A volume that is
            // not found is only logged and the detach goes on.
            if (!unmountStatPartition(karstPartInfo[number].volLabel))
                KAL_LOG("umountStatPartition volumeLabel NOT found");
        }
        if (dynamicBits != 0 && !unmountDynPartition())
            KAL_LOG("umountDynPartition failed.");
        buildAttachRequest(m_sessionHandle, staticBits, dynamicBits);
        if (IPMIRequest(DETACHPART, &IPMIReqBuf, LEN_DETACHPART.req, LEN_DETACHPART.rsp) != 0) {
            KAL_LOG("DetachPartitions IPMI Request failed");
            kalRaise(KAL_DETACHFAILED);
        }
        KAL_LOG("DetachPartitions IPMI Request succeeded");
        // Done only after the controller agreed, so a failed request keeps the bits: 0x06 without
        // 0x02 leaves 0x04.
        m_staticBits = static_cast<unsigned short>(m_staticBits & ~staticBits);
        karstPartInfo[number].mountPoint.clear();
        // The names udev gave the update partitions' volumes ("rm -f /dev/seckrsupd-*").
        removeByPrefix("/dev", "seckrsupd-");
        KAL_LOG("DetachPartition succeeded");
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "DetachPartition failed");
    }
    return false;
}

bool secureKarst::DetachAll() {
    DetachPartition(0xff, 0xff, 0);
    return true;
}
