// What drives report about themselves, read from reply bytes: inquiry texts, the VPD page
// list, the fixed SATA table and the drive-ID log reply with lengths the library hands back.
#include "SASHDD/DriveIdentity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(DriveIdentity, KeptIdCharactersStayInsideTheData) {
    const unsigned char page[] = {'x', '1', ' ', '2', 0, '3', 'y'};
    // Start 1 and length 5 cover '1', a blank, '2', a NUL and '3'. Blanks and NULs are dropped
    // wherever they stand, which leaves 123.
    EXPECT_EQ(sashdd::keptIdCharacters(page, sizeof page, 1, 5), "123");
    EXPECT_EQ(sashdd::keptIdCharacters(page, sizeof page, 5, 8), "3y"); // past the end: not read
    EXPECT_EQ(sashdd::keptIdCharacters(page, sizeof page, 9, 8), "");
    // A null pointer gives empty text even though the size claims 10 bytes.
    EXPECT_EQ(sashdd::keptIdCharacters(nullptr, 10, 0, 8), "");
}

TEST(DriveIdentity, StandardInquiryProductAndRevision) {
    std::vector<unsigned char> reply(56, 0);
    // The product takes 16 bytes from 16 and is padded with blanks, which must be stripped. The
    // revision takes 4 bytes from 32.
    std::memcpy(&reply[16], "ST3750330NS     ", 16);
    std::memcpy(&reply[32], "SN06", 4);
    std::string product, revision;
    ASSERT_TRUE(sashdd::readStandardInquiry(reply.data(), reply.size(), product, revision));
    EXPECT_EQ(product, "ST3750330NS");
    EXPECT_EQ(revision, "SN06");
    // The revision ends at byte 36, so 35 bytes are one too few. The refusal must also clear the
    // texts filled by the call before.
    EXPECT_FALSE(sashdd::readStandardInquiry(reply.data(), 35, product, revision));
    EXPECT_EQ(product + revision, "");
}

TEST(DriveIdentity, VpdPageListedInBytes4To254) {
    std::vector<unsigned char> reply(256, 0);
    reply[3] = 3;
    reply[4] = 0x00, reply[5] = 0x83, reply[6] = 0xDC;
    EXPECT_TRUE(sashdd::listsVpdPage(reply.data(), reply.size(), 0xDC));
    EXPECT_FALSE(sashdd::listsVpdPage(reply.data(), reply.size(), 0x80));
    // Byte 3 is 0x11 here, which is 17, yet a code at byte 254 still counts: the search is not
    // bounded by that byte.
    std::vector<unsigned char> edge(256, 0x11);
    edge[254] = 0xDC;
    EXPECT_TRUE(sashdd::listsVpdPage(edge.data(), edge.size(), 0xDC));
    edge[254] = 0x11, edge[255] = 0xDC;
    EXPECT_FALSE(sashdd::listsVpdPage(edge.data(), edge.size(), 0xDC));
    edge[0] = edge[1] = edge[2] = edge[3] = 0xDC;
    EXPECT_FALSE(sashdd::listsVpdPage(edge.data(), edge.size(), 0xDC)) << "the header is no page code";
}

TEST(DriveIdentity, FixedSataIdsMatchTheProductIdExactly) {
    const struct {
        const char* product;
        const char* id;
    } cases[] = {
        {"ST31000340NS", "15316"},
        {"ST3750330NS", "15315"},
        {"ST3500320NS", "15314"},
        {"ST3250310NS", "15319"},
        {"st3750330ns", nullptr},
        {"ST3750330NS2", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* id = sashdd::fixedSataDriveId(c.product);
        // A null id cannot be compared as text, so both sides turn it into "none".
        EXPECT_EQ(id == nullptr ? std::string("none") : std::string(id), c.id ? c.id : "none") << c.product;
    }
}

TEST(DriveIdentity, DriveIdLogReplyUsesTheReturnedLengths) {
    auto reply = [](U32 fisLength, U32 dataLength, U8 status) {
        SL_STP_PASSTHRU_T r;
        std::memset(&r, 0, sizeof r);
        r.fisResponseLen = fisLength;
        r.dataLen = dataLength;
        r.buffer[2] = status;
        r.buffer[3] = 0x04;
        // The literal is split because "\00" would be read as one NUL, losing the digit. The six
        // bytes are '1', '5', a blank, '4', NUL and '0', which reduce to 1540.
        const char id[] = "15 4\0"
                          "0";
        // The id starts 4 bytes behind the response FIS. The first test keeps a huge length out of
        // the sums, and the second stops at the end of the buffer.
        for (size_t k = 0; k < 6 && fisLength < sizeof r.buffer && fisLength + 4 + k < sizeof r.buffer; ++k)
            r.buffer[fisLength + 4 + k] = static_cast<U8>(id[k]);
        return r;
    };
    // Six data bytes less the 4 in front of the id leave two characters, "15". With the FIS ending
    // 7 bytes before the end of the buffer, three characters remain, '1', '5' and a blank, which
    // again give "15" whatever the data length claims.
    const struct {
        const char* what;
        SL_STP_PASSTHRU_T r;
        const char* id;
        bool failed;
    } cases[] = {
        {"whole", reply(20, 16, 0x50), "1540", false},
        {"only six data bytes returned", reply(20, 6, 0x50), "15", false},
        {"no data", reply(20, 0, 0x50), "", false},
        {"a longer response FIS moves the data", reply(32, 16, 0x50), "1540", false},
        {"response FIS beyond the record", reply(0xFFFFFFF0u, 16, 0x50), "", false},
        {"data reaching past the record", reply(sizeof(SL_STP_PASSTHRU_T::buffer) - 7, 0xFFFFFFFFu, 0x50),
         "15", false},
        {"error bit", reply(20, 16, 0x51), "1540", true},
    };
    for (const auto& c : cases) {
        // Status and error come from fixed bytes 2 and 3, so they are expected even when the
        // lengths allow no id. Status 0x51 differs from 0x50 in its lowest bit, which marks the
        // failure while the id is still read.
        const sashdd::DriveIdLogReply r = sashdd::readDriveIdLogReply(c.r);
        EXPECT_EQ(r.id, c.id) << c.what;
        EXPECT_EQ(r.failed(), c.failed) << c.what;
        EXPECT_EQ(r.error, 0x04) << c.what;
    }
}

} // namespace
