// Header search and tag reading of Vireo controller images, and the family's checks.
#include "Vireo/VireoImage.h"
#include "Common/ImageFile.h"
#include "Common/ImageFiles.h"
#include "Vireo/VireoTarnDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Stores the low byte first, so 48 becomes 30 00 00 00. There is no bounds check: the caller must
// make the vector large enough beforehand.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Copies the text without a closing NUL and does not grow the vector, so the text must fit behind
// the offset.
void putText(Bytes& b, size_t at, const std::string& text)
{
    std::memcpy(b.data() + at, text.data(), text.size());
}

// A flash header at `at`, its environment `env` bytes further on.
void header(Bytes& b, size_t at, const char* checkWord, const char* name, uint32_t env)
{
    // Four bytes are taken from each text, so both must have at least four characters; that is why
    // "APP " carries a blank.
    putText(b, at, std::string(checkWord, 4));
    putText(b, at + 16, std::string(name, 4));
    // The offset counts from the start of the header, not of the file.
    put32(b, at + 40, env);
}

// Vendor, device, subsystem vendor and subsystem device, four digits each, 19 characters with the
// separators.
const std::string kPci = "1000:0060:1000:1f0a";

std::string tags(const std::string& version = "1.40.02-05", const std::string& pci = kPci)
{
    // The words in front of the tags make sure that a tag is searched for and not expected at the
    // start of the region. A NUL ends each value.
    std::string t = "junkPACKAGE=" + version;
    t += '\0';
    t += "more Flashable=" + pci;
    t += '\0';
    return t;
}

// rc is 0 when both tags are read, but also when no header is found, so the texts have to be
// checked as well.
struct Found {
    int rc;
    std::string version;
    std::string pci;
};

Found read(const Bytes& b)
{
    Found f{0, "untouched", "untouched"};
    f.rc = vireo::readVersionInfo(b.data(), b.size(), f.version, f.pci);
    return f;
}

TEST(VireoImage, HeaderSearchAcrossPagesAndOffsets)
{
    // The name matters for 2108, which needs "APP "; 1078 is accepted with "xxxx". The last case
    // puts the header at 0x3FF80, 128 bytes before the end of the file, and the 48-byte header
    // with its 58 bytes of tags takes 106 of them.
    struct Case {
        const char* what;
        size_t size;
        size_t at;
        const char* checkWord;
        const char* name;
    } const cases[] = {
        {"DOB2 at 0", 0x1000, 0x0, "DOB2", "BOOT"},
        {"1078 at 0x20", 0x1000, 0x20, "1078", "xxxx"},
        {"2108 APP at 0xFF80", 0x10000, 0xFF80, "2108", "APP "},
        {"DOB2 at 0x1FF80 of the second page", 0x40000, 0x20000 + 0x1FF80, "DOB2", "APP "},
    };
    for (const Case& c : cases) {
        // Filling with 0xAA instead of zeros leaves junk in the header bytes that are not set, so
        // the reader cannot lean on them being zero.
        Bytes b(c.size, 0xAA);
        header(b, c.at, c.checkWord, c.name, 48);
        putText(b, c.at + 48, tags());
        size_t found = 0;
        ASSERT_TRUE(vireo::findFlashHeader(b.data(), b.size(), found)) << c.what;
        EXPECT_EQ(found, c.at) << c.what;
        Found f = read(b);
        EXPECT_EQ(f.rc, 0) << c.what;
        EXPECT_EQ(f.version, "1.40.02-05") << c.what;
        EXPECT_EQ(f.pci, kPci) << c.what;
    }
}

TEST(VireoImage, A2108HeaderWithAnotherNameIsPassedOver)
{
    Bytes b(0x20000, 0);
    header(b, 0x0, "2108", "BOOT", 48);
    putText(b, 48, tags("9.9.9"));
    // This header overlaps the tags written at 48: its name covers 48 to 51, which held "junk",
    // and its offset covers 72 to 75. PACKAGE=9.9.9 at 52 stays whole, so a search from the start
    // of the file would find the wrong version.
    header(b, 0x20, "2108", "APP ", 0x100);
    putText(b, 0x20 + 0x100, tags("2.0.1"));
    size_t found = 0;
    ASSERT_TRUE(vireo::findFlashHeader(b.data(), b.size(), found));
    EXPECT_EQ(found, 0x20u);
    // The environment region starts behind the accepted header: the earlier tags lie before it.
    EXPECT_EQ(read(b).version, "2.0.1");
}

