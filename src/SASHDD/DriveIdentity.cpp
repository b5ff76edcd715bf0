/*
 * Turns the bytes a drive returns into identity texts and prepares the SATA request for the
 * drive-ID log. That request and its reply use the same record type: buildDriveIdLogRequest fills
 * it, the caller sends it, and readDriveIdLogReply takes status and ID from the returned record.
 * IDs pass through keptIdCharacters, which the image file reader uses too, so both sides have the
 * same form when compared.
 */
#include "SASHDD/DriveIdentity.h"

#include <cstring>

#include "base/ByteReader.h"

namespace sashdd {

const char kNoDriveId[] = "00000";

namespace {

constexpr size_t kProductIdOffset = 16;
constexpr size_t kProductIdSize = 16;
constexpr size_t kRevisionOffset = 32;
constexpr size_t kRevisionSize = 4;
constexpr size_t kFirstListedPage = 4;
constexpr size_t kLastListedPage = 254;

struct FixedSataId {
    const char* productId;
    const char* driveId;
};
// Matched exactly, case included, so the product ID must already be trimmed.
const FixedSataId kFixedSataIds[] = {
    {"ST31000340NS", "15316"},
    {"ST3750330NS", "15315"},
    {"ST3500320NS", "15314"},
    {"ST3250310NS", "15319"},
};

// SATA pass-through request fields.
constexpr U8 kStpDirectionIn = 2;
constexpr U16 kStpTimeout = 30;
constexpr U32 kStpFlags = 0x11;
constexpr U32 kFisLength = 20;
constexpr U32 kLogDataLength = 16;
constexpr U8 kFisTypeRegisterHostToDevice = 0x27;
constexpr U8 kFisCommandBit = 0x80;
constexpr size_t kFisStatus = 2;
constexpr size_t kFisError = 3;
static_assert(offsetof(SL_STP_PASSTHRU_T, buffer) == 40, "the reply area follows the 40-byte request head");

} // namespace

std::string keptIdCharacters(const unsigned char* data, size_t size, size_t from, size_t count) {
    std::string id;
    // Comparing i - from with count avoids the sum from + count, which could wrap. Blanks inside
    // the range go too: 'A', ' ', 'B', NUL gives "AB".
    for (size_t i = from; data != nullptr && i < size && i - from < count; ++i)
        if (data[i] != '\0' && data[i] != ' ')
            id += static_cast<char>(data[i]);
    return id;
}

bool readStandardInquiry(const unsigned char* data, size_t size, std::string& productId,
                         std::string& revision) {
    ByteReader in(data, size);
    productId = in.bytes(kProductIdOffset, kProductIdSize);
    revision = in.bytes(kRevisionOffset, kRevisionSize);
    // One check after both reads is enough; a reply under 36 bytes fails, and clearing keeps a
    // half-read identity from the caller.
    if (in.overflow()) {
        productId.clear();
        revision.clear();
        return false;
    }
    trimField(productId);
    trimField(revision);
    return true;
}

bool listsVpdPage(const unsigned char* data, size_t size, uint8_t page) {
    // Index 254 is the last byte of a full 255-byte reply; a shorter one ends the search at its
    // size.
    for (size_t i = kFirstListedPage; data != nullptr && i <= kLastListedPage && i < size; ++i)
        if (data[i] == page)
            return true;
    return false;
}

const char* fixedSataDriveId(const std::string& productId) {
    for (const FixedSataId& f : kFixedSataIds)
        if (productId == f.productId)
            return f.driveId;
    return nullptr;
}

void buildDriveIdLogRequest(SL_STP_PASSTHRU_T& request, U16 deviceId) {
    // Must come before the assignments, which it would otherwise wipe; fields not set below go out
    // as zero.
    std::memset(&request, 0, sizeof request);
    request.targetId = static_cast<U8>(deviceId & 0xFF);
    request.dir = kStpDirectionIn;
    request.timeout = kStpTimeout;
    request.stpFlags = kStpFlags;
    request.fis[0] = kFisTypeRegisterHostToDevice;
    request.fis[1] = kFisCommandBit;
    request.fis[2] = kAtaReadLogExt;
    request.fis[3] = 0;           // features
    request.fis[4] = kDriveIdLog; // LBA low: the log address
    request.fis[5] = 0;           // LBA mid: page 0
    request.fis[6] = 0;           // LBA high
    request.fis[12] = 1;          // sector count: one page
    request.fisResponseLen = kFisLength;
    request.dataLen = kLogDataLength;
}

DriveIdLogReply readDriveIdLogReply(const SL_STP_PASSTHRU_T& reply) {
    DriveIdLogReply out;
    ByteReader area(reply.buffer, sizeof reply.buffer);
    const size_t fisLength = reply.fisResponseLen;
    // Status and error are taken before the length check, so they are reported even when the
    // lengths are unusable and the ID stays empty.
    out.status = area.u8(kFisStatus);
    out.error = area.u8(kFisError);
    if (!area.fits(fisLength, 0))
        return out;
    // The log data follows the returned FIS; only what the library says it returned counts.
    const size_t dataLength = reply.dataLen;
    // With a 20-byte FIS and 16 data bytes the end is 20 + 10 = 30, so the ID comes from 24 to 29.
    // With 7 data bytes the end is 27 and only 24 to 26 are read.
    const size_t dataEnd =
        fisLength +
        (dataLength < kDriveIdLogOffset + kDriveIdLogSize ? dataLength : kDriveIdLogOffset + kDriveIdLogSize);
    out.id = keptIdCharacters(reply.buffer, dataEnd < sizeof reply.buffer ? dataEnd : sizeof reply.buffer,
                              fisLength + kDriveIdLogOffset, kDriveIdLogSize);
    return out;
}

} // namespace sashdd
