// Device information and inquiry data over arbitrary bytes: the first byte picks the reply
// (0 MR_PD_INFO, 1 standard INQUIRY data of a drive or an enclosure, 2 the supported VPD page
// list, 3 the drive-ID VPD page, 4 VPD page 0x83 of an enclosure), the rest is the reply.
#include "Common/DeviceRecords.h"
#include "FuzzAccept.h"
#include "Quokka/EnclosurePages.h"
#include "SASHDD/DriveIdentity.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool hasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

void pdInfo(const uint8_t* data, size_t size) {
    PdInfo info;
    const bool ok = readPdInfo(data, size, info);
    if (ok != (size >= sizeof(MR_PD_INFO)))
        __builtin_trap();
    // The model text stays inside the inquiry data: 96 bytes less the 16 before the product.
    if (info.model.size() > 80 || hasNul(info.model) || info.interfaceType > 15)
        __builtin_trap();
    if (ok && info.interfaceType != data[offsetof(MR_PD_INFO, interfaceType)] >> 4)
        __builtin_trap();
    seedAccepted(ok && !info.model.empty());
}

void standardInquiry(const uint8_t* data, size_t size) {
    std::string product, revision, serial;
    const bool ok = sashdd::readStandardInquiry(data, size, product, revision);
    if (ok != (size >= 36) || product.size() > 16 || revision.size() > 4 || hasNul(product) ||
        hasNul(revision))
        __builtin_trap();
    const bool serialRead = enclosureSerialFromInquiry(data, size, serial);
    if (serialRead != (size >= 44) || serial.size() > 8 || hasNul(serial) || (!serialRead && !serial.empty()))
        __builtin_trap();
    seedAccepted(ok && !product.empty() && !revision.empty() && !serial.empty());
}

void vpdPageList(const uint8_t* data, size_t size) {
    for (unsigned page = 0; page <= 0xFF; ++page) {
        const bool listed = sashdd::listsVpdPage(data, size, static_cast<uint8_t>(page));
        // Listed exactly when one of bytes 4 to 254 that exist equals the page code.
        const size_t end = size < 255 ? size : 255;
        const bool expected = end > 4 && std::memchr(data + 4, static_cast<int>(page), end - 4) != nullptr;
        if (listed != expected)
            __builtin_trap();
    }
    seedAccepted(sashdd::listsVpdPage(data, size, sashdd::kDriveIdPage));
}

void driveIdPage(const uint8_t* data, size_t size) {
    const std::string id =
        sashdd::keptIdCharacters(data, size, sashdd::kDriveIdPageIdOffset, sashdd::kDriveIdPageIdSize);
    if (id.size() > sashdd::kDriveIdPageIdSize || hasNul(id) || id.find(' ') != std::string::npos)
        __builtin_trap();
    seedAccepted(!id.empty());
}

void vpd83(const uint8_t* data, size_t size) {
    const U64 tpi = enclosureTpiFromVpd83(data, size);
    if ((tpi & 0xFF) != 0 || (size < 28 && tpi != 0))
        __builtin_trap();
    seedAccepted(tpi != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readByFirstByte(data, size, {pdInfo, standardInquiry, vpdPageList, driveIdPage, vpd83});
    return 0;
}
