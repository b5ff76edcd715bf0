/*
 * Opens a session with the management controller, which the attach requests later need for its
 * handle. A second start while one is active is refused, and a failure ends in a stored error code
 * and false.
 */
#include "IPMIRequest.h"
#include "SecureKarst.h"

#include <cstring>

bool secureKarst::BeginKarstSession(unsigned short timeoutSeconds) {
    try {
        if (IsSessionActive()) {
            KAL_LOG("Session is already active");
            kalRaise(KAL_SESSIONACTIVE);
        }
        storeErrorInfo(KAL_OK_CODE);
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        // The timeout travels low byte first: 300 seconds is 0x012C, sent as 0x2C, then 0x01.
        IPMIReqBuf.data[4] = static_cast<unsigned char>(timeoutSeconds & 0xff);
        IPMIReqBuf.data[5] = static_cast<unsigned char>(timeoutSeconds >> 8);
        // IPMIRequest takes the handle from the reply (a zero handle keeps the old one).
        if (IPMIRequest(BEGINKARSTSESS, &IPMIReqBuf, LEN_BEGINKARSTSESS.req, LEN_BEGINKARSTSESS.rsp) != 0) {
            KAL_LOG("Error starting session");
            kalRaise(KAL_GETSESSFAIL);
        }
        KAL_LOG("Session started successfully");
        // Set only once the controller has accepted, so a failed start leaves no session marked
        // active.
        m_sessionActive = true;
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "BeginKarstSession failed");
    }
    return false;
}