TEST(VireoImage, HeaderThatDoesNotFitTheFileIsNotRead)
{
    // A check word 40 bytes before the end: the 48-byte header would run past it.
    Bytes b(0xFF80 + 40, 0);
    // A complete header at a searched offset, but with an unknown check word, must not be accepted
    // on its name alone.
    header(b, 0, "XXXX", "APP ", 0);
    putText(b, 0xFF80, "DOB2");
    size_t found = 0;
    EXPECT_FALSE(vireo::findFlashHeader(b.data(), b.size(), found));
    Found f = read(b);
    EXPECT_EQ(f.rc, 0); // no header at all: outputs untouched
    EXPECT_EQ(f.version, "untouched");
    EXPECT_EQ(f.pci, "untouched");
}

TEST(VireoImage, TagsAndTheirValues)
{
    // PACKAGE is read first: without it rc is 2 and both texts are empty, even if Flashable is
    // good. Without Flashable rc is 2 as well, but the version is still handed out. The PCI value
    // ends after its 19 characters, so PACKAGE= may follow it directly. The count of 30 keeps the
    // part of the literal behind the NUL.
    struct Case {
        const char* what;
        std::string env;
        int rc;
        const char* version;
        const char* pci;
    } const cases[] = {
        {"both tags, any order", "Flashable=" + kPci + "   PACKAGE=  1.2.3   ", 0, "1.2.3", kPci.c_str()},
        {"value cut at NUL", std::string("PACKAGE=1.0\0garbage!Flashable=", 30) + kPci, 0, "1.0",
         kPci.c_str()},
        {"no Flashable tag", "PACKAGE=1.0", 2, "1.0", ""},
        {"no PACKAGE tag", "Flashable=" + kPci, 2, "", ""},
        {"value cut short by the end of the file", "Flashable=" + kPci + "PACKAGE=12", 0, "12", kPci.c_str()},
        {"tag running past the end of the file", "Flashable=" + kPci + "PACKAG", 2, "", ""},
        {"PCI text runs past the end", "PACKAGE=1.0       Flashable=1000:0060", 0, "1.0", "1000:0060"},
    };
    for (const Case& c : cases) {
        // The file ends with the last byte of the environment, so reading on for a full value
        // would leave the buffer.
        Bytes b(48 + c.env.size(), 0);
        header(b, 0, "DOB2", "APP ", 48);
        putText(b, 48, c.env);
        std::string version, pci;
        EXPECT_EQ(vireo::readVersionInfo(b.data(), b.size(), version, pci), c.rc) << c.what;
        EXPECT_EQ(version, c.version) << c.what;
        EXPECT_EQ(pci, c.pci) << c.what;
    }
}

TEST(VireoImage, EnvironmentOffsetOutsideTheFileFindsNoTags)
{
    // The first offset lies just outside the 128-byte file. The second is so near the 32-bit limit
    // that adding 16 in 32 bits would wrap to 0.
    for (uint32_t env : {0x100u, 0xFFFFFFF0u}) {
        Bytes b(0x80, 0);
        header(b, 0, "DOB2", "APP ", env);
        // The tags are in the file, but not where the offset points. A result of 2 shows that the
        // rest of the file is not searched for them.
        putText(b, 48, tags());
        std::string version, pci;
        EXPECT_EQ(vireo::readVersionInfo(b.data(), b.size(), version, pci), 2) << env;
    }
}

// A controller with chosen identity, without a storage library behind it.
class Controller : public VireoTarnDevice {
public:
    // The ids come in the order of the groups in the PCI text, so a test can list both side by
    // side.
    Controller(U32 vendor, U32 device, U32 subVendor, U32 subDevice, const std::string& level)
    {
        m_VendorPciId = vendor;
        m_DevicePciId = device;
        m_SubVendorPciId = subVendor;
        m_SubDevicePciId = subDevice;
        m_FirmwareLevel = level;
    }
};

ImageFile* imageFile(const std::string& name, const Bytes& b)
{
    // The raw buffer goes to the ImageFile, and the object made here goes to a set through
    // addImage; nothing in this function or its callers deletes either.
    unsigned char* buffer = new unsigned char[b.size()];
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty())
        std::memcpy(buffer, b.data(), b.size());
    return new ImageFile(static_cast<long>(b.size()), buffer, name, name);
}

