// Closing a copy. The copy list stays until the next copy is opened or the object goes.
#include "SecureKarst.h"

bool secureKarst::EndCopyFile() {
    m_copyState = 0;
    KAL_LOG("EndCopyFile: copy closed");
    return true;
}
