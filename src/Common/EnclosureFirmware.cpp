/*
 * Checks enclosure and backplane images, and turns protocol values into bytes and back. An image
 * passes through readEnclosureHeader, then the size comparison, then the CRC, so the CRC runs only
 * over bytes known to be there. The page builders share page4Head for the first four bytes, append
 * their own fields and set a list length that can differ from the number of bytes held. The
 * parsers test the length of an answer before they read from it and report a short one through
 * their result. No state is kept between calls except the CRC routine picked on first use.
 */
#include "Common/EnclosureFirmware.h"

#include "Common/Crc32.h"
#include "base/ByteReader.h"
#include "platform/EnclosureDiag.h"

namespace {

constexpr unsigned char kPage4 = 0x04;
constexpr size_t kSenseSize = 18;
// Byte 0 is 0x70 and the sense key, ASC and ASCQ bytes are all zero.
constexpr U32 kNoSense = 0x70000000;

void putBe16(std::vector<unsigned char>& out, U16 v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// High half first, so 0x12345678 goes out as 12 34 56 78.
void putBe32(std::vector<unsigned char>& out, U32 v) {
    putBe16(out, static_cast<U16>(v >> 16));
    putBe16(out, static_cast<U16>(v));
}

// Page code 4, a zero byte, and the page length (the bytes after byte 3).
std::vector<unsigned char> page4Head(size_t pageLength) {
    std::vector<unsigned char> out = {kPage4, 0x00};
    putBe16(out, static_cast<U16>(pageLength));
    return out;
}

} // namespace

// The fit test comes first, so data that is too short leaves header as the caller passed it.
bool readEnclosureHeader(const unsigned char* data, size_t size, EnclosureFileHeader& header) {
    ByteReader r(data, size);
    if (!r.fits(0, ENCLOSURE_HEADER_SIZE))
        return false;
    header.revision = r.bytes(ENCLOSURE_REVISION_OFFSET, ENCLOSURE_REVISION_SIZE);
    header.length = r.be32(16);
    header.checksum = r.be32(20);
    header.startAddr = r.be32(24);
    return !r.overflow();
}

bool enclosureFileSizeMatches(const unsigned char* data, size_t size) {
    EnclosureFileHeader header;
    if (!readEnclosureHeader(data, size, header))
        return false;
    // Compared in 64 bits: a length near 4 GiB must not wrap around on a 32-bit host.
    return static_cast<unsigned long long>(size) ==
           ENCLOSURE_HEADER_SIZE + static_cast<unsigned long long>(header.length);
}

// The size test must come first: it proves that header.length bytes follow the header, which keeps
// the CRC inside the buffer. It has also read the header successfully, so the result of the second
// read needs no test.
U32 checkEnclosureFile(const unsigned char* data, size_t size) {
    if (!enclosureFileSizeMatches(data, size))
        return ENCLOSURE_RC_FILE_SIZE;
    EnclosureFileHeader header;
    readEnclosureHeader(data, size, header);
    const U32 crc = crc32Bzip2(data + ENCLOSURE_HEADER_SIZE, header.length, 0, true, true);
    return crc == header.checksum ? 0u : static_cast<U32>(ENCLOSURE_RC_CRC);
}

std::string enclosureImageVersion(const unsigned char* data, size_t size) {
    ByteReader r(data, size);
    std::string version = r.text(ENCLOSURE_REVISION_OFFSET, ENCLOSURE_REVISION_SIZE);
    trimField(version);
    return version;
}

// To sum data in pieces, set init on the first call and last on the final one, and hand each
// result on as previous. A result already complemented by last cannot be continued.
U32 crc32Bzip2(const unsigned char* data, size_t size, U32 previous, bool init, bool last) {
    // The routine is chosen once, on the first call, and kept for the rest of the run.
    static U32 (*const run)(const unsigned char*, size_t, U32) =
        crc32MsbCarryLessAvailable() ? crc32MsbCarryLess : crc32MsbPortable;
    const U32 crc = run(data, size, init ? 0xFFFFFFFFu : previous);
    return last ? ~crc : crc;
}

// Major 0x1A with minor 0x05 gives "1a.05", and two zero bytes give "0.00".
std::string backplaneVersionText(U8 major, U8 minor) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    if (major >= 0x10)
        text += digits[major >> 4];
    text += digits[major & 0x0F];
    text += '.';
    text += digits[minor >> 4];
    text += digits[minor & 0x0F];
    return text;
}

