/*
 * Asks the controller to delete the dynamic partition named by the slot bit in
 * karstPartInfo[dynPartSlot]; failures raised on the way end in the catch block and a false
 * return.
 */
#include "IPMIRequest.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <cstring>

// The drop box must be detached first; record 0 keeps its slot bit afterwards.
bool secureKarst::DeleteDropBox() {
    try {
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        // Checked first because the delete request carries the session handle.
        if (!IsSessionActive()) {
            KAL_LOG("DeleteDropBox called with NO active session");
            kalRaise(KAL_NOKARSTSESS);
        }
        if (!sendDeleteDynPart(*this, karstPartInfo[dynPartSlot].slotBit)) {
            KAL_LOG("DeleteDynamicPartition failed");
            kalRaise(KAL_DELDYNPARTERR);
        }
        KAL_LOG("DeleteDynamicPartition succeeded");
        KAL_LOG("DeleteDropBox succeeded");
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "DeleteDropBox failed");
    }
    return false;
}
