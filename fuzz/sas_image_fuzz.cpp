// SAS adapter images: NVDATA header walk, firmware and BIOS versions over arbitrary bytes.
#include "SASCtrl/SASImage.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string vendor, product;
    sasctrl::readNvdata(data, size, vendor, product);
    if (vendor.size() > sasctrl::kVendorIdSize || product.size() > sasctrl::kProductIdSize)
        __builtin_trap();
    if (sasctrl::firmwareVersion(data, size).size() > sasctrl::kVersionSize)
        __builtin_trap();
    std::string bios;
    if (sasctrl::biosVersion(data, size, bios) && bios.size() >= size)
        __builtin_trap();
    sasctrl::productDeviceId(product);
    return 0;
}
