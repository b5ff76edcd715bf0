// The .fwh drive image reader over bytes: header fields, flag decoding, the device entries
// and the sizes at which an image stops being valid.
#include "SASHDD/DriveImage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sashdd::DriveImageHeader;
using sashdd::DriveImageResult;

struct Entry {
    std::string id; // 8 bytes, written as given
    std::string name;
};

// An image as the drive vendors lay it out; payload bytes follow the entries.
std::vector<unsigned char> image(unsigned char flags, const std::string& version,
                                 const std::string& minVersion, unsigned char processTime,
                                 const std::vector<Entry>& entries, size_t payload, int count = -1) {
    // The header is 64 bytes: flags at 8, version at 9 to 12, minimum version at 13 to 16, process
    // time at 17 and the number of entries at 63. Fields not set stay zero.
    std::vector<unsigned char> d(64, 0);
    d[8] = flags;
    for (size_t i = 0; i < 4 && i < version.size(); ++i)
        d[9 + i] = static_cast<unsigned char>(version[i]);
    for (size_t i = 0; i < 4 && i < minVersion.size(); ++i)
        d[13 + i] = static_cast<unsigned char>(minVersion[i]);
    d[17] = processTime;
    // A negative count stores the real number of entries. Another value lets the header announce
    // entries that are not there. The field is one byte, so 255 is its largest value.
    d[63] = static_cast<unsigned char>(count < 0 ? entries.size() : size_t(count));
    for (const Entry& e : entries) {
        // An entry is 48 bytes, 8 of id and 40 of name. Shorter texts are filled up with NULs and
        // longer ones are cut.
        std::vector<unsigned char> entry(48, 0);
        for (size_t i = 0; i < 8 && i < e.id.size(); ++i)
            entry[i] = static_cast<unsigned char>(e.id[i]);
        for (size_t i = 0; i < 40 && i < e.name.size(); ++i)
            entry[8 + i] = static_cast<unsigned char>(e.name[i]);
        d.insert(d.end(), entry.begin(), entry.end());
    }
    d.insert(d.end(), payload, 0xA5);
    return d;
}

TEST(DriveImage, HeaderFieldsAndEntriesRoundTrip) {
    // Texts with a NUL inside need an explicit length, or they would end at that NUL before
    // reaching the image. The version field takes four of its five characters, so the x is dropped
    // here already.
    const std::vector<unsigned char> d =
        image(0x09, std::string(" S5\0x", 5), "BA05", 45,
              {{"12345", "SIMSAS146G"}, {std::string("1 2\0 34 ", 8), std::string("NAME\0REST", 9)}}, 10);
    DriveImageHeader h;
    ASSERT_EQ(sashdd::readDriveImage(d.data(), d.size(), h), DriveImageResult::Ok);
    EXPECT_EQ(h.version, "S5"); // cut at the NUL, blanks stripped
    EXPECT_EQ(h.minVersion, "BA05");
    EXPECT_EQ(h.processTime, 45);
    ASSERT_EQ(h.devices.size(), 2u);
    EXPECT_EQ(h.devices[0].id, "12345");
    EXPECT_EQ(h.devices[0].name, "SIMSAS146G");
    EXPECT_EQ(h.devices[1].id, "1234"); // every byte that is neither NUL nor blank
    // A name follows another rule than an id: it ends at the first NUL, so REST is not joined on.
    EXPECT_EQ(h.devices[1].name, "NAME");
}

