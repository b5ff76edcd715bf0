// The Vireo controller firmware image (FW*.rom): flash headers on 128 KiB pages and the text
// tags of the environment area. Pure byte parsing, no device access.
#ifndef TARN_VIREOIMAGE_H
#define TARN_VIREOIMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vireo {

constexpr size_t kPageSize = 0x20000;
constexpr size_t kFlashHeaderSize = 48;
constexpr size_t kFlashHeaderNameOffset = 16;
constexpr size_t kFlashHeaderEnvironmentOffset = 40;
constexpr uint32_t kCheckWordDOB2 = 0x32424F44; // "DOB2"
constexpr uint32_t kCheckWord1078 = 0x38373031; // "1078"
constexpr uint32_t kCheckWord2108 = 0x38303132; // "2108", only with the section name "APP "

constexpr size_t IMAGEVERSIONSIZE = 10;
constexpr size_t kPciIdTextSize = 19;
extern const char kPackageTag[];   // "PACKAGE="
extern const char kFlashableTag[]; // "Flashable="

// Offsets within a page where a flash header may stand, in the order they are tried.
extern const uint32_t flashLocs[4];

// Whether the 48 bytes at data are an accepted flash header.
bool isAcceptedFlashHeader(const unsigned char* header);

// Finds the first accepted flash header, page by page; false when there is none.
bool findFlashHeader(const unsigned char* data, size_t size, size_t& headerOffset);

// First occurrence of tag lying wholly inside [data, data + size); on success value is the
// valueLength bytes behind it (fewer when the region ends earlier), cut at a NUL and trimmed.
bool findTagValue(const unsigned char* data, size_t size, const std::string& tag, size_t valueLength,
                  std::string& value);

// The description of an image: 0 when both tags were read or no accepted header exists (the
// outputs are then untouched), 2 when a header was found but a tag is missing.
int readVersionInfo(const unsigned char* data, size_t size, std::string& version, std::string& pciIds);

// The PCI IDs of the "Flashable=" text: four groups of four hexadecimal digits with one
// separator character between groups, each read as hexTextToU16 reads it. False when the text
// is shorter than the 19 characters of the four groups.
struct PciIds {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t subVendor = 0;
    uint16_t subDevice = 0;
};
bool readPciIdText(const std::string& text, PciIds& ids);

} // namespace vireo

#endif
