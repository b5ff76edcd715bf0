// The drop box: a temporary dynamic partition "SECUPD" that the host fills and the
// management controller empties into the static partitions.
#include "IPMIRequest.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <cstring>

namespace {

// The lowest slot bit of a bitmap, 0 when none is set.
unsigned short lowestBit(unsigned short bits) {
    return static_cast<unsigned short>(bits & (~bits + 1u));
}

void putHandleAt3(sessionHandle handle) {
    IPMIReqBuf.data[3] = static_cast<unsigned char>(handle & 0xff);
    IPMIReqBuf.data[4] = static_cast<unsigned char>(handle >> 8);
}

void buildCreateRequest(sessionHandle handle, unsigned units) {
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    putHandleAt3(handle);
    IPMIReqBuf.data[5] = static_cast<unsigned char>(units & 0xff); // least significant byte first
    IPMIReqBuf.data[6] = static_cast<unsigned char>(units >> 8);
    std::memcpy(&IPMIReqBuf.data[7], dynDriveName, 6);
    IPMIReqBuf.data[13] = USB_KEY;
}

// Units of DYNCHUNK_SZ for `size` bytes; raises KAL_SIZEGT2GB for more than the limit or
// more units than the 16-bit count carries (the last 32,767 bytes below 2 GiB).
unsigned unitsFor(unsigned int size) {
    if (size > MAXCHUNK_SZ) {
        KAL_LOG("KAL size greater than 2GB");
        kalRaise(KAL_SIZEGT2GB);
    }
    uint64_t units = (static_cast<uint64_t>(size) + DYNCHUNK_SZ - 1) / DYNCHUNK_SZ;
    if (units > MAXDYNCHUNK_UNITS) {
        KAL_LOG("KAL size greater than 2GB");
        KAL_LOG(std::to_string(units) + " units of " + std::to_string(DYNCHUNK_SZ) +
                " bytes do not fit the 16-bit size field");
        kalRaise(KAL_SIZEGT2GB);
    }
    return static_cast<unsigned>(units);
}

} // namespace

bool sendDeleteDynPart(secureKarst& k, unsigned short bits) {
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    putHandleAt3(k.m_sessionHandle);
    // bytes 5-6: the dynamic slot bits, most significant byte first
    IPMIReqBuf.data[5] = static_cast<unsigned char>(bits >> 8);
    IPMIReqBuf.data[6] = static_cast<unsigned char>(bits & 0xff);
    return k.IPMIRequest(DELETEDYNPART, &IPMIReqBuf, LEN_DELETEDYNPART.req, LEN_DELETEDYNPART.rsp) == 0;
}

namespace {

// Deletes the lowest dynamic slot that is new against `before`: one already seen in `seen`,
// else one the controller reports when asked once more. Naming any other slot could delete
// a partition that is not ours.
void deleteSlotNewSince(secureKarst& k, unsigned short before, unsigned short seen) {
    unsigned short created = lowestBit(static_cast<unsigned short>(seen & ~before));
    if (created == 0 && k.m_sessionActive)
        created = lowestBit(static_cast<unsigned short>(k.getDynPartIndexInfo() & ~before));
    if (created == 0)
        KAL_LOG("no new dynamic slot reported; nothing to delete");
    else if (!sendDeleteDynPart(k, created))
        KAL_LOG("DeleteDynamicPartition failed");
}

// After the controller took the request: the drop box is the slot that is new against
// `before`, and it must report itself; raises KAL_DYNPARTEXISTS when it does not.
void confirmNewDropBox(secureKarst& k, unsigned short before, unsigned short after) {
    spartInfo& dropBox = karstPartInfo[dynPartSlot];
    if (after == before) {
        KAL_LOG("getDynPartIndexInfo BitMap = 0. Partition Invalid");
        dropBox.slotBit = 0;
        kalRaise(KAL_DYNPARTEXISTS);
    }
    KAL_LOG("getDynPartIndexInfo BitMap != 0. Partition is Valid");
    // A slot bit left from an earlier drop box must not pass for the new one.
    dropBox.slotBit = 0;
    dropBox.present = 0;
    k.getDynPartInfo(static_cast<unsigned short>(after & ~before));
    if (dropBox.slotBit == 0) {
        KAL_LOG("DynPartInfo bitmap = 0");
        kalRaise(KAL_DYNPARTEXISTS);
    }
}

// After a failed creation: a drop box the controller may have made all the same is deleted,
// and the failure's code stays the last error.
void removeUnconfirmedDropBox(secureKarst& k, unsigned char code, unsigned short before,
                              unsigned short after) {
    if (code == KAL_DYNPARTEXISTS) {
        // The controller took the request but no new slot could be confirmed: delete the
        // slot that is new by now, if any (naming another could delete someone else's).
        KAL_LOG("Deleting created partition");
        deleteSlotNewSince(k, before, after);
        k.storeErrorInfo(code);
    } else if (code == KAL_DYNPARTERR && k.m_sessionActive) {
        // A failure may come after the controller took the request (its status poll
        // failed): a drop box it made anyway would stay in the store and refuse every
        // later one, so a slot that is new by now is deleted.
        KAL_LOG("Looking for a partition the controller created all the same");
        deleteSlotNewSince(k, before, 0);
        k.storeErrorInfo(code);
    }
}

} // namespace

bool secureKarst::CreateDropBox(const char*, unsigned int size, unsigned int* grantedSize) {
    unsigned short before = 0, after = 0;
    try {
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        if (!IsSessionActive()) {
            KAL_LOG("CreateDropBox called with NO active session");
            kalRaise(KAL_NOKARSTSESS);
        }
        before = getDynPartIndexInfo();
        unsigned units = unitsFor(size);
        buildCreateRequest(m_sessionHandle, units);
        if (IPMIRequest(CREATEDYNPART, &IPMIReqBuf, LEN_CREATEDYNPART.req, LEN_CREATEDYNPART.rsp) != 0) {
            KAL_LOG("CreateDropBox failed");
            kalRaise(KAL_DYNPARTERR);
        }
        KAL_LOG("CreateDynamicPartition succeeded");
        after = getDynPartIndexInfo();
        confirmNewDropBox(*this, before, after);
        if (grantedSize)
            *grantedSize = units * DYNCHUNK_SZ;
        KAL_LOG("CreateDropBox succeeded");
        return true;
    } catch (...) {
        unsigned char code = catchAtBoundary(__FILE__, __LINE__, "CreateDropBox failed");
        if (grantedSize)
            *grantedSize = 0;
        removeUnconfirmedDropBox(*this, code, before, after);
    }
    return false;
}
