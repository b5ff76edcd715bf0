// Attaching one static partition by number or label.
#include "KarstPartInfo.h"
#include "SecureKarst.h"

bool secureKarst::AttachKarstPartition(unsigned short number) {
    try {
        requirePresentStaticPartition(number);
        if (!AttachPartition(karstPartInfo[number].slotBit, 0, number)) {
            KAL_LOG("AttachKarstPartition failed");
            kalRaise(KAL_ATTACHPARTFAIL);
        }
        KAL_LOG("AttachKarstPartition successful");
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "AttachKarstPartition failed");
    }
    return false;
}

// A label without a number gives record 0, the drop box, which is no present static partition.
bool secureKarst::AttachKarstPartition(std::string label) {
    return AttachKarstPartition(getPartIndex(label));
}