TEST(DriveImage, FlagsGiveStripOnlineAndMethod) {
    // 0x08 asks for stripping and 0x01 for online download. The method is 2 when 0x02 is set, 99
    // when 0x04 is set without it, and 1 when neither is. 0xF1 shows that the upper four bits
    // change nothing.
    struct Case {
        unsigned char flags;
        bool strip, online;
        int method;
    } const cases[] = {
        {0x09, true, true, 1},   {0x01, false, true, 1},  {0x03, false, true, 2},  {0x08, true, false, 1},
        {0x05, false, true, 99}, {0x06, false, false, 2}, {0x00, false, false, 1}, {0xF1, false, true, 1},
    };
    for (const Case& c : cases) {
        // One entry and one payload byte keep the image valid, so the flags are all that differs
        // between the cases.
        const std::vector<unsigned char> d = image(c.flags, "S528", "", 0, {{"1", "A"}}, 1);
        DriveImageHeader h;
        ASSERT_EQ(sashdd::readDriveImage(d.data(), d.size(), h), DriveImageResult::Ok);
        EXPECT_EQ(h.stripHeader, c.strip) << int(c.flags);
        EXPECT_EQ(h.onlineDownload, c.online) << int(c.flags);
        EXPECT_EQ(h.method, c.method) << int(c.flags);
    }
}

TEST(DriveImage, SizesAtWhichTheImageIsInvalid) {
    // At least 68 bytes are needed, and at least one byte behind the entries. Two entries end at
    // 64 + 96 = 160, so 160 bytes fail and 161 pass. 255 entries would end at 12304, while that
    // file has 312 bytes.
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
        DriveImageResult result;
        // Devices expected in the header afterwards: none when the payload is missing, even if the
        // entries themselves are in the file.
        size_t entries;
    } const cases[] = {
        {"67 bytes", std::vector<unsigned char>(67, 0), DriveImageResult::TooShort, 0},
        {"68 bytes, no entries", image(0x09, "S528", "", 0, {}, 4), DriveImageResult::Ok, 0},
        {"64 + 48 x 2 bytes: no payload byte", image(0x09, "S528", "", 0, {{"1", "A"}, {"2", "B"}}, 0),
         DriveImageResult::NoPayload, 0},
        {"one payload byte", image(0x09, "S528", "", 0, {{"1", "A"}, {"2", "B"}}, 1), DriveImageResult::Ok,
         2},
        {"255 entries announced in a short file", image(0x09, "S528", "", 0, {{"1", "A"}}, 200, 255),
         DriveImageResult::NoPayload, 0},
    };
    for (const Case& c : cases) {
        DriveImageHeader h;
        EXPECT_EQ(sashdd::readDriveImage(c.data.data(), c.data.size(), h), c.result) << c.what;
        EXPECT_EQ(h.devices.size(), c.entries) << c.what;
        if (c.result == DriveImageResult::NoPayload) {
            EXPECT_EQ(h.version, "S528") << c.what << ": the header fields are still read";
        }
    }
    DriveImageHeader h;
    // A null pointer counts as too short, whatever size comes with it.
    EXPECT_EQ(sashdd::readDriveImage(nullptr, 100, h), DriveImageResult::TooShort);
}

TEST(DriveImage, DownloadStartsBehindTheEntriesOnlyWhenStripped) {
    const std::vector<unsigned char> two = image(0x09, "S528", "", 0, {{"1", "A"}, {"2", "B"}}, 5);
    // 99 is not a result expected below, so an output left unset would be noticed.
    size_t start = 99;
    ASSERT_TRUE(sashdd::downloadStart(two.data(), two.size(), true, start));
    // 64 bytes of header and 2 x 48 bytes of entries.
    EXPECT_EQ(start, 160u);
    ASSERT_TRUE(sashdd::downloadStart(two.data(), two.size(), false, start));
    EXPECT_EQ(start, 0u);
    // Nothing left behind the entries: no download.
    EXPECT_FALSE(sashdd::downloadStart(two.data(), 160, true, start));
    // With 40 bytes even the entry count at byte 63 is out of reach. An empty file is refused
    // without stripping too.
    EXPECT_FALSE(sashdd::downloadStart(two.data(), 40, true, start));
    EXPECT_FALSE(sashdd::downloadStart(two.data(), 0, false, start));
}

} // namespace