// The smallest complete image: a header at 0 and the tags right behind its 48 bytes.
Bytes image(const std::string& version, const std::string& pci)
{
    std::string env = tags(version, pci);
    Bytes b(48 + env.size(), 0);
    header(b, 0, "DOB2", "APP ", 48);
    putText(b, 48, env);
    return b;
}

TEST(VireoTarnDevice, DescriptionComesFromFW1)
{
    ImageFiles set("/nonexistent");
    // FW2 is added first, so getting 1.0 shows that the file is chosen by name and not by order.
    set.addImage(imageFile("FW2.rom", image("2.0", kPci)));
    set.addImage(imageFile("FW1.rom", image("1.0", kPci)));
    Controller c(0x1000, 0x60, 0x1000, 0x1f0a, "0.1");
    EXPECT_EQ(c.populateFileVersion(&set), TARNSTATUS_NOTUPDATED);
    EXPECT_EQ(c.getImageVersion(), "1.0");

    // Without an FW1 the version of the file that is there is used.
    ImageFiles only2("/nonexistent");
    only2.addImage(imageFile("FW2.rom", image("2.0", kPci)));
    Controller d(0x1000, 0x60, 0x1000, 0x1f0a, "0.1");
    EXPECT_EQ(d.populateFileVersion(&only2), TARNSTATUS_NOTUPDATED);
    EXPECT_EQ(d.getImageVersion(), "2.0");
}

TEST(VireoTarnDevice, PopulateFailures)
{
    ImageFiles none("/nonexistent");
    Controller a(0, 0, 0, 0, "1");
    EXPECT_EQ(a.populateFileVersion(&none), TARNSTATUS_IMAGE_NOT_FOUND);
    EXPECT_EQ(a.getUpdateStatus(), TARNSTATUS_IMAGE_NOT_FOUND);

    ImageFiles empty("/nonexistent");
    // A file without bytes is treated like no file at all, not as an invalid image.
    empty.addImage(imageFile("FW1.rom", Bytes()));
    Controller b(0, 0, 0, 0, "1");
    EXPECT_EQ(b.populateFileVersion(&empty), TARNSTATUS_IMAGE_NOT_FOUND);

    ImageFiles missingTag("/nonexistent");
    Bytes bad = image("1.0", kPci);
    // The nine bytes land on "ore Flash", so the region then reads "mFlashabl_able=" and holds no
    // Flashable tag, while PACKAGE stays intact.
    std::memcpy(bad.data() + 48 + 17, "Flashabl_", 9);
    missingTag.addImage(imageFile("FW1.rom", bad));
    Controller c(0, 0, 0, 0, "1");
    EXPECT_EQ(c.populateFileVersion(&missingTag), TARNSTATUS_INVALID_IMAGE);

    // No accepted header: populate succeeds, the check then refuses the missing PCI IDs.
    ImageFiles noHeader("/nonexistent");
    // 256 blanks hold no check word at all.
    noHeader.addImage(imageFile("FW1.rom", Bytes(0x100, 0x20)));
    Controller d(0x1000, 0x60, 0x1000, 0x1f0a, "1");
    EXPECT_EQ(d.populateFileVersion(&noHeader), TARNSTATUS_NOTUPDATED);
    EXPECT_FALSE(d.depCheck());
    EXPECT_EQ(d.getUpdateStatus(), TARNSTATUS_INVALID_IMAGE);
}

