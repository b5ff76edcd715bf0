/*
 * Ends the session by sending its handle to the controller, then forgets the handle and both
 * bitmaps. The state is reset only after the request succeeded, so after a failure the object
 * still counts as having a session.
 */
#include "IPMIRequest.h"
#include "SecureKarst.h"

#include <cstring>

bool secureKarst::EndKarstSession() {
    try {
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        if (!IsSessionActive()) {
            KAL_LOG("No Active Session Found");
            kalRaise(KAL_NOKARSTSESS);
        }
        putHandle(IPMIReqBuf.data);
        if (IPMIRequest(ENDKARSTSESS, &IPMIReqBuf, LEN_ENDKARSTSESS.req, LEN_ENDKARSTSESS.rsp) != 0)
            kalRaise(KAL_ENDSESSERR); // the boundary writes "EndKarstSession failed"
        m_sessionActive = false;
        m_sessionHandle = 0;
        m_staticBits = 0;
        m_dynamicBits = 0;
        KAL_LOG("EndKarstSession succeeded");
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "EndKarstSession failed");
    }
    return false;
}
