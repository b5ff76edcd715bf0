// The drive image file (.fwh): a 64-byte header with flags, versions and process time, a list
// of 48-byte entries naming the drive IDs the image is for, then the microcode. Pure byte
// parsing, no device access.
#ifndef TARN_SASHDD_DRIVEIMAGE_H
#define TARN_SASHDD_DRIVEIMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sashdd {

constexpr size_t kImageHeaderSize = 64;
constexpr size_t kDeviceEntrySize = 48;
constexpr size_t kMinImageSize = 68;
constexpr size_t kFlagsOffset = 8;
constexpr size_t kVersionOffset = 9;
constexpr size_t kMinVersionOffset = 13;
constexpr size_t kVersionSize = 4;
constexpr size_t kProcessTimeOffset = 17;
constexpr size_t kDeviceCountOffset = 63;
constexpr size_t kEntryIdSize = 8;
constexpr size_t kEntryNameSize = 40;

// Flags byte of the header.
enum : uint8_t {
    FWH_ONLINE_DOWNLOAD = 0x01, // an image without it is refused
    FWH_METHOD_2 = 0x02,
    FWH_METHOD_99 = 0x04,    // only when FWH_METHOD_2 is clear
    FWH_STRIP_HEADER = 0x08, // header and entries are not sent, only the microcode
};
// The one download method this family performs.
constexpr int kDownloadMethodWriteBuffer = 1;

struct DriveImageEntry {
    std::string id;   // kept characters of the 8 ID bytes (neither NUL nor blank)
    std::string name; // up to the first NUL
};

struct DriveImageHeader {
    uint8_t flags = 0;
    bool stripHeader = false;
    bool onlineDownload = false;
    int method = kDownloadMethodWriteBuffer;
    std::string version;    // trimmed
    std::string minVersion; // trimmed
    uint8_t processTime = 0;
    uint8_t deviceCount = 0;
    std::vector<DriveImageEntry> devices;
};

enum class DriveImageResult {
    Ok,
    TooShort,  // below 68 bytes: nothing is read
    NoPayload, // header read, but the entries reach the end of the file: no entries taken
};

int downloadMethod(uint8_t flags);

// Reads the header and, when a payload byte follows them, the entries.
DriveImageResult readDriveImage(const unsigned char* data, size_t size, DriveImageHeader& header);

// Offset of the first byte to send: 0, or behind the header and entries when they are
// stripped. False when no byte would be left to send.
bool downloadStart(const unsigned char* data, size_t size, bool stripHeader, size_t& start);

} // namespace sashdd

#endif
