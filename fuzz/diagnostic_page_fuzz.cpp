// RECEIVE DIAGNOSTIC RESULTS replies over arbitrary bytes: the first byte picks the reply
// (0 the 4-byte page header, 1 page 4 of an external enclosure, 2 page 4 of a backplane).
#include "Common/DeviceRecords.h"
#include "Common/EnclosureFirmware.h"
#include "FuzzAccept.h"
#include "Quokka/EnclosurePages.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void pageHeader(const uint8_t* data, size_t size) {
    const U32 total = diagnosticPageSize(data, size);
    if (size < 4 ? total != 0 : total != (static_cast<U32>(data[2]) << 8 | data[3]) + 4u)
        __builtin_trap();
    seedAccepted(total > 4);
}

void enclosurePage(const uint8_t* data, size_t size) {
    std::string versions[2];
    enclosureEmmVersions(data, size, versions);
    for (int i = 0; i < 2; ++i) {
        const size_t end = 16 + 4 * static_cast<size_t>(i) + 4;
        if (versions[i].size() > 4 || versions[i].find('\0') != std::string::npos ||
            (size < end && !versions[i].empty()))
            __builtin_trap();
    }
    seedAccepted(!versions[0].empty() && !versions[1].empty());
}

void backplanePage(const uint8_t* data, size_t size) {
    const BackplaneStatus status = parseBackplaneStatus(data, size);
    if (status.valid != (size >= 7 && data[0] == 4) || (status.alcovePresent && size < 10))
        __builtin_trap();
    // "m.mm" with a major of one or two hexadecimal digits.
    if (status.valid && (status.backplaneVersion.size() < 4 || status.backplaneVersion.size() > 5 ||
                         status.alcoveVersion.size() < 4 || status.alcoveVersion.size() > 5))
        __builtin_trap();
    if (!status.valid && (status.backplaneFirmware || status.alcovePresent))
        __builtin_trap();
    seedAccepted(status.valid && status.backplaneFirmware);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readByFirstByte(data, size, {pageHeader, enclosurePage, backplanePage});
    return 0;
}
