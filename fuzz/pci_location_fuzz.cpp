// Controller records over arbitrary bytes: the first byte picks the record (0 the PCI
// location MR_DRV_PCI_INFORMATION, 1 the driver version MR_DRV_DRIVER_VERSION).
#include "Common/DeviceRecords.h"
#include "FuzzAccept.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void pciLocation(const uint8_t* data, size_t size) {
    PciLocation at;
    const bool ok = readPciLocation(data, size, at);
    if (ok != (size >= sizeof(MR_DRV_PCI_INFORMATION)))
        __builtin_trap();
    if (ok) {
        uint32_t bus;
        std::memcpy(&bus, data, sizeof bus); // little-endian hosts only
        if (at.bus != static_cast<int>(bus) || at.device != data[4] || at.function != data[5])
            __builtin_trap();
    }
    seedAccepted(ok);
}

void driverVersion(const uint8_t* data, size_t size) {
    const std::string version = readDriverVersion(data, size);
    const size_t at = offsetof(MR_DRV_DRIVER_VERSION, driverVersion);
    // The text ends at a NUL or at the record's end, and at the end of the bytes.
    if (version.find('\0') != std::string::npos || version.size() > sizeof(MR_DRV_DRIVER_VERSION) - at ||
        (!version.empty() && at + version.size() > size))
        __builtin_trap();
    if (!version.empty() && std::memcmp(version.data(), data + at, version.size()) != 0)
        __builtin_trap();
    seedAccepted(!version.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readByFirstByte(data, size, {pciLocation, driverVersion});
    return 0;
}