// Bytes 4 to 6 of 01 12 03 give firmware present and version "12.03": byte 4 counts towards
// presence but is not part of the text. A page that is too short or has another code returns with
// valid false and both versions empty.
BackplaneStatus parseBackplaneStatus(const unsigned char* page, size_t size) {
    BackplaneStatus status;
    ByteReader r(page, size);
    if (!r.fits(0, 7) || r.u8(0) != kPage4)
        return status;
    status.valid = true;
    status.backplaneFirmware = r.u8(4) != 0 || r.u8(5) != 0 || r.u8(6) != 0;
    status.backplaneVersion = backplaneVersionText(r.u8(5), r.u8(6));
    // A page that ends before the media bay's three bytes describes none: a field cut short
    // is no version to flash against.
    if (r.fits(7, 3)) {
        status.alcovePresent = r.u8(7) != 0 || r.u8(8) != 0 || r.u8(9) != 0;
        status.alcoveVersion = backplaneVersionText(r.u8(8), r.u8(9));
    } else {
        status.alcoveVersion = backplaneVersionText(0, 0);
    }
    return status;
}

// Bytes 0, 2, 12 and 13 of 70 05 24 00 give 0x70052400. An answer shorter than 18 bytes gives 0,
// the same value as no sense.
U32 senseCodeOf(const unsigned char* sense, size_t size) {
    ByteReader r(sense, size);
    if (!r.fits(0, kSenseSize))
        return 0;
    const U32 code = static_cast<U32>(r.u8(0)) << 24 | static_cast<U32>(r.u8(2)) << 16 |
                     static_cast<U32>(r.u8(12)) << 8 | r.u8(13);
    return code == kNoSense ? 0 : code;
}

// The page length n + 5 covers the type, the four offset bytes and the chunk. The list length adds
// the four head bytes but not the padding: a 256-byte chunk announces 265 and transfers 268.
DiagnosticPage enclosureChunkPage(U8 type, U32 offset, const unsigned char* chunk, size_t n) {
    DiagnosticPage page;
    page.bytes = page4Head(n + 5);
    page.bytes.push_back(type);
    putBe32(page.bytes, offset);
    page.bytes.insert(page.bytes.end(), chunk, chunk + n);
    page.listLength = static_cast<U16>(n + 9);
    // The enclosure takes transfers in whole 32-bit words.
    page.bytes.resize((page.bytes.size() + 3) / 4 * 4, 0);
    return page;
}

// A 64-byte chunk gives 4 + 1 + 2 + 64 = 71 bytes to transfer and a list length of 73.
DiagnosticPage backplaneChunkPage(U8 type, U32 block, const unsigned char* chunk, size_t n) {
    DiagnosticPage page;
    page.bytes = page4Head(n + 3);
    page.bytes.push_back(type);
    putBe16(page.bytes, static_cast<U16>(block & 0xFFFF));
    page.bytes.insert(page.bytes.end(), chunk, chunk + n);
    // The backplane firmware expects the list length two above what is transferred.
    page.listLength = static_cast<U16>(n + 9);
    return page;
}

DiagnosticPage enterTransferModePage(U8 moduleCode) {
    DiagnosticPage page;
    page.bytes = page4Head(1 + ENCLOSURE_TRANSFER_SIGNATURE_SIZE);
    page.bytes.push_back(moduleCode);
    page.bytes.insert(page.bytes.end(), ENCLOSURE_TRANSFER_SIGNATURE,
                      ENCLOSURE_TRANSFER_SIGNATURE + ENCLOSURE_TRANSFER_SIGNATURE_SIZE);
    // Nothing is padded here, so the list length equals the bytes held: four of head, the module
    // code and the signature.
    page.listLength = static_cast<U16>(page.bytes.size());
    return page;
}

DiagnosticPage leaveTransferModePage(U8 moduleCode) {
    DiagnosticPage page;
    page.bytes = page4Head(1);
    page.bytes.push_back(moduleCode);
    page.listLength = static_cast<U16>(page.bytes.size());
    return page;
}

DiagnosticPage resetPage() {
    DiagnosticPage page;
    page.bytes = page4Head(1);
    page.bytes.push_back(0x02);
    // Taken before the resize below, so that it stays at five.
    page.listLength = static_cast<U16>(page.bytes.size());
    // Five bytes announced, eight transferred (three zero bytes follow).
    page.bytes.resize(8, 0);
    return page;
}
