/*
 * Compares the XML that XMLWriter prints for fixed document pieces, status codes and device
 * records with complete expected strings, or with telling fragments where the rest is covered
 * elsewhere. Fake devices fill the fields of their base classes by hand, so no hardware is
 * queried, and the writer reads the records from those fields. Output goes to standard output
 * unless a file was named, so the tests run each group of writer calls inside captured() and
 * examine the returned text. The escaping tests also pass the finished document through libxml2,
 * which shows that a parser accepts it and not just that it looks right.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Common/TarnControllerDevice.h"
#include "Common/TarnEnclosureDevice.h"
#include "Common/TarnHardDriveDevice.h"
#include "Common/XmlWriter.h"
#include "tests/unit/TempDir.h"

namespace {
// Devices built from the bases with the fields a family would have read.
class FakeController : public TarnControllerDevice {
public:
    // The PCI numbers are chosen to show the formatting: 0x60 has two hex digits and must come out
    // as 0060, while 0x1f0a shows the lower-case digits. Only the texts and the bus vary between
    // tests.
    FakeController(const std::string& name, const std::string& level, int bus)
    {
        m_DeviceName = name;
        m_FirmwareLevel = level;
        m_VendorPciId = 0x1000;
        m_DevicePciId = 0x60;
        m_SubDevicePciId = 0x1f0a;
        m_SubVendorPciId = 0x1028;
        m_Bus = bus;
        m_Device = 0;
        m_Function = 0;
    }
    // Sets the two fields that only the update record prints: the status becomes its SPStatus
    // element and the image version its Package element. The inventory record shows neither, so
    // tests of that record can skip this call.
    void set(unsigned status, const std::string& imageVersion)
    {
        m_UpdateStatus = status;
        m_ImageVersion = imageVersion;
    }
    // Constant answers that touch no field, so what the writer prints depends on the constructor
    // and set() alone.
    bool depCheck() override { return true; }
    int updateDevice(ImageFiles*) override { return 0; }
    int populateFileVersion(ImageFiles*) override { return 0; }
    int getFWImageFiles(ImageFiles*) override { return 0; }
};

// A drive is identified by componentID and enum instead of PCI numbers. The installed version S515
// and the image version S527 differ on purpose, so a record that swapped the two would fail.
class FakeDrive : public TarnHardDriveDevice {
public:
    FakeDrive()
    {
        m_IDriveID = "2045";
        m_strEnumId = "CtrlId 0 DeviceId 5";
        m_ProductID = "ST373455SS";
        m_FirmwareVersion = "S515";
        m_ImageVersion = "S527";
    }
    bool depCheck() override { return true; }
    int updateDevice(ImageFiles*) override { return 0; }
    int populateFileVersion(ImageFiles*) override { return 0; }
    int getFWImageFiles(ImageFiles*) override { return 0; }
    // Ignores its argument, so the identity strings stay as the constructor left them.
    void setDeviceID(const std::string&) override {}
};

// An enclosure with two processors, of which the second is not present and has no version. Each
// array index describes one processor: name, initial version and status at the same index belong
// together.
class FakeEnclosure : public TarnEnclosureDevice {
public:
    // The flag decides whether the update message gets the extra reboot sentence; everything else
    // is the same for both values.
    FakeEnclosure(bool reboot)
    {
        m_numberOfSims = 2;
        m_DeviceName = "Enclosure 0";
        m_strIDriveId = "5533";
        m_strEnumId = "CtrlId 0 DeviceId 8";
        m_ImageVersion = "1.05";
        m_SIM_Names[0] = "EMM0";
        m_SIM_Names[1] = "EMM1";
        m_Fw_Sim_Initial[0] = "1.04";
        m_Fw_Sim_Initial[1] = "";
        m_UpdateStatus_Sim[0] = TARNSTATUS_SUCCESS;
        // This status, together with the empty version at the same index, is what should keep EMM1
        // out of the records.
        m_UpdateStatus_Sim[1] = TARNSTATUS_NOTPRESENT;
        m_RebootRequired = reboot;
    }
    bool depCheck() override { return true; }
    int updateDevice(ImageFiles*) override { return 0; }
    int populateFileVersion(ImageFiles*) override { return 0; }
    int getFWImageFiles(ImageFiles*) override { return 0; }
};

// Runs the callable and returns what it wrote to standard output. GoogleTest permits one stdout
// capture at a time, so calls must not be nested, and a callable must not start a capture itself.
// Several writer calls in one callable come back as one string, which lets a test check that
// nothing is printed between the pieces.
template <typename F> std::string captured(F&& write)
{
    testing::internal::CaptureStdout();
    write();
    return testing::internal::GetCapturedStdout();
}

// Tells whether libxml2 can parse the text as one complete document. It checks syntax only, with
// no schema or DTD behind it. The size is passed explicitly, so a NUL byte inside the text would
// reach the parser instead of ending the input early.
bool wellFormed(const std::string& doc)
{
    // Network access is off, and errors and warnings are silenced because some callers expect the
    // parse to fail. Without the recover option a syntax error gives a null document, which is the
    // signal used below.
    xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "doc.xml", nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ok = parsed != nullptr;
    // xmlFreeDoc accepts null, so the failed parse needs no branch of its own.
    xmlFreeDoc(parsed);
    return ok;
}
} // namespace

// Pins the pieces that do not depend on a device. They are plain fragments: the caller has to put
// headers, records and footers in the right order to get a document.
TEST(XMLWriter, FixedPieces)
{
    XMLWriter writer;
    EXPECT_EQ(captured([&] { writer.addError(TARNSTATUS_INVALID_CLI_ARGUMENTS); }),
              "<SPStatus result = \"false\"><Message id=\"6\">The operation failed due to invalid CLI "
              "arguments.</Message></SPStatus>");
    EXPECT_EQ(captured([&] {
                  writer.addXMLHeader();
                  writer.addInventoryHeader();
                  writer.addInventoryFooter();
              }),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\"></SVMInventory>");
    // Both footer variants are called in a row to save a second capture, so the expected text
    // closes SVMExecution twice and is not a document. The flag is printed as 1 or 0, not as true
    // or false.
    EXPECT_EQ(captured([&] {
                  writer.addUpdateHeader();
                  writer.addUpdateFooter(true);
                  writer.addUpdateFooter(false);
                  writer.addDeviceFooter();
              }),
              "<SVMExecution lang=\"en\"><RebootRequired>1</RebootRequired></SVMExecution>"
              "<RebootRequired>0</RebootRequired></SVMExecution></Device>");
}

// Walks the status codes 0 to 32 and two values outside that range. Codes 0, 15 and 31 count as
// success: done, not needed, and would be updated. Code 23, the reboot notice, gives false when
// converted by itself. Both 33 and -1 yield false with an empty message, so an unknown code is
// never reported as success.
TEST(XMLWriter, StatusMessagesAndResults)
{
    XMLWriter writer;
    struct {
        int status;
        const char* result;
        const char* message;
    } cases[] = {
        {0, "true", "The operation was successful."},
        {1, "false",
         "The operation failed due to the occurrence of an unspecified error.  Run diagnostics to verify "
         "configuration and try again."},
        {2, "false", "The operation failed due to an invalid image file."},
        {3, "false", "The operation was not successful due to the failure of the firmware flash utility."},
        {4, "false", "The operation failed due to a problem with a required dll."},
        {5, "false", "The operation failed since a required dependency was not met."},
        {6, "false", "The operation failed due to invalid CLI arguments."},
        {7, "false", "The operation failed since the device not present."},
        {8, "false", "The operation failed since a timeout error has occurred while resetting the device."},
        {9, "false", "The operation failed since the image file was not found."},
        {10, "false", "The operation failed since the image file could not be opened."},
        {11, "false",
         "The operation failed due to the unavailability of sufficient memory to load the image file.  Run "
         "diagnostics to verify configuration and try again."},
        {12, "false", "The operation failed because the MPT BIOS image file was not found."},
        {13, "false", "The operation failed because the MPT BIOS image file could not be opened."},
        {14, "false", "The operation failed because the applied version did not match the expected version."},
        {15, "true", "An update is not needed for this device."},
        {16, "false", "The operation failed because the version of the MPT BIOS image file could not be found."},
        {17, "false",
         "The operation failed because the version of the firmware image file could not be found."},
        {18, "false",
         "The operation was not successful because the device buffer write has failed.  Run diagnostics to "
         "verify configuration and try again."},
        {19, "false", "The operation failed because the installed firmware version did not support an update."},
        {20, "false",
         "The operation was not successful due to a failure to load the SCSIPassThrough library call."},
        {21, "false", "The operation failed because the device is not supported"},
        {22, "false", "The operation failed because the downgrade is not supported by the current version."},
        {23, "false", "System reboot required."},
        {24, "false", "Device Aborted."},
        {25, "false", "The operation was aborted because one or more logical drives are in a degraded state."},
        {26, "false", "The operation was aborted because one or more logical drives are in a failed state."},
        {27, "false", "The operation was aborted because one or more logical drives are being reconfigured."},
        {28, "false", "The operation was aborted because retrieving the logical drives status failed."},
        {29, "false", "The operation failed because the kernel release could not be read."},
        {30, "false", "The operation failed because the VMware ESX kernel is older than the required version."},
        {31, "true", "The device would be updated."},
        {32, "false", "The image files could not be verified."},
        {33, "false", ""},
        {-1, "false", ""},
    };
    for (const auto& c : cases) {
        // Adds the code to any failure message, since the two checks below would otherwise not say
        // which row failed.
        SCOPED_TRACE(c.status);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(writer.convertStatus(c.status), c.result);
        EXPECT_EQ(writer.statusMessage(c.status), c.message);
    }
    // An error element always says false, also for a code of its own text.
    EXPECT_EQ(captured([&] { writer.addError(29); }),
              "<SPStatus result = \"false\"><Message id=\"29\">The operation failed because the kernel release "
              "could not be read.</Message></SPStatus>");
}

// PCI identifiers are hex with at least four digits, while bus, device and function are hex
// without padding: bus 16 prints as 10. Numbers printed later must be decimal again.
TEST(XMLWriter, ControllerRecordsUseHexForPciFieldsAndDecimalAfter)
{
    XMLWriter writer;
    FakeController controller("PERC Controller 0", "1.03.50-0461", 16);
    EXPECT_EQ(captured([&] {
                  writer.addInventoryDeviceInfo(&controller);
                  // Printed straight after the record on the same writer to catch a hex setting
                  // left on the stream. With hex still active, id 25 would appear as 19.
                  writer.addError(25);
              }),
              "<Device vendorID=\"1000\" deviceID=\"0060\" subDeviceID=\"1f0a\" subVendorID=\"1028\" bus=\"10\" "
              "device=\"0\" function=\"0\" display=\"PERC Controller 0\" impactsTPMmeasurements=\"TRUE\">"
              "<Application componentType=\"FRMW\" version=\"1.03.50-0461\" display=\"PERC Controller 0 "
              "Firmware\"/></Device>"
              "<SPStatus result = \"false\"><Message id=\"25\">The operation was aborted because one or more "
              "logical drives are in a degraded state.</Message></SPStatus>");

    // The same controller now gets a status and an image version. Its update record drops
    // impactsTPMmeasurements and puts Package and SPStatus inside Application. NOTUPDATED is code
    // 15, so the result reads true.
    controller.set(TARNSTATUS_NOTUPDATED, "1.03.50-0461");
    EXPECT_EQ(captured([&] { writer.addUpdateDeviceInfo(&controller); }),
              "<Device vendorID=\"1000\" deviceID=\"0060\" subDeviceID=\"1f0a\" subVendorID=\"1028\" bus=\"10\" "
              "device=\"0\" function=\"0\" display=\"PERC Controller 0\"><Application componentType=\"FRMW\" "
              "version=\"1.03.50-0461\" display=\"PERC Controller 0 Firmware\"><Package "
              "version=\"1.03.50-0461\"/><SPStatus result=\"true\"><Message id=\"15\">An update is not needed "
              "for this device.</Message></SPStatus></Application></Device>");
}

// Four digits are a minimum width, not a limit: 0x12345 must print as 12345, not be cut to 2345,
// while 0x60 beside it is still padded to 0060.
TEST(XMLWriter, PciIdsAboveFourDigitsKeepAllDigits)
{
    XMLWriter writer;
    struct Wide : FakeController {
        // The base constructor runs first and stores 0x1000, so the wide value has to be assigned
        // in the body to replace it.
        Wide() : FakeController("C", "1", 3) { m_VendorPciId = 0x12345; }
    } controller;
    const std::string out = captured([&] { writer.addInventoryDeviceInfo(&controller); });
    // Both attributes are searched as one string, which also checks that they stand next to each
    // other in this order.
    EXPECT_NE(out.find("vendorID=\"12345\" deviceID=\"0060\""), std::string::npos) << out;
    EXPECT_NE(out.find("bus=\"3\""), std::string::npos) << out;
}

// In the update record, Application carries the installed version S515 and Package the image
// version S527. FakeDrive sets no status, so the expected id 15 is what a drive shows before
// anything has changed its status.
TEST(XMLWriter, DriveRecords)
{
    XMLWriter writer;
    FakeDrive drive;
    EXPECT_EQ(captured([&] { writer.addInventoryDeviceInfo(&drive); }),
              "<Device componentID=\"2045\" enum=\"CtrlId 0 DeviceId 5\" display=\"ST373455SS\"><Application "
              "componentType=\"FRMW\" version=\"S515\" display=\"ST373455SS Firmware\"/></Device>");
    EXPECT_EQ(captured([&] { writer.addUpdateDeviceInfo(&drive); }),
              "<Device componentID=\"2045\" enum=\"CtrlId 0 DeviceId 5\" display=\"ST373455SS\"><Application "
              "componentType=\"FRMW\" version=\"S515\" display=\"ST373455SS Firmware\"><Package "
              "version=\"S527\"/><SPStatus result=\"true\"><Message id=\"15\">An update is not needed for this "
              "device.</Message></SPStatus></Application></Device>");
}

// The processor's name is appended to both enum and display, giving "CtrlId 0 DeviceId 8 EMM0" and
// "Enclosure 0 EMM0". The expected strings are complete, so any output for the absent EMM1 would
// fail the comparison.
TEST(XMLWriter, EnclosureRecordsLeaveOutAbsentProcessors)
{
    XMLWriter writer;
    FakeEnclosure plain(false);
    EXPECT_EQ(captured([&] { writer.addInventoryDeviceInfo(&plain); }),
              "<Device componentID=\"5533\" enum=\"CtrlId 0 DeviceId 8 EMM0\" display=\"Enclosure 0 EMM0\">"
              "<Application componentType=\"FRMW\" version=\"1.04\" display=\"Enclosure 0 EMM0 Firmware\"/>"
              "</Device>");

    // A required reboot keeps id 0 and result true and adds its sentence to the success message,
    // instead of switching to status 23.
    FakeEnclosure rebooting(true);
    EXPECT_EQ(captured([&] { writer.addUpdateDeviceInfo(&rebooting); }),
              "<Device componentID=\"5533\" enum=\"CtrlId 0 DeviceId 8 EMM0\" display=\"Enclosure 0 EMM0\">"
              "<Application componentType=\"FRMW\" version=\"1.04\" display=\"Enclosure 0 EMM0 Firmware\">"
              "<Package version=\"1.05\"/><SPStatus result=\"true\"><Message id=\"0\">The operation was "
              "successful. System reboot required.</Message></SPStatus></Application></Device>");
}

// The name holds all five characters that XML predefines entities for, and the version holds an
// ampersand, so both attributes are checked for escaping.
TEST(XMLWriter, EscapesSpecialCharactersSoTheDocumentParses)
{
    XMLWriter writer;
    FakeController controller("R&D <\"lab\"> 'A'", "1.0&2", 1);
    const std::string record = captured([&] { writer.addInventoryDeviceInfo(&controller); });
    EXPECT_NE(record.find("display=\"R&amp;D &lt;&quot;lab&quot;&gt; &apos;A&apos;\""), std::string::npos)
        << record;
    EXPECT_NE(record.find("version=\"1.0&amp;2\""), std::string::npos) << record;

    // The record is set into a header and root element written by hand, so the parse depends on
    // the record and not on the writer's other pieces.
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\">" + record +
                            "</SVMInventory>";
    EXPECT_TRUE(wellFormed(doc));
    // The unescaped form is what a caller could not have read.
    std::string raw = doc;
    // Puts a bare ampersand back in the first display attribute; 7 is the length of R&amp;D. The
    // failing parse that follows shows that wellFormed() does detect this kind of damage, which
    // gives the success above its meaning.
    raw.replace(raw.find("R&amp;D"), 7, "R&D");
    EXPECT_FALSE(wellFormed(raw));
}

// U+FFFD, the substitute for each byte the document may not carry.
#define SUB "\xEF\xBF\xBD"

// Each byte that cannot stay becomes its own U+FFFD, so a rejected three-byte sequence gives three
// substitutes, not one. E2 82 before A loses two bytes but keeps the A. DEL is replaced although
// XML 1.0 allows it, whereas the C1 control U+0085 passes.
TEST(XMLWriter, TextOutsideXmlOrUtf8IsSubstitutedBytewise)
{
    const struct {
        const char* name;
        // A std::string, so that an input can contain NUL. That row passes the length 3
        // explicitly, because construction from a bare literal would stop after the a.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ASCII", "6.3.0-0013", "6.3.0-0013"},
        {"tab, LF and CR are allowed", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"form feed", "6.3\x0c-0013", "6.3" SUB "-0013"},
        {"terminal escape", "\x1b[2J", SUB "[2J"},
        {"NUL inside the text", std::string("a\0b", 3), "a" SUB "b"},
        {"DEL", "x\x7fy", "x" SUB "y"},
        {"well-formed multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE"},
        {"C1 control as UTF-8 is an XML 1.0 character", "\xC2\x85", "\xC2\x85"},
        {"Latin-1 byte", "caf\xE9", "caf" SUB},
        {"lone continuation byte", "\x80x", SUB "x"},
        {"overlong slash", "\xC0\xAF", SUB SUB},
        {"overlong three-byte", "\xE0\x80\xAF", SUB SUB SUB},
        {"surrogate half", "\xED\xA0\x80", SUB SUB SUB},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", SUB SUB SUB SUB},
        {"not a lead byte", "\xFF\xFE", SUB SUB},
        {"non-character U+FFFE", "\xEF\xBF\xBE", SUB SUB SUB},
        {"truncated at the end", "ab\xE2\x82", "ab" SUB SUB},
        {"sequence cut by ASCII", "\xE2\x82" "A", SUB SUB "A"},
        {"special characters still escaped", "<\x01&>", "&lt;" SUB "&amp;&gt;"},
    };
    // Calls xmlEscape directly, without a writer or capture. The last row mixes both jobs: markup
    // becomes entities and the control byte becomes a substitute in one pass, with the entities'
    // own ampersands not escaped again.
    for (const auto& c : cases)
        EXPECT_EQ(xmlEscape(c.in), c.out) << c.name;
}

// Takes the same kinds of bad bytes through a whole update record, in the name, the installed
// version and the image version at once.
TEST(XMLWriter, RecordsWithHostileTextsStayWellFormed)
{
    XMLWriter writer;
    // The length 11 keeps the NUL and the FF after it: 5 letters, the escape byte, 3 characters,
    // NUL and FF. The version ends in the middle of a UTF-8 sequence, which must not swallow the
    // closing quote of its attribute.
    FakeController controller(std::string("Vireo\x1b[2J\0\xff", 11), "6.3\x0c-0013\xE2\x82", 1);
    // C3 announces a two-byte sequence, but 28 is an ordinary parenthesis. Only C3 and the DEL are
    // replaced, and the parenthesis survives between the two substitutes.
    controller.set(TARNSTATUS_SUCCESS, "\xC3\x28\x7f");
    const std::string record = captured([&] { writer.addUpdateDeviceInfo(&controller); });
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMExecution lang=\"en\">" + record + "</SVMExecution>";
    EXPECT_TRUE(wellFormed(doc)) << doc;
    EXPECT_NE(record.find("display=\"Vireo" SUB "[2J" SUB SUB "\""), std::string::npos) << record;
    EXPECT_NE(record.find("<Package version=\"" SUB "(" SUB "\"/>"), std::string::npos) << record;
}

// With a file name set, the document goes to the file and standard output stays empty. Old content
// must be replaced, not appended to or partly overwritten.
TEST(XMLWriter, OutputFileTakesTheDocument)
{
    TempDir dir;
    const std::string path = dir.file("out.xml");
    {
        // The inner block closes this stream, so the old text is really in the file before the
        // writer opens it.
        std::ofstream old(path);
        old << "old content that must go";
    }
    std::string out;
    {
        // The writer is destroyed before the file is read, so the test does not depend on the text
        // reaching the file any earlier.
        XMLWriter writer;
        writer.setFileName(path);
        out = captured([&] {
            writer.addXMLHeader();
            writer.addInventoryHeader();
            writer.addInventoryFooter();
        });
    }
    EXPECT_EQ(out, "");
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\"></SVMInventory>");

    // A file that cannot be opened sends the document to standard output.
    XMLWriter fallback;
    // The directory "missing" was never created, so the file cannot be opened. The name is set
    // outside the capture, so just the header's text is compared.
    fallback.setFileName(dir.file("missing/out.xml"));
    EXPECT_EQ(captured([&] { fallback.addInventoryHeader(); }), "<SVMInventory lang=\"en\">");
}
