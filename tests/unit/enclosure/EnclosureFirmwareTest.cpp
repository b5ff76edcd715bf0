// The byte-level side of the enclosure download: CRC, file checks, version texts, sense
// codes, the page 4 parameter lists and the families' result tables.
#include "Common/EnclosureFirmware.h"
#include "HYSASBP/HYSASBPTarnDevice.h"
#include "Quokka/QuokkaTarnDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the characters only. No terminating NUL is added, so the size is that of the text.
Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Stores the most significant byte first: 300, or 0x0000012C, becomes 00 00 01 2C. at() throws if
// the field does not fit, so a wrong offset in a test shows up at once instead of damaging memory.
void putBe32(Bytes& b, size_t at, U32 v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A file with the given revision and payload; the length and CRC fields are right.
Bytes enclosureFile(const std::string& revision, const Bytes& payload, U32 startAddr = 0) {
    // The header is 28 bytes of zeros at first, so unset bytes and the rest of a short revision
    // stay NUL. The revision sits at 12, the payload length at 16, the CRC at 20 and the start
    // address at 24.
    Bytes f(ENCLOSURE_HEADER_SIZE, 0);
    std::memcpy(&f[0], "SIMVEND ", 8);
    std::memcpy(&f[12], revision.data(), std::min<size_t>(4, revision.size()));
    putBe32(f, 16, static_cast<U32>(payload.size()));
    // The CRC covers the payload alone. Tests can therefore change header fields without
    // disturbing it, and a changed payload byte breaks it. Both flags are true because the payload
    // is taken in a single call.
    putBe32(f, 20, crc32Bzip2(payload.data(), payload.size(), 0, true, true));
    putBe32(f, 24, startAddr);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(EnclosureFirmware, CrcIsTheBzip2FormAndChains) {
    const Bytes check = bytesOf("123456789");
    EXPECT_EQ(crc32Bzip2(check.data(), check.size(), 0, true, true), 0xFC891918u);
    // In pieces: the first starts, the last complements.
    U32 part = crc32Bzip2(check.data(), 4, 0, true, false);
    // The value returned for the first 4 bytes is handed on as the register for the other 5.
    // Complementing it early or starting afresh here would give another result.
    EXPECT_EQ(crc32Bzip2(check.data() + 4, 5, part, false, true), 0xFC891918u);
    // With no bytes, the all-ones start value is merely complemented, which gives 0. A null
    // pointer is acceptable with length 0.
    EXPECT_EQ(crc32Bzip2(nullptr, 0, 0, true, true), 0u);
}

// The size in the header must match the file exactly: 28 plus 300 gives 328 bytes, and one more or
// less is refused. A file with the wrong size reports that error rather than a CRC error, even
// when its payload is cut as well.
TEST(EnclosureFirmware, FileCheckAndVersion) {
    const Bytes payload(300, 0x5A);
    const Bytes good = enclosureFile("1.05", payload);
    EXPECT_EQ(checkEnclosureFile(good.data(), good.size()), 0u);
    EXPECT_EQ(enclosureImageVersion(good.data(), good.size()), "1.05");

    Bytes longer = good;
    longer.push_back(0);
    Bytes crc = good;
    // Flips one bit and leaves the size right, so only the CRC can reveal the change.
    crc.back() ^= 0x01;
    Bytes huge = good;
    // In 32 bits the sum would come out as 27, less than the 328 bytes present.
    putBe32(huge, 16, 0xFFFFFFFFu); // 28 + L must not wrap around
    struct Case {
        const char* what;
        Bytes file;
        U32 rc;
    } const cases[] = {
        {"one byte short", Bytes(good.begin(), good.end() - 1), ENCLOSURE_RC_FILE_SIZE},
        {"one byte long", longer, ENCLOSURE_RC_FILE_SIZE},
        {"length near 4 GiB", huge, ENCLOSURE_RC_FILE_SIZE},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 27), ENCLOSURE_RC_FILE_SIZE},
        {"empty", Bytes(), ENCLOSURE_RC_FILE_SIZE},
        {"payload changed", crc, ENCLOSURE_RC_CRC},
        {"header only, empty payload", enclosureFile("1.00", Bytes()), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkEnclosureFile(c.file.data(), c.file.size()), c.rc) << c.what;

    // The explicit length 4 keeps the trailing NUL. The leading blank and the NUL are both
    // stripped from the version text.
    Bytes padded = enclosureFile(std::string(" A1\0", 4), payload);
    EXPECT_EQ(enclosureImageVersion(padded.data(), padded.size()), "A1");
    // The revision occupies bytes 12 to 15, so 14 bytes hold only half of it. The result is an
    // empty text, not a partial version.
    EXPECT_EQ(enclosureImageVersion(good.data(), 14), "");
}

// Both numbers are lower-case hex, but only the minor one is padded to two digits: 1A and 05 give
// "1a.05", while 01 and 05 give "1.05".
TEST(EnclosureFirmware, BackplaneVersionTextIsTheInventoryForm) {
    struct Case {
        U8 major, minor;
        const char* text;
    } const cases[] = {
        {0x01, 0x05, "1.05"}, {0x01, 0x1A, "1.1a"},  {0x00, 0x00, "0.00"},
        {0x02, 0x0B, "2.0b"}, {0x1A, 0x05, "1a.05"}, {0xFF, 0xFF, "ff.ff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(backplaneVersionText(c.major, c.minor), c.text);
}

TEST(EnclosureFirmware, BackplaneStatusPage) {
    // Byte 4 flags the backplane firmware, with its version in bytes 5 and 6, here 2.0b. Byte 7
    // flags the media bay, with its version in bytes 8 and 9. That is why 7 bytes are enough for
    // the first part and 10 are needed for both.
    const Bytes page = {0x04, 0, 0, 8, 0x01, 0x02, 0x0B, 0x00, 0x00, 0x00, 0, 0};
    BackplaneStatus s = parseBackplaneStatus(page.data(), page.size());
    EXPECT_TRUE(s.valid && s.backplaneFirmware);
    EXPECT_FALSE(s.alcovePresent);
    EXPECT_EQ(s.backplaneVersion, "2.0b");
    EXPECT_EQ(s.alcoveVersion, "0.00");

    Bytes other = page;
    other[0] = 0x02;
    EXPECT_FALSE(parseBackplaneStatus(other.data(), other.size()).valid) << "another page";
    // Each version the bytes hold: 9 bytes still hold the backplane's, not the media bay's.
    Bytes bay = page;
    bay[7] = 0x01, bay[8] = 0x01, bay[9] = 0x05;
    s = parseBackplaneStatus(bay.data(), 9);
    EXPECT_TRUE(s.valid && s.backplaneFirmware) << "cut before the media bay's last byte";
    EXPECT_EQ(s.backplaneVersion, "2.0b");
    EXPECT_FALSE(s.alcovePresent);
    EXPECT_EQ(s.alcoveVersion, "0.00");
    // Ten bytes are the shortest page that includes the whole media bay entry; the nine tried
    // above lack its minor version.
    EXPECT_TRUE(parseBackplaneStatus(bay.data(), 10).alcovePresent);
    EXPECT_TRUE(parseBackplaneStatus(page.data(), 7).valid);
    EXPECT_FALSE(parseBackplaneStatus(page.data(), 6).valid) << "too short for the backplane's bytes";
    // The backplane flag is 0 here, yet the page remains valid. A caller must therefore test
    // backplaneFirmware separately and not take valid to mean that a backplane version exists.
    const Bytes restarting = {0x04, 0, 0, 8, 0, 0, 0, 0x01, 0x01, 0x05, 0, 0};
    s = parseBackplaneStatus(restarting.data(), restarting.size());
    EXPECT_TRUE(s.valid && s.alcovePresent);
    EXPECT_FALSE(s.backplaneFirmware);
}

// The code joins sense bytes 0, 2, 12 and 13 from high to low: 70, 05, 24 and 00 give 0x70052400.
// If key and additional codes are all zero, the result is 0 and not 0x70000000, so no sense reads
// as no error. An answer too short for these bytes also gives 0.
TEST(EnclosureFirmware, SenseCodes) {
    struct Case {
        const char* what;
        Bytes sense;
        U32 code;
    } const cases[] = {
        {"illegal request 24/00",
         {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0},
         0x70052400},
        {"no sense", {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"a sense key without additional sense code",
         {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0x70020000},
        {"flags kept with the key",
         {0x71, 0, 0x86, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x01, 0, 0, 0, 0},
         0x71862901},
        {"short answer", {0x70, 0, 0x05}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(senseCodeOf(c.sense.data(), c.sense.size()), c.code) << c.what;
}

TEST(EnclosureFirmware, DiagnosticPages) {
    // 28 header bytes and 300 payload bytes make 328, sent as one chunk of 256 and one of 72.
    const Bytes file = enclosureFile("1.05", Bytes(300, 0x11));
    DiagnosticPage first = enclosureChunkPage(0x32, 0, file.data(), 256);
    // The list is 9 leading bytes plus 256 of data. Bytes 2 and 3 hold 0x0105, or 261, which is
    // the list without its first 4 bytes. The padding to 268 is not counted in either length.
    EXPECT_EQ(first.listLength, 265);
    ASSERT_EQ(first.bytes.size(), 268u) << "padded to whole words";
    EXPECT_EQ(Bytes(first.bytes.begin(), first.bytes.begin() + 9),
              (Bytes{0x04, 0, 0x01, 0x05, 0x32, 0, 0, 0, 0}));
    DiagnosticPage last = enclosureChunkPage(0x01, 256, file.data() + 256, 72);
    EXPECT_EQ(last.listLength, 81);
    EXPECT_EQ(last.bytes.size(), 84u);
    // After the first argument come four bytes of offset, high byte first: 00 00 01 00 is 256.
    EXPECT_EQ(Bytes(last.bytes.begin() + 4, last.bytes.begin() + 9), (Bytes{0x01, 0, 0, 0x01, 0x00}));
    EXPECT_EQ(Bytes(last.bytes.begin() + 9, last.bytes.begin() + 81), Bytes(file.begin() + 256, file.end()));

    // The backplane's page has room for only 16 bits of offset, so 0x10012 is sent as 00 12. Its 7
    // leading bytes and 2 data bytes are not padded.
    DiagnosticPage block = backplaneChunkPage(0x04, 0x10012, file.data() + 28, 2);
    EXPECT_EQ(block.listLength, 11) << "two more than transferred";
    EXPECT_EQ(block.bytes, (Bytes{0x04, 0, 0, 5, 0x04, 0x00, 0x12, 0x11, 0x11}));

    EXPECT_EQ(enterTransferModePage(5).bytes, (Bytes{0x04, 0, 0, 5, 0x05, 'B', 'P', 'F', 'L'}));
    EXPECT_EQ(enterTransferModePage(5).listLength, 9);
    EXPECT_EQ(leaveTransferModePage(3).bytes, (Bytes{0x04, 0, 0, 1, 0x03}));
    // Like the enclosure chunks, this page is padded to whole words: 5 bytes count, 8 are stored.
    // The enter and leave pages above keep their exact size.
    DiagnosticPage reset = resetPage();
    EXPECT_EQ(reset.listLength, 5);
    EXPECT_EQ(reset.bytes, (Bytes{0x04, 0, 0, 1, 0x02, 0, 0, 0}));
}

// Tries values at the edges of the ranges in each table. The families part at 0x03000008 and
// 0x0300000D, where the backplane gives 4 and the enclosure 1. Values outside the known ranges,
// such as 0x02000003 and 0xFFFFFFFF, fall back to 1 and never to 0.
TEST(EnclosureFirmware, DownloadResultsOfTheTwoFamilies) {
    struct Case {
        U32 result;
        unsigned backplane, enclosure;
    } const cases[] = {
        {0, 0, 0},          {0x00000002, 1, 1}, {0x70052400, 1, 1}, // a sense code
        {0x01000001, 2, 2}, {0x01000002, 2, 2}, {0x01000003, 1, 1}, {0x02000000, 3, 3}, {0x02000002, 3, 3},
        {0x02000003, 1, 1}, {0x03000007, 4, 4}, {0x03000008, 4, 1}, // the tables differ here
        {0x0300000C, 4, 4}, {0x0300000D, 4, 1}, {0x03000011, 1, 1}, {0x04000000, 4, 4}, {0xFFFFFFFF, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backplaneSimStatus(c.result), c.backplane) << std::hex << c.result;
        EXPECT_EQ(enclosureEmmStatus(c.result), c.enclosure) << std::hex << c.result;
    }
}

// The address is the 8 bytes from offset 20. Its last byte, 7D, is returned as 00, so all ports of
// one enclosure share a value. With 27 bytes the field is incomplete and the result is 0.
TEST(EnclosureFirmware, TpiDropsThePortByte) {
    Bytes vpd(48, 0);
    const Bytes port = {0x50, 0x00, 0x11, 0x22, 0x33, 0x12, 0x34, 0x7D};
    std::copy(port.begin(), port.end(), vpd.begin() + 20);
    EXPECT_EQ(enclosureTpiFromVpd83(vpd.data(), vpd.size()), 0x5000112233123400ull);
    EXPECT_EQ(enclosureTpiFromVpd83(vpd.data(), 27), 0u);
}

TEST(EnclosureFirmware, EmmVersionsAndServiceTagComeOnlyFromBytesThatExist) {
    Bytes page(24, 0);
    // The string ends before the written NUL, so 7 characters are copied to bytes 16 to 22, and
    // byte 23 is zero from the page itself. The two versions take 4 bytes each, from 16 and from
    // 20, and each is read only if all 4 are there.
    const std::string versions = " A04A05\0";
    std::copy(versions.begin(), versions.end(), page.begin() + 16);
    struct Case {
        size_t size;
        const char* first;
        const char* second;
    } const cases[] = {{24, "A04", "A05"}, {23, "A04", ""}, {20, "A04", ""}, {19, "", ""}};
    for (const Case& c : cases) {
        // Declared inside the loop so that a version left from the previous size cannot hide a
        // missing one.
        std::string read[2];
        enclosureEmmVersions(page.data(), c.size, read);
        EXPECT_EQ(read[0], c.first) << c.size;
        EXPECT_EQ(read[1], c.second) << c.size;
    }

    Bytes inquiry(48, 0);
    const std::string tag = " GT1234 ";
    std::copy(tag.begin(), tag.end(), inquiry.begin() + 36);
    std::string serial;
    EXPECT_TRUE(enclosureSerialFromInquiry(inquiry.data(), inquiry.size(), serial));
    EXPECT_EQ(serial, "GT1234");
    // The tag fills bytes 36 to 43, so 44 bytes are needed. On failure the function also clears
    // serial, which still held GT1234 from the call before.
    EXPECT_FALSE(enclosureSerialFromInquiry(inquiry.data(), 43, serial));
    EXPECT_EQ(serial, "");
}

} // namespace
