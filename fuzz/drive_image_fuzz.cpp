// Drive images and drive replies over arbitrary bytes: the .fwh reader, the download start,
// and the drive-ID log reply with whatever lengths the library hands back.
#include "FuzzAccept.h"
#include "SASHDD/DriveIdentity.h"
#include "SASHDD/DriveImage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sashdd::DriveImageHeader header;
    const sashdd::DriveImageResult result = sashdd::readDriveImage(data, size, header);
    seedAccepted(result == sashdd::DriveImageResult::Ok);
    if (result != sashdd::DriveImageResult::Ok && !header.devices.empty())
        __builtin_trap();
    for (const sashdd::DriveImageEntry& e : header.devices)
        if (e.id.size() > sashdd::kEntryIdSize || e.name.size() > sashdd::kEntryNameSize)
            __builtin_trap();
    size_t start = 0;
    if (sashdd::downloadStart(data, size, header.stripHeader, start) && start >= size)
        __builtin_trap();

    SL_STP_PASSTHRU_T reply;
    std::memset(&reply, 0, sizeof reply);
    std::memcpy(&reply, data, size < sizeof reply ? size : sizeof reply);
    if (sashdd::readDriveIdLogReply(reply).id.size() > sashdd::kDriveIdLogSize)
        __builtin_trap();
    return 0;
}
