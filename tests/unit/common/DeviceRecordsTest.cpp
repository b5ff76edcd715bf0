// The storage library's records read from bytes: counts beyond the record or beyond the bytes
// that came back, texts that fill their fields, records that are too short.
#include "Common/DeviceRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. Both bytes
// must lie inside the vector.
void putLe16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void putLe32(Bytes& b, size_t at, uint32_t v) {
    putLe16(b, at, static_cast<uint16_t>(v));
    putLe16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// A controller list naming 100 + i at position i, with the given count, and three more IDs
// in the bytes behind the record.
Bytes controllerList(uint16_t count) {
    // The record is 68 bytes, a 4-byte head and 16 IDs of 4 bytes. The 12 bytes behind it hold the
    // three extra IDs, which a reader that trusted a count of 17 would pick up.
    Bytes b(sizeof(SL_CTRL_LIST_T) + 12, 0);
    putLe16(b, 0, count);
    for (int i = 0; i < SL_MAX_CONTROLLERS + 3; ++i)
        putLe32(b, 4 + 4 * i, 100 + i);
    return b;
}

TEST(DeviceRecords, ControllerListCountIsClippedToTheRecordAndTheBytes) {
    // The expected number is the smallest of the count, 16 and the whole IDs in the bytes: 12
    // bytes leave (12 - 4) / 4 = 2, and a thirteenth byte adds none.
    struct Case {
        uint16_t count;
        size_t size;
        size_t expected;
    } const cases[] = {
        {0, 68, 0},       {3, 68, 3},   {16, 68, 16}, {17, 68, 16},
        {0xFFFF, 68, 16}, {17, 80, 16}, {16, 12, 2}, // the bytes end after the second ID
        {16, 13, 2},                                 // a partial ID is not read
        {5, 1, 0},                                   // no count at all
    };
    for (const Case& c : cases) {
        const Bytes b = controllerList(c.count);
        const std::vector<U32> ids = readControllerList(b.data(), c.size);
        ASSERT_EQ(ids.size(), c.expected) << c.count << " in " << c.size;
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(ids[i], 100 + i);
    }
}

TEST(DeviceRecords, DeviceListKeepsTheCountAndReadsOnlyEntriesThatExist) {
    Bytes b(sizeof(MR_PD_LIST) + 48, 0); // two more entries behind the record
    // Entries are 24 bytes long and start at offset 8. IDs run from 1, and the type at byte 6
    // alternates, so an entry read at a wrong offset shows up in the comparison.
    for (int n = 0; n < MR_MAX_PD + 2; ++n) {
        putLe16(b, 8 + 24 * n, static_cast<uint16_t>(n + 1));
        b[8 + 24 * n + 6] = n % 2 == 0 ? 0x00 : 0x0D;
    }
    // 8 + 24 * 3 + 23 bytes end one byte short of a fourth entry, so three are read. Seven bytes
    // cannot hold the 8-byte head.
    struct Case {
        uint32_t count;
        size_t size;
        size_t expected;
    } const cases[] = {
        {2, sizeof(MR_PD_LIST), 2}, {256, sizeof(MR_PD_LIST), 256}, {0xFFFFFFFF, sizeof(MR_PD_LIST), 256},
        {258, b.size(), 256},       {256, 8 + 24 * 3 + 23, 3},      {1, 7, 0},
    };
    for (const Case& c : cases) {
        putLe32(b, 4, c.count);
        const PdList list = readPdList(b.data(), c.size);
        // The count is handed on as it came, even 0xFFFFFFFF when only 256 entries are read, so it
        // must not be used as the length of entries.
        EXPECT_EQ(list.count, c.size >= 8 ? c.count : 0u);
        ASSERT_EQ(list.entries.size(), c.expected) << c.count << " in " << c.size;
        for (size_t n = 0; n < list.entries.size(); ++n) {
            EXPECT_EQ(list.entries[n].deviceId, n + 1);
            EXPECT_EQ(list.entries[n].scsiDevType, n % 2 == 0 ? 0x00 : 0x0D);
        }
    }
}

TEST(DeviceRecords, LogicalDriveListBeyondItsEntriesIsRefused) {
    Bytes b(sizeof(MR_LD_LIST), 0);
    b[8 + 16 * 63] = 7;     // target of the last entry
    b[8 + 16 * 63 + 4] = 2; // degraded
    std::vector<LdListEntry> lds;
    putLe32(b, 0, 64);
    ASSERT_TRUE(readLdList(b.data(), b.size(), lds));
    ASSERT_EQ(lds.size(), 64u);
    EXPECT_EQ(lds[63].targetId, 7);
    EXPECT_EQ(lds[63].state, 2);
    putLe32(b, 0, 65);
    // Unlike the two lists above, this one is refused whole instead of being clipped. The 64
    // entries of the earlier read must be gone too, so a caller cannot go on with stale drives.
    EXPECT_FALSE(readLdList(b.data(), b.size(), lds));
    EXPECT_TRUE(lds.empty());
    putLe32(b, 0, 1);
    // The one entry counted here does lie in the bytes, but the reader wants the full record.
    EXPECT_FALSE(readLdList(b.data(), b.size() - 1, lds));
}

TEST(DeviceRecords, DeviceInformationModelRunsOnButNotPastTheInquiryData) {
    Bytes b(sizeof(MR_PD_INFO), 'X');
    b[189] = 0x3F;
    PdInfo info;
    ASSERT_TRUE(readPdInfo(b.data(), b.size(), info));
    EXPECT_EQ(info.model, std::string(80, 'X')); // inquiry bytes 16 to 95, no NUL among them
    EXPECT_EQ(info.interfaceType, 3);
    // Inquiry data starts at byte 4 of the record and the model at inquiry byte 16, so this NUL
    // ends the model after six characters.
    b[4 + 16 + 6] = 0;
    ASSERT_TRUE(readPdInfo(b.data(), b.size(), info));
    EXPECT_EQ(info.model, "XXXXXX");
    EXPECT_FALSE(readPdInfo(b.data(), b.size() - 1, info));
}

TEST(DeviceRecords, PciLocationAndDriverVersion) {
    Bytes pci(sizeof(MR_DRV_PCI_INFORMATION), 0);
    putLe32(pci, 0, 0x41);
    pci[4] = 0x1F;
    pci[5] = 7;
    PciLocation at;
    ASSERT_TRUE(readPciLocation(pci.data(), pci.size(), at));
    EXPECT_EQ(at.bus, 0x41);
    EXPECT_EQ(at.device, 0x1F);
    EXPECT_EQ(at.function, 7);
    EXPECT_FALSE(readPciLocation(pci.data(), pci.size() - 1, at));

    // A version that fills the rest of the record ends with it.
    Bytes version(sizeof(MR_DRV_DRIVER_VERSION), 'v');
    // The text starts at byte 60: a size of 64 leaves four characters and a size of 60 leaves
    // none.
    EXPECT_EQ(readDriverVersion(version.data(), version.size()), std::string(52, 'v'));
    EXPECT_EQ(readDriverVersion(version.data(), 64), std::string(4, 'v'));
    EXPECT_EQ(readDriverVersion(version.data(), 60), "");
}

TEST(DeviceRecords, PassThroughHeadAndDiagnosticPageHeader) {
    Bytes block(SL_SCSI_PASSTHRU_HEAD + 4, 0);
    block[10] = 2;
    // The sense bytes fill offsets 28 to 59 with rising values, so checking the first and the last
    // pins both ends of the field. The data size follows directly at 60.
    for (size_t i = 0; i < 32; ++i)
        block[28 + i] = static_cast<unsigned char>(0x70 + i);
    putLe32(block, 60, 4);
    PassThroughReply reply;
    ASSERT_TRUE(readPassThroughReply(block.data(), block.size(), reply));
    EXPECT_EQ(reply.scsiStatus, 2);
    EXPECT_EQ(reply.sense[0], 0x70);
    EXPECT_EQ(reply.sense[31], 0x70 + 31);
    EXPECT_EQ(reply.dataSize, 4u);
    EXPECT_FALSE(readPassThroughReply(block.data(), SL_SCSI_PASSTHRU_HEAD - 1, reply));

    const unsigned char header[4] = {0x04, 0x00, 0xFF, 0xFF};
    // The length is big-endian in bytes 2 and 3 and leaves out the 4-byte header: 0xFFFF + 4 =
    // 0x10003, which no longer fits in 16 bits. Three bytes are too few for a header and give 0.
    EXPECT_EQ(diagnosticPageSize(header, 4), 0x10003u);
    const unsigned char hundred[4] = {0x04, 0x00, 0x00, 100};
    EXPECT_EQ(diagnosticPageSize(hundred, 4), 104u);
    EXPECT_EQ(diagnosticPageSize(hundred, 3), 0u);
}

} // namespace
