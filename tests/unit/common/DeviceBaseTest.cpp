/*
 * Checks what the device base classes decide by themselves: ids as text, text helpers, version
 * comparisons, blank ids and the controller checksum. Concrete supplies the overrides that let a
 * base be instantiated, and Drive and Enclosure build on it to set inherited members directly. A
 * test therefore fills in members and asks for one decision, with no device or image file behind
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Common/TarnControllerDevice.h"
#include "Common/TarnEnclosureDevice.h"
#include "Common/TarnHardDriveDevice.h"

namespace {
// The overrides return fixed values, so no result below may depend on them. The inherited
// constructors let a test pass the base's own arguments.
template <typename Base> class Concrete : public Base {
public:
    using Base::Base;
    bool depCheck() override { return true; }
    int updateDevice(ImageFiles*) override { return 0; }
    int populateFileVersion(ImageFiles*) override { return 0; }
    int getFWImageFiles(ImageFiles*) override { return 0; }
};

class Drive : public Concrete<TarnHardDriveDevice> {
public:
    Drive(const std::string& installed, const std::string& image, const std::string& id = "")
    {
        m_FirmwareVersion = installed;
        m_ImageVersion = image;
        m_IDriveID = id;
    }
    void setDeviceID(const std::string&) override {}
};

class Enclosure : public Concrete<TarnEnclosureDevice> {
public:
    Enclosure(int sims, const std::string& image) { m_numberOfSims = sims, m_ImageVersion = image; }
    // The index is not checked here, so callers stay below TARN_MAX_SIMS.
    void module(int i, const std::string& version, unsigned status)
    {
        m_Fw_Sim_Initial[i] = version;
        m_UpdateStatus_Sim[i] = status;
    }
    void serial(const std::string& s) { m_SerialNumber = s; }
};
} // namespace

TEST(TarnDevice, EnumerationIdIsLowercaseHex)
{
    Concrete<TarnEnclosureDevice> device(0x1000000, 0xFFFE, 2, nullptr);
    EXPECT_EQ(device.getstrEnumId(), "CtrlId 1000000 DeviceId fffe");
    EXPECT_EQ(device.getUpdateStatus(), 15u);
    EXPECT_FALSE(device.KarstRoolbackSupported());
}

TEST(TarnDevice, TextHelpers)
{
    Drive d("", "");
    struct {
        const char* text;
        U16 value;
    } hex[] = {{"1F0A", 0x1F0A}, {"1f0a", 0x1F0A}, {"0x1F0A", 0x1F0A}, {"  1f0aZZ", 0x1F0A}, {"", 0}, {"ZZ", 0}};
    // Leading blanks and "0x" are skipped, reading stops at the first character that is no hex
    // digit, and no digits at all give 0.
    for (const auto& c : hex)
        EXPECT_EQ(d.Hex2Dec(c.text), c.value) << c.text;

    // The explicit length of 11 keeps the NUL inside the string; the result ends before it. Only
    // spaces are trimmed, so the tab in "\tA " stays.
    struct {
        std::string in;
        std::string out;
    } trims[] = {{std::string("  1.2  \0rest", 11), "1.2"}, {"\tA ", "\tA"}, {"   ", ""}, {"", ""}};
    for (auto& c : trims) {
        std::string s = c.in;
        d.trim(s);
        EXPECT_EQ(s, c.out);
    }
    // A byte outside ASCII has to pass unchanged.
    EXPECT_EQ(d.toLowerCase("AbC-\xC4Z"), "abc-\xC4z");
}

TEST(TarnDevice, VersionDecisionsOfTheBases)
{
    // Any difference other than case counts as out of date. There is no older or newer: image "5"
    // replaces installed "10".
    struct {
        const char* installed;
        const char* image;
        bool outOfDate;
    } drives[] = {{"S527", "s528", true}, {"s527", "S527", false}, {"a05a", "A05B", true}, {"10", "5", true}};
    for (const auto& c : drives)
        EXPECT_EQ(Drive(c.installed, c.image).isOutOfDate(), c.outOfDate) << c.installed << " " << c.image;

    // Module 1 is absent, so its version is left out; module 0, with 1.04 against 1.05, decides.
    Enclosure e(2, "1.05");
    e.module(0, "1.04", TARNSTATUS_NOTUPDATED);
    e.module(1, "", TARNSTATUS_NOTPRESENT);
    EXPECT_TRUE(e.isOutOfDate());
    Enclosure same(2, "1.04");
    same.module(0, "1.04", TARNSTATUS_NOTUPDATED);
    same.module(1, "0.01", TARNSTATUS_NOTPRESENT);
    EXPECT_FALSE(same.isOutOfDate());
    Enclosure upper(1, "A00");
    upper.module(0, "a00", TARNSTATUS_NOTUPDATED);
    EXPECT_FALSE(upper.isOutOfDate());
    // Only the first ten modules exist, whatever the count says.
    Enclosure many(12, "2.0");
    for (int i = 0; i < TARN_MAX_SIMS; ++i)
        many.module(i, "2.0", TARNSTATUS_NOTUPDATED);
    EXPECT_FALSE(many.isOutOfDate());
}

TEST(TarnDevice, BlankIdsAndSerialNumbers)
{
    EXPECT_TRUE(Drive("", "", "").hasBlankDeviceID());
    EXPECT_TRUE(Drive("", "", "        12").hasBlankDeviceID());
    EXPECT_FALSE(Drive("", "", "  5     ").hasBlankDeviceID());

    Enclosure e(2, "");
    e.serial("");
    EXPECT_TRUE(e.hasBlankSerialNumber());
    e.serial("    ");
    EXPECT_TRUE(e.hasBlankSerialNumber());
    e.serial("  X ");
    EXPECT_FALSE(e.hasBlankSerialNumber());
}

TEST(TarnControllerDevice, ChecksumAndVersionOrder)
{
    Concrete<TarnControllerDevice> c;
    // As little-endian 32-bit words these are 1 and 0xFFFFFFFF, whose sum wraps to 0. A length of
    // six is no multiple of four and a length of zero holds nothing; both give 0xFFFFFFFF.
    U8 zeroSum[8] = {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    U8 six[6] = {};
    EXPECT_EQ(c.setCheckSum(zeroSum, 8), 0u);
    EXPECT_EQ(c.setCheckSum(six, 6), 0xFFFFFFFFu);
    EXPECT_EQ(c.setCheckSum(zeroSum, 0), 0xFFFFFFFFu);

    struct Versions : Concrete<TarnControllerDevice> {
        bool outOfDate(const char* image, const char* level)
        {
            m_ImageVersion = image;
            m_FirmwareLevel = level;
            return isOutOfDate();
        }
    } v;
    // The image must be greater as text: "2.0" beats "10.0" because '2' follows '1', and "9.9"
    // stays below "Not Defined" because digits sort before letters.
    EXPECT_FALSE(v.outOfDate("2.40", "2.40"));
    EXPECT_TRUE(v.outOfDate("2.41", "2.40"));
    EXPECT_TRUE(v.outOfDate("2.0", "10.0"));    // texts, not numbers
    EXPECT_FALSE(v.outOfDate("1.10", "1.9"));
    EXPECT_FALSE(v.outOfDate("9.9", "Not Defined"));
}
