// What a drive tells about itself: standard INQUIRY data, the supported VPD page list, the
// drive-ID page of SAS drives, the drive-ID log page of SATA drives read through SATA
// pass-through, and the fixed IDs of SATA models that carry none. Requests are built and
// replies read here as functions over bytes; the device class only sends them.
#ifndef TARN_SASHDD_DRIVEIDENTITY_H
#define TARN_SASHDD_DRIVEIDENTITY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/StoreLib.h"

namespace sashdd {

// The ID of a drive that carries no usable one.
extern const char kNoDriveId[]; // "00000"

// INQUIRY replies as the family asks for them.
constexpr uint16_t kStandardInquiryLength = 0x38;
constexpr uint16_t kVpdPageListLength = 0xFF;
constexpr uint16_t kDriveIdPageLength = 0x011E;
constexpr uint8_t kVpdPageList = 0x00;
constexpr uint8_t kDriveIdPage = 0xDC;
constexpr size_t kDriveIdPageIdOffset = 84;
constexpr size_t kDriveIdPageIdSize = 8;

// SATA drive-ID log: READ LOG EXT of one page of log 0x99.
constexpr uint8_t kAtaReadLogExt = 0x2F;
constexpr uint8_t kDriveIdLog = 0x99;
constexpr size_t kDriveIdLogOffset = 4;
constexpr size_t kDriveIdLogSize = 6;

// Every byte of [from, from + count) that is neither NUL nor a blank, in order; bytes past
// the end of the data are not read.
std::string keptIdCharacters(const unsigned char* data, size_t size, size_t from, size_t count);

// Product ID (bytes 16 to 31) and revision (32 to 35) of standard inquiry data, trimmed;
// false, with both empty, when the reply is too short.
bool readStandardInquiry(const unsigned char* data, size_t size, std::string& productId,
                         std::string& revision);

// Whether the supported-pages reply lists the page among its bytes 4 to 254.
bool listsVpdPage(const unsigned char* data, size_t size, uint8_t page);

// The fixed ID of the SATA models without a drive-ID log; null for any other product ID.
const char* fixedSataDriveId(const std::string& productId);

// The zero-filled READ LOG EXT request for the drive, as the library takes it.
void buildDriveIdLogRequest(SL_STP_PASSTHRU_T& request, U16 deviceId);

// The reply: the ATA status (bit 0: error) and error registers of the returned FIS, and the
// kept ID characters of data bytes 4 to 9, each only below the returned data length. The
// record's lengths came back from the library and are checked against its size.
struct DriveIdLogReply {
    uint8_t status = 0;
    uint8_t error = 0;
    std::string id;
    bool failed() const { return (status & 0x01) != 0; }
};
DriveIdLogReply readDriveIdLogReply(const SL_STP_PASSTHRU_T& reply);

} // namespace sashdd

#endif
