/*
 * Reads a drive image file in two independent steps: readDriveImage decodes the header and the
 * list of drives, and downloadStart finds where the bytes to send begin. Both work out the payload
 * position from the entry count in the header and require at least one byte there.
 */
#include "SASHDD/DriveImage.h"

#include "base/ByteReader.h"
#include "SASHDD/DriveIdentity.h"

namespace sashdd {

// The order sets the precedence: flags 0x06 have both method bits set and give 2.
int downloadMethod(uint8_t flags) {
    if (flags & FWH_METHOD_2)
        return 2;
    if (flags & FWH_METHOD_99)
        return 99;
    return kDownloadMethodWriteBuffer;
}

namespace {

std::string trimmedText(ByteReader& in, size_t offset, size_t length) {
    std::string text = in.bytes(offset, length);
    trimField(text);
    return text;
}

// The entries end where the payload starts, which needs at least one byte.
bool entriesLeavePayload(size_t size, uint8_t count) {
    // Two entries end at 64 + 96 = 160, so the file needs at least 161 bytes.
    return kImageHeaderSize + kDeviceEntrySize * size_t(count) < size;
}

} // namespace

DriveImageResult readDriveImage(const unsigned char* data, size_t size, DriveImageHeader& header) {
    // Clears results of an earlier read, so a file that is too short leaves only defaults.
    header = DriveImageHeader();
    if (data == nullptr || size < kMinImageSize)
        return DriveImageResult::TooShort;
    ByteReader in(data, size);
    header.flags = in.u8(kFlagsOffset);
    header.stripHeader = (header.flags & FWH_STRIP_HEADER) != 0;
    header.onlineDownload = (header.flags & FWH_ONLINE_DOWNLOAD) != 0;
    header.method = downloadMethod(header.flags);
    header.version = trimmedText(in, kVersionOffset, kVersionSize);
    header.minVersion = trimmedText(in, kMinVersionOffset, kVersionSize);
    header.processTime = in.u8(kProcessTimeOffset);
    header.deviceCount = in.u8(kDeviceCountOffset);
    // Passing this check keeps every entry read below inside the file.
    if (!entriesLeavePayload(size, header.deviceCount))
        return DriveImageResult::NoPayload;
    for (size_t i = 0; i < header.deviceCount; ++i) {
        const size_t at = kImageHeaderSize + kDeviceEntrySize * i;
        DriveImageEntry entry;
        entry.id = keptIdCharacters(data, size, at, kEntryIdSize);
        entry.name = in.text(at + kEntryIdSize, kEntryNameSize);
        header.devices.push_back(entry);
    }
    return DriveImageResult::Ok;
}

bool downloadStart(const unsigned char* data, size_t size, bool stripHeader, size_t& start) {
    start = 0;
    if (data == nullptr || size == 0)
        return false;
    if (!stripHeader)
        return true;
    // The count byte at 63 must exist before it is read.
    if (size <= kDeviceCountOffset)
        return false;
    // Three entries put the start at 64 + 144 = 208.
    start = kImageHeaderSize + kDeviceEntrySize * size_t(data[kDeviceCountOffset]);
    return start < size;
}

} // namespace sashdd
