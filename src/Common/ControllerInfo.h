// What a controller's information record (MR_CTRL_INFO, storage library command 1/0) tells
// the controller base. Pure byte work, no library access.
#ifndef TARN_CONTROLLERINFO_H
#define TARN_CONTROLLERINFO_H

#include <cstddef>
#include <cstdint>
#include <string>

struct ControllerIdentity {
    std::string firmwareLevel; // package version, else the APP component's version, else "Not Defined"
    std::string productName;   // up to its first NUL
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint16_t subVendorId = 0;
    uint16_t subDeviceId = 0;
};

// False when the record is shorter than MR_CTRL_INFO.
bool parseControllerInfo(const unsigned char* data, size_t size, ControllerIdentity& out);

#endif
