// SAS adapter images: NVDATA header walk, firmware and BIOS versions over arbitrary bytes.
#include "FuzzAccept.h"
#include "SASCtrl/SASImage.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Feeds one input to the SAS image readers in turn and traps when a returned text exceeds its size
// limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string vendor, product;
    const bool nvdata = sasctrl::readNvdata(data, size, vendor, product) != 0;
    if (vendor.size() > sasctrl::kVendorIdSize || product.size() > sasctrl::kProductIdSize)
        __builtin_trap();
    if (sasctrl::firmwareVersion(data, size).size() > sasctrl::kVersionSize)
        __builtin_trap();
    std::string bios;
    const bool biosFound = sasctrl::biosVersion(data, size, bios);
    // Equality traps too, so an empty input must never report a version.
    if (biosFound && bios.size() >= size)
        __builtin_trap();
    seedAccepted(nvdata || biosFound);
    // The result is dropped; the call only has to survive whatever product holds.
    sasctrl::productDeviceId(product);
    return 0;
}
