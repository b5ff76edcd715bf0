// The storage library's lists over arbitrary bytes: the first byte picks the record
// (0 controller list, 1 physical device list, 2 logical drive list), the rest is the record
// as the library would have filled it, of whatever length.
#include "Common/DeviceRecords.h"
#include "FuzzAccept.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

uint32_t le32At(const uint8_t* data, size_t at) {
    uint32_t v;
    std::memcpy(&v, data + at, sizeof v); // the fuzz build runs on little-endian hosts only
    return v;
}

void controllerList(const uint8_t* data, size_t size) {
    const std::vector<U32> ids = readControllerList(data, size);
    const size_t count = size >= 2 ? static_cast<size_t>(data[0] | data[1] << 8) : 0;
    // Never more than the count, the 16 entries of the record or the entries the bytes hold.
    if (ids.size() > count || ids.size() > SL_MAX_CONTROLLERS ||
        (!ids.empty() && offsetof(SL_CTRL_LIST_T, ctrlId) + 4 * ids.size() > size))
        __builtin_trap();
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] != le32At(data, offsetof(SL_CTRL_LIST_T, ctrlId) + 4 * i))
            __builtin_trap();
    seedAccepted(!ids.empty());
}

void pdList(const uint8_t* data, size_t size) {
    const PdList list = readPdList(data, size);
    if (list.entries.size() > list.count || list.entries.size() > MR_MAX_PD ||
        (!list.entries.empty() &&
         offsetof(MR_PD_LIST, addr) + sizeof(MR_PD_ADDRESS) * list.entries.size() > size))
        __builtin_trap();
    for (size_t n = 0; n < list.entries.size(); ++n) {
        const size_t at = offsetof(MR_PD_LIST, addr) + sizeof(MR_PD_ADDRESS) * n;
        if (list.entries[n].deviceId != (data[at] | data[at + 1] << 8) ||
            list.entries[n].scsiDevType != data[at + offsetof(MR_PD_ADDRESS, scsiDevType)])
            __builtin_trap();
    }
    seedAccepted(!list.entries.empty());
}

void ldList(const uint8_t* data, size_t size) {
    std::vector<LdListEntry> lds;
    const bool ok = readLdList(data, size, lds);
    if (ok && (size < sizeof(MR_LD_LIST) || lds.size() != le32At(data, 0) || lds.size() > MR_MAX_LD))
        __builtin_trap();
    if (!ok && !lds.empty())
        __builtin_trap();
    seedAccepted(ok && !lds.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readByFirstByte(data, size, {controllerList, pdList, ldList});
    return 0;
}
