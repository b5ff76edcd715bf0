// Opening a copy: an empty copy list with order numbers from 1.
#include "SecureKarst.h"

bool secureKarst::StartCopyFile() {
    try {
        if (m_copyState != 0) {
            KAL_LOG("l_state != 0");
            kalRaise(KAL_EWRONGORDER);
        }
        m_copyEntries.clear();
        m_copyState = 1;
        m_nextOrder = 1;
        m_firstFileDone = 0;
        m_setMarker.clear();
        KAL_LOG("StartCopyFile: copy opened");
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "StartCopyFile failed");
    }
    return false;
}
