// The SAS host bus adapter's image files: the firmware (SAS*.FW) with its signature words,
// version text and chain of extended image headers leading to the configuration data
// (NVDATA), and the boot BIOS (dllsasir.rom) with its "@(#)" version marker. Pure byte
// parsing, no device access.
#ifndef TARN_SASIMAGE_H
#define TARN_SASIMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace sasctrl {

constexpr uint32_t kSignatureWord0 = 0x5AEAA55A; // at offset 4
constexpr uint32_t kSignatureWord1 = 0xA55AEAA5; // at offset 8
constexpr uint32_t kSignatureWord2 = 0x5AA55AEA; // at offset 12
constexpr size_t kFirstExtHeaderOffset = 48;
constexpr size_t kVersionOffset = 74;
constexpr size_t kVersionSize = 11;

constexpr uint8_t kNvdataImageType = 3;
constexpr uint32_t kNvdataConfigSignature = 0x4E69636B;  // at header offset 24
constexpr uint32_t kNvdataProductSignature = 0x4672617A; // at header offset 60
constexpr size_t kVendorIdSize = 8;
constexpr size_t kProductIdSize = 16;

// A chain that does not end is cut off: at an offset already visited, or after this many
// headers.
constexpr int kMaxExtHeaders = 64;

extern const char kBiosMarker[];            // "@(#)"
constexpr size_t kBiosVersionDistance = 12; // from the marker's first byte

// The firmware version: the 11 bytes at offset 74 (fewer when the file is shorter), cut at a
// NUL and trimmed.
std::string firmwareVersion(const unsigned char* data, size_t size);

// The BIOS version. False when the marker does not occur. Otherwise version holds the text
// from 12 bytes after the marker up to the next blank, or is empty when a NUL or the end of
// the file comes first.
bool biosVersion(const unsigned char* data, size_t size, std::string& version);

// Walks the extended image headers to the NVDATA image: its version, 0 when there is none
// (no signature words, no chain, wrong configuration signature, a header outside the file,
// a looping or endless chain). vendorId and productId are set, trimmed, only when the product
// signature is present.
uint16_t readNvdata(const unsigned char* data, size_t size, std::string& vendorId, std::string& productId);

// PCI subsystem device ID of the board a product ID names (case-insensitive, whole text);
// 0 (UNSUPPORTED_DEVICE) for any other text. name gets the result's name for the log.
uint32_t productDeviceId(const std::string& productId, const char** name = nullptr);

// What a flash command's library result means for the update.
enum class FlashOutcome { Success, InvalidImage, Downgrade, Other };
FlashOutcome flashOutcome(uint32_t libraryResult);

} // namespace sasctrl

#endif
