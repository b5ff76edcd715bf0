// Store type and access state: the two queries that need no session.
#include "IPMIRequest.h"
#include "SecureKarst.h"

#include <cstring>

// An unknown type byte and a failed request both give noKarstPresent; only the unknown byte stores
// KAL_OK_CODE here.
karstSupport_t secureKarst::GetKarstType() {
    try {
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        // Sent without secureKarst::IPMIRequest, which would take reply bytes 3 and 4 for a new
        // session handle, and byte 3 is the type here.
        if (OEMIPMIRequest(GETKARSTTYPE, 0, &IPMIReqBuf, LEN_GETKARSTTYPE.req, LEN_GETKARSTTYPE.rsp) != 0) {
            KAL_LOG("There is no karst present on this system.");
            kalRaise(KAL_NOKARSTPRESENT);
        }
        const unsigned char typeByte = replyBytes(IPMIReqBuf).u8(3);
        karstSupport_t type;
        // The controller counts differently from karstSupport_t, so the byte cannot simply be
        // cast: byte 0 is fullKarstPresent, which is 1, and byte 1 is KarstLite, which is 2.
        switch (typeByte) {
        case 0:
            type = fullKarstPresent;
            break;
        case 1:
            type = KarstLite;
            break;
        case 2:
            type = Liter;
            break;
        default:
            type = noKarstPresent;
            break;
        }
        KAL_LOG("Karst type byte " + std::to_string(typeByte) + ", type " + std::to_string(type));
        storeErrorInfo(KAL_OK_CODE);
        return type;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "GetKarstType failed");
    }
    return noKarstPresent;
}

// False means either a non-zero access state or a failed request.
bool secureKarst::IsKarstEnabled() {
    try {
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        if (OEMIPMIRequest(GETKARSTACCESSSTATE, 0, &IPMIReqBuf, LEN_GETKARSTACCESSSTATE.req,
                           LEN_GETKARSTACCESSSTATE.rsp) != 0) {
            KAL_LOG("The getKarstAccessState IPMI command failed.");
            kalRaise(KAL_GKRSFAILED);
        }
        const unsigned char state = replyBytes(IPMIReqBuf).u8(3);
        KAL_LOG("Karst access state " + std::to_string(state));
        storeErrorInfo(KAL_OK_CODE);
        return state == 0;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "IsKarstEnabled failed");
    }
    return false;
}
