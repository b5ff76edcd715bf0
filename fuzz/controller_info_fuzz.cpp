// Controller information records as the storage library hands them over.
#include "Common/ControllerInfo.h"
#include "FuzzAccept.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ControllerIdentity id;
    const bool ok = parseControllerInfo(data, size, id);
    if (ok != (size >= 2048))
        __builtin_trap();
    if (ok) {
        // A level always, from the package version (96) or a component's version (32); the
        // name up to its first NUL inside its 80 bytes; the IDs as the first eight bytes say.
        if (id.firmwareLevel.empty() || id.firmwareLevel.size() > 96 ||
            id.firmwareLevel.find('\0') != std::string::npos || id.productName.size() > 80 ||
            id.productName.find('\0') != std::string::npos)
            __builtin_trap();
        if (id.vendorId != (data[0] | data[1] << 8) || id.deviceId != (data[2] | data[3] << 8) ||
            id.subVendorId != (data[4] | data[5] << 8) || id.subDeviceId != (data[6] | data[7] << 8))
            __builtin_trap();
    }
    seedAccepted(ok && id.firmwareLevel != "Not Defined");
    return 0;
}
