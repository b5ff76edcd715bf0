// The controller's view of the partitions: which slots are filled, and with what.
#include "IPMIRequest.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <cstring>

// Needs an open session, whose handle goes into the request. On failure the bitmaps of the
// previous query stay as they were.
bool secureKarst::queryPartIndex() {
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    putHandle(IPMIReqBuf.data);
    if (IPMIRequest(GETPARTINDEX, &IPMIReqBuf, LEN_GETPARTINDEX.req, LEN_GETPARTINDEX.rsp) != 0) {
        KAL_LOG("GetPartIndex request failed");
        return false;
    }
    // Bitmaps are most significant byte first; only the second byte (slots 0 to 7) is used.
    ByteReader reply = replyBytes(IPMIReqBuf);
    // Reply bytes 5 and 6 holding 0x00 0x05 mean that static slots 0 and 2 are filled.
    m_reportedStaticBits = reply.u8(6);
    m_dynamicBits = reply.u8(10);
    // The reply tells which slots are filled, not which are attached. Clearing this makes
    // DetachPartition treat every static slot as not attached, so a query must not come between an
    // attach and its detach.
    m_staticBits = 0;
    KAL_LOG("Static BitMap = " + std::to_string(m_reportedStaticBits) +
            ", Dynamic BitMap = " + std::to_string(m_dynamicBits));
    return true;
}

// The bitmap comes in by reference because queryPartIndex refreshes the member behind it; passed
// by value, the result would be the bitmap from before the query. A result of 0 can mean no
// session as well as no filled slot.
unsigned short secureKarst::partIndexBits(const unsigned short& bits, const char* failText) {
    try {
        if (!m_sessionActive) {
            KAL_LOG("KARST session not started");
            storeErrorInfo(KAL_NOKARSTSESS);
            return 0;
        }
        queryPartIndex();
        return bits;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, failText);
    }
    return 0;
}

unsigned short secureKarst::getPartIndexInfo() {
    return partIndexBits(m_reportedStaticBits, "getPartIndexInfo failed");
}

unsigned short secureKarst::getDynPartIndexInfo() {
    return partIndexBits(m_dynamicBits, "getDynPartIndexInfo failed");
}

// Reads the label of each slot in the bitmap and marks the record with that label's number as
// present. A slot whose request fails or whose label has no record is skipped, so true does not
// promise a record for every bit.
bool secureKarst::getPartInfo(unsigned short bitmap) {
    try {
        if (!m_sessionActive) {
            KAL_LOG("KARST session not started");
            kalRaise(KAL_NOKARSTSESS);
        }
        for (unsigned slot = 0; slot < 8; slot++) {
            // Bit s stands for slot s: bitmap 0x05 asks about slots 0 and 2.
            if (!(bitmap & (1u << slot)))
                continue;
            // Cleared on every round, since the previous reply was written over the request.
            std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
            putHandle(IPMIReqBuf.data);
            IPMIReqBuf.data[5] = staticPartType;
            IPMIReqBuf.data[6] = static_cast<unsigned char>(slot);
            if (IPMIRequest(GETPARTINFO, &IPMIReqBuf, LEN_GETPARTINFO.req, LEN_GETPARTINFO.rsp) != 0) {
                KAL_LOG("GetPartInfo failed for slot " + std::to_string(slot));
                continue;
            }
            std::string label = replyBytes(IPMIReqBuf).bytes(7, 6);
            unsigned short number = getPartIndex(label);
            // Numbers above 256 fit the label rule but have no record.
            if (number == 0 || number > maxStaticPartNumber) {
                KAL_LOG("The partition name [" + label + "]is inconsistent with the standard.");
                continue;
            }
            // Partition 22 reported in slot 3 gets slotBit 0x08 in record 22; DetachKarstPartition
            // later sends that bit, not the number.
            karstPartInfo[number].slotBit = static_cast<unsigned short>(1u << slot);
            karstPartInfo[number].present = 1;
            KAL_LOG("Partition " + label + " in slot " + std::to_string(slot));
        }
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "getPartInfo failed");
    }
    return false;
}

// Reports failure only by its result and leaves the label untouched then. On success the label is
// exactly six bytes long, including any zero bytes among them.
bool secureKarst::getDynPartLabel(unsigned short slot, std::string& label) {
    if (!m_sessionActive || slot >= 8)
        return false;
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    putHandle(IPMIReqBuf.data);
    IPMIReqBuf.data[5] = dynamicPartType;
    IPMIReqBuf.data[6] = static_cast<unsigned char>(slot);
    if (IPMIRequest(GETPARTINFO, &IPMIReqBuf, LEN_GETPARTINFO.req, LEN_GETPARTINFO.rsp) != 0)
        return false;
    label.assign(reinterpret_cast<const char*>(&IPMIReqBuf.data[7]), 6);
    return true;
}

bool secureKarst::getDynPartInfo(unsigned short bitmap) {
    try {
        if (!m_sessionActive) {
            KAL_LOG("KARST session not started");
            kalRaise(KAL_NOKARSTSESS);
        }
        // Finds the lowest set bit: bitmap 0x0C gives slot 2.
        unsigned slot = 0;
        while (slot < 8 && !(bitmap & (1u << slot)))
            slot++;
        // Having no dynamic partition is not an error; record 0 is left as it was.
        if (slot == 8)
            return true;
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        putHandle(IPMIReqBuf.data);
        IPMIReqBuf.data[5] = dynamicPartType;
        IPMIReqBuf.data[6] = static_cast<unsigned char>(slot);
        // Only the first dynamic slot is tried; the result does not change the outcome.
        if (IPMIRequest(GETPARTINFO, &IPMIReqBuf, LEN_GETPARTINFO.req, LEN_GETPARTINFO.rsp) == 0) {
            // Whatever its slot, the dynamic partition goes into record 0, so slotBit is the only
            // trace of where it sits.
            karstPartInfo[dynPartSlot].slotBit = static_cast<unsigned short>(1u << slot);
            karstPartInfo[dynPartSlot].present = 1;
            KAL_LOG("Dynamic partition in slot " + std::to_string(slot));
        } else {
            KAL_LOG("GetPartInfo failed for dynamic slot " + std::to_string(slot));
        }
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "getDynPartInfo failed");
    }
    return false;
}
