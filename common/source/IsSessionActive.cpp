/*
 * Answers from the object's own flag without asking the controller, and stores KAL_NOKARSTSESS
 * when it is not set.
 */
#include "SecureKarst.h"

bool secureKarst::IsSessionActive() {
    if (m_sessionActive)
        return true;
    storeErrorInfo(KAL_NOKARSTSESS);
    return false;
}
