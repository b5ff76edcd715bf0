// What a controller's information record (MR_CTRL_INFO, storage library command 1/0) tells
// the controller base, and the base's image checksum and version order. Pure byte work.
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

// Sum of the little-endian 32-bit words modulo 2^32; 0xFFFFFFFF when size is below 4 or not
// a multiple of 4.
uint32_t wordChecksum(const unsigned char* data, size_t size);

// Byte-wise lexicographic order of the two texts, no number parsing: "2.0" > "10.0".
bool isVersionTextGreater(const std::string& imageVersion, const std::string& installedVersion);

// Reads a hexadecimal number with stream rules (leading blanks, optional 0x); 0 when the text
// does not start with one; cut to 16 bits.
uint16_t hexTextToU16(const std::string& text);

#endif
