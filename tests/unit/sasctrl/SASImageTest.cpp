// The adapter's image formats read back from files the image builder writes, and from small
// hand-made images where the builder cannot make the fault.
#include "SASCtrl/SASImage.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An image from the simulated server's image builder.
Bytes build(const std::string& kind, const std::string& variant, const std::string& sets = "") {
    TempDir dir;
    const std::string out = dir.file("img");
    // The sets text stays unquoted so that the shell splits it into several --set options. Kind,
    // variant and sets must therefore be plain words without shell characters.
    const std::string cmd = "/usr/bin/python3 '" TARN_SOURCE_DIR "/sim/mkimage/mkimage' " + kind + " '" +
                            out + "' --variant " + variant + " " + sets;
    // ASSERT cannot be used in a function that returns a value. After a failed build the reading
    // goes on, and a missing output file gives an empty image.
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    std::ifstream in(out, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stores the low byte first: 0x2D becomes 2D 00 00 00. The at() call throws when an offset lies
// outside the image, so a wrong offset in a test cannot write past the vector.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// What one read gave back. The texts start as "untouched" so that an output left alone can be told
// from one set to empty text.
struct Nvdata {
    uint16_t version;
    std::string vendor = "untouched";
    std::string product = "untouched";
};

Nvdata nvdata(const Bytes& b) {
    Nvdata n{0};
    n.version = sasctrl::readNvdata(b.data(), b.size(), n.vendor, n.product);
    return n;
}

TEST(SASImage, BuilderImagesReadBack) {
    struct Case {
        const char* variant;
        const char* sets;
        // 0 means that no NVDATA was read, and the texts must then keep their starting value. Rows
        // that do not set a field expect the builder's own defaults, such as 0x2D and SIMVEND.
        uint16_t version;
        const char* vendor;
        const char* product;
    } const cases[] = {
        {"good", "--set vendor=SIMV --set product=HBX8IRA --set nvdata=0x2D", 0x2D, "SIMV", "HBX8IRA"},
        {"good", "--set product=hbx7ira --set chain=5 --set nvdata=7", 7, "SIMVEND", "hbx7ira"},
        {"good", "--set product=1234 --set chain=2", 0x2D, "SIMVEND", "1234"},
        {"bad-checksum", "--set chain=3", 0x2D, "SIMVEND", "HBX7IRA"}, // the walk does not look at the sum
        {"no-signature", "", 0, "untouched", "untouched"},
        {"no-nvdata", "", 0, "untouched", "untouched"},
        {"bad-nvdata-signature", "", 0, "untouched", "untouched"},
        {"looping-chain", "", 0, "untouched", "untouched"},
        {"looping-chain", "--set chain=4", 0, "untouched", "untouched"},
    };
    for (const Case& c : cases) {
        const Bytes img = build("hba", c.variant, c.sets);
        const Nvdata n = nvdata(img);
        const std::string what = std::string(c.variant) + " " + c.sets;
        EXPECT_EQ(n.version, c.version) << what;
        EXPECT_EQ(n.vendor, c.vendor) << what;
        EXPECT_EQ(n.product, c.product) << what;
    }
    // The temporary image lives until the end of the whole expression, so its data pointer is
    // still valid while firmwareVersion reads it.
    EXPECT_EQ(sasctrl::firmwareVersion(build("hba", "good", "--set version=0105").data(), 1024), "0105");
    const Bytes v = build("hba", "good", "--set version=00.25.47.00");
    EXPECT_EQ(sasctrl::firmwareVersion(v.data(), v.size()), "00.25.47.00");
}

TEST(SASImage, HeaderChainEndsSafely) {
    // Signature words, one other header at 96 and the NVDATA header at 112.
    Bytes base(256, 0);
    put32(base, 4, sasctrl::kSignatureWord0);
    put32(base, 8, sasctrl::kSignatureWord1);
    put32(base, 12, sasctrl::kSignatureWord2);
    // The word at 48 points to the first header. A header has its type in byte 0 and the offset of
    // the next one at +12, so the walk goes from 48 to 96, then from 108 to 112, where type 3 ends
    // it.
    put32(base, 48, 96);
    base[96] = 1;
    put32(base, 96 + 12, 112);
    base[112] = 3;
    // Offsets count from the NVDATA header at 112: configuration signature at +24, version at +32,
    // product signature at +60, vendor text at +64 and product text at +72.
    put32(base, 112 + 24, sasctrl::kNvdataConfigSignature);
    base[112 + 32] = 0x2D;
    put32(base, 112 + 60, sasctrl::kNvdataProductSignature);
    // The vendor field is 8 bytes with blanks on both sides, which must be stripped. The product
    // text ends at its NUL, so the letters behind it must not show up.
    std::memcpy(&base[112 + 64], " SIMV   ", 8);
    std::memcpy(&base[112 + 72], "HBX7IRA\0garbage", 15);
    // The unchanged image has to read well first; otherwise the cases below that expect
    // "untouched" could pass for the wrong reason.
    ASSERT_EQ(nvdata(base).product, "HBX7IRA");
    ASSERT_EQ(nvdata(base).vendor, "SIMV");

    // Version and texts are judged apart. Cut to 192 bytes, the image still holds the version at
    // 144 but only 8 bytes of product text, so 0x2D comes back with the product untouched. A first
    // header at 250 starts inside the 256 bytes, but its next field would end at 266. The offset
    // 0xFFFFFFF0 would wrap to 0 if 16 were added in 32 bits.
    struct Case {
        const char* what;
        void (*change)(Bytes&);
        uint16_t version;
        const char* product;
    } const cases[] = {
        {"header pointing at itself", [](Bytes& b) { put32(b, 96 + 12, 96); }, 0, "untouched"},
        {"two headers pointing at each other",
         [](Bytes& b) {
             b[112] = 1;
             put32(b, 112 + 12, 96);
         },
         0, "untouched"},
        {"next header past the end", [](Bytes& b) { put32(b, 96 + 12, 0xFFFFFFF0); }, 0, "untouched"},
        {"first header past the end", [](Bytes& b) { put32(b, 48, 250); }, 0, "untouched"},
        {"NVDATA texts past the end", [](Bytes& b) { b.resize(112 + 80); }, 0x2D, "untouched"},
        {"wrong product signature", [](Bytes& b) { put32(b, 112 + 60, 0); }, 0x2D, "untouched"},
        {"wrong configuration signature", [](Bytes& b) { put32(b, 112 + 24, 0); }, 0, "untouched"},
        {"short file", [](Bytes& b) { b.resize(40); }, 0, "untouched"},
    };
    for (const Case& c : cases) {
        Bytes b = base;
        c.change(b);
        const Nvdata n = nvdata(b);
        EXPECT_EQ(n.version, c.version) << c.what;
        EXPECT_EQ(n.product, c.product) << c.what;
    }

    // A chain of 64 other headers before the NVDATA is cut off; 63 are followed.
    for (int others : {63, 64}) {
        // Room for the 96 bytes in front, the chain of 16-byte headers, the 88 bytes of NVDATA and
        // 16 spare bytes.
        Bytes b(96 + 16 * (others + 1) + 88, 0);
        std::copy(base.begin(), base.begin() + 96, b.begin());
        // Each header points to the one 16 bytes on. The last points to 96 + 16 * others, which is
        // 1104 for 63 and 1120 for 64, and the NVDATA goes there.
        for (int i = 0; i < others; ++i) {
            b[96 + 16 * i] = 1;
            put32(b, 96 + 16 * i + 12, 96 + 16 * (i + 1));
        }
        const size_t nv = 96 + 16 * others;
        // These 88 bytes run from the NVDATA header to the end of its product text, 72 + 16.
        std::copy(base.begin() + 112, base.begin() + 200, b.begin() + nv);
        EXPECT_EQ(nvdata(b).version, others == 63 ? 0x2D : 0) << others;
    }
}

TEST(SASImage, BiosVersionNeedsABlankBeforeTheNul) {
    // The version starts 12 bytes after the start of the first "@(#)" and runs to the next blank.
    // In "@(x)@(#)@(#)SIMBIOS 1 " that marker is at 4, so reading starts at 16, inside SIMBIOS,
    // and gives "IOS". The result is true once the marker is there, even when no version follows.
    struct Case {
        std::string bytes;
        bool found;
        const char* version;
    } const cases[] = {
        {std::string("xx@(#)SIMBIOS 6.12.00.00 (build)") + '\0', true, "6.12.00.00"},
        {std::string("@(#)SIMBIOS 6.12.00.00") + '\0' + " later", true, ""}, // ends at a NUL
        {"@(#)SIMBIOS 6.12.00.00", true, ""},                                // ends at the end
        {"@(#)SIMBIOS", true, ""},
        {"@(#)SIMBIOS  rest", true, ""},         // blank at once
        {"@(x)@(#)@(#)SIMBIOS 1 ", true, "IOS"}, // the first marker counts
        {"@(#", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // Starting from "untouched" shows that the version is cleared even when no marker is
        // found.
        std::string version = "untouched";
        const bool found = sasctrl::biosVersion(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                c.bytes.size(), version);
        EXPECT_EQ(found, c.found) << c.bytes;
        EXPECT_EQ(version, c.version) << c.bytes;
    }
    const Bytes built = build("bios", "good", "--set version=6.12.00.00");
    std::string version;
    EXPECT_TRUE(sasctrl::biosVersion(built.data(), built.size(), version));
    EXPECT_EQ(version, "6.12.00.00");
    const Bytes nul = build("bios", "nul-ended");
    EXPECT_TRUE(sasctrl::biosVersion(nul.data(), nul.size(), version));
    EXPECT_EQ(version, "");
}

TEST(SASImage, ProductTableAndFlashResults) {
    // The whole id has to match, in either case of letters: HBX7IR and HBX7IRAX give 0 although
    // HBX7IRA is known. 0 means an unknown product.
    struct Product {
        const char* id;
        uint32_t device;
    } const products[] = {
        {"HBX7E", 0x1F04},
        {"HBX7IA", 0x1F05},
        {"HBX7II", 0x1F06},
        {"HBX7I", 0x1F06},
        {"HBX7IRI", 0x1F08},
        {"HBX7IRA", 0x1F09},
        {"hbx7ira", 0x1F09},
        {"HBX8IRA", 0x1F0E},
        {"HBX8IRI", 0x1F10},
        {"HBX8IRM", 0x1F0F},
        {"HBX7IR", 0},
        {"HBX7IRAX", 0},
        {"", 0},
    };
    for (const Product& p : products)
        EXPECT_EQ(sasctrl::productDeviceId(p.id), p.device) << p.id;
    // The name is an optional second output, and an unknown product sets it to a text instead of
    // leaving it null.
    const char* name = nullptr;
    sasctrl::productDeviceId("nothing", &name);
    EXPECT_STREQ(name, "UNSUPPORTED_DEVICE");

    using O = sasctrl::FlashOutcome;
    // Several codes sit right beside one with another outcome, such as 0x800E and 0x800F, so a
    // range that is off by one is caught. Codes without a meaning of their own, up to 0xFFFFFFFF,
    // must give Other.
    struct Result {
        uint32_t library;
        O outcome;
    } const results[] = {
        {0, O::Success},           {0x800E, O::Other},        {0x800F, O::InvalidImage},
        {0x8014, O::InvalidImage}, {0x8015, O::Other},        {0x8108, O::Other},
        {0x8109, O::InvalidImage}, {0x810A, O::InvalidImage}, {0x810B, O::Downgrade},
        {0x810C, O::InvalidImage}, {0x810E, O::InvalidImage}, {0x810F, O::Downgrade},
        {0x8110, O::Downgrade},    {0x8111, O::Other},        {0xFFFFFFFF, O::Other},
    };
    // The outcomes are compared as int so that a failure prints readable numbers.
    for (const Result& r : results)
        EXPECT_EQ(static_cast<int>(sasctrl::flashOutcome(r.library)), static_cast<int>(r.outcome))
            << std::hex << r.library;
}

} // namespace