TEST(VireoTarnDevice, CompatibilityCheck)
{
    // Accepted controllers end with status 15, a differing id gives 7, and a PCI text that is too
    // short or two files at version 5 give 2. Version 15 with two files passes, so the number
    // before the dot counts as a whole and not just its last digit.
    struct Case {
        const char* what;
        std::string pci;
        U32 ids[4]; // vendor, device, subsystem vendor, subsystem device
        const char* level;
        int files;
        bool ok;
        unsigned status;
    } const cases[] = {
        {"matching ids", kPci, {0x1000, 0x60, 0x1000, 0x1f0a}, "1.0", 2, true, 15},
        {"upper-case digits", "1000:0060:1000:1F0A", {0x1000, 0x60, 0x1000, 0x1f0a}, "1.0", 1, true, 15},
        {"any separator", "1000-0060x1000 1f0a", {0x1000, 0x60, 0x1000, 0x1f0a}, "1.0", 1, true, 15},
        {"vendor differs", kPci, {0x1001, 0x60, 0x1000, 0x1f0a}, "1.0", 1, false, 7},
        {"device differs", kPci, {0x1000, 0x61, 0x1000, 0x1f0a}, "1.0", 1, false, 7},
        {"subsystem vendor differs", kPci, {0x1000, 0x60, 0x1028, 0x1f0a}, "1.0", 1, false, 7},
        {"subsystem device differs", kPci, {0x1000, 0x60, 0x1000, 0x1f0b}, "1.0", 1, false, 7},
        {"short PCI text", "1000:0060:1000:1f0", {0x1000, 0x60, 0x1000, 0x1f0a}, "1.0", 1, false, 2},
        {"version 5, two files", kPci, {0x1000, 0x60, 0x1000, 0x1f0a}, "5.1", 2, false, 2},
        {"version 5, one file", kPci, {0x1000, 0x60, 0x1000, 0x1f0a}, "5.1", 1, true, 15},
        {"version 15, two files", kPci, {0x1000, 0x60, 0x1000, 0x1f0a}, "15.1", 2, true, 15},
    };
    for (const Case& c : cases) {
        ImageFiles set("/nonexistent");
        // The files are alike and have version 9.0, so the version rule can only depend on the
        // controller's own level.
        for (int i = 1; i <= c.files; ++i)
            set.addImage(imageFile("FW" + std::to_string(i) + ".rom", image("9.0", c.pci)));
        Controller ctrl(c.ids[0], c.ids[1], c.ids[2], c.ids[3], c.level);
        // This has to run before depCheck, because it reads the PCI text that depCheck compares
        // with the controller's ids.
        ASSERT_EQ(ctrl.populateFileVersion(&set), TARNSTATUS_NOTUPDATED) << c.what;
        EXPECT_EQ(ctrl.depCheck(), c.ok) << c.what;
        EXPECT_EQ(ctrl.getUpdateStatus(), c.status) << c.what;
    }
}

TEST(VireoTarnDevice, HotPlugNeedsAllFourIds)
{
    EXPECT_TRUE(Controller(0x1000, 0x60, VIREO_SYSTEM_VENDOR_PCI_ID, 0x1f0a, "1").isEnclosureHotPlugable());
    // From here on each line changes one id by one and keeps the other three, so a comparison that
    // was left out would show.
    EXPECT_FALSE(Controller(0x1001, 0x60, VIREO_SYSTEM_VENDOR_PCI_ID, 0x1f0a, "1").isEnclosureHotPlugable());
    EXPECT_FALSE(Controller(0x1000, 0x61, VIREO_SYSTEM_VENDOR_PCI_ID, 0x1f0a, "1").isEnclosureHotPlugable());
    EXPECT_FALSE(
        Controller(0x1000, 0x60, VIREO_SYSTEM_VENDOR_PCI_ID + 1, 0x1f0a, "1").isEnclosureHotPlugable());
    EXPECT_FALSE(Controller(0x1000, 0x60, VIREO_SYSTEM_VENDOR_PCI_ID, 0x1f0b, "1").isEnclosureHotPlugable());
}

TEST(VireoImage, PciIdTextGivesFourHexadecimalGroups)
{
    // The groups are read at fixed places, four characters each, and text behind the 19th
    // character is ignored. "zzzz" holds no digit and gives 0, "  be" skips its blanks and gives
    // 0xBE, and "1f0x" stops at the x and gives 0x1F0. Only a text that is too short is refused.
    struct Case {
        const char* text;
        bool read;
        uint16_t vendor, device, subVendor, subDevice;
    } const cases[] = {
        {"1000:0060:1bee:1f0a", true, 0x1000, 0x0060, 0x1BEE, 0x1F0A},
        {"1000-0079-1BEE-1F16", true, 0x1000, 0x0079, 0x1BEE, 0x1F16}, // any separator
        {"1000:0060:1bee:1f0a and more", true, 0x1000, 0x0060, 0x1BEE, 0x1F0A},
        {"zzzz:0060:  be:1f0x", true, 0, 0x0060, 0xBE, 0x1F0}, // stream rules within each group
        {"1000:0060:1bee:1f0", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        vireo::PciIds ids;
        ASSERT_EQ(vireo::readPciIdText(c.text, ids), c.read) << c.text;
        // A refused text leaves no ids worth comparing; the zeros in its row are fillers.
        if (!c.read)
            continue;
        EXPECT_EQ(ids.vendor, c.vendor) << c.text;
        EXPECT_EQ(ids.device, c.device) << c.text;
        EXPECT_EQ(ids.subVendor, c.subVendor) << c.text;
        EXPECT_EQ(ids.subDevice, c.subDevice) << c.text;
    }
}

} // namespace
