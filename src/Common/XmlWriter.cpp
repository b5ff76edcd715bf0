/*
 * Builds the inventory and execution documents as XML text in one string stream, m_ss, and passes
 * each finished piece to DocumentOutput through print(). Nothing checks the order of calls, so the
 * caller must send the XML header first, then one root header, the device or error records, and
 * the matching footer. A device record is chosen by the runtime type of the device; enclosures
 * yield one Device element per module, controllers and drives one each. Text that comes from
 * devices, images or the status table goes through xmlEscape on its way in, so callers pass it
 * raw.
 */
#include "Common/XmlWriter.h"

#include <iomanip>
#include <iostream>

#include "Common/DebugLog.h"
#include "Common/TarnControllerDevice.h"
#include "Common/TarnEnclosureDevice.h"
#include "Common/TarnHardDriveDevice.h"

namespace {
// Indexed by status code, so the order here must follow the codes in TarnStatus.h. A new code
// needs its text at the same position: a missing entry at the end would be a null pointer, which
// the constructor must not assign to a std::string.
const char* const STATUS_MESSAGES[TARNSTATUS_COUNT] = {
    "The operation was successful.",
    "The operation failed due to the occurrence of an unspecified error.  Run diagnostics to verify "
    "configuration and try again.",
    "The operation failed due to an invalid image file.",
    "The operation was not successful due to the failure of the firmware flash utility.",
    "The operation failed due to a problem with a required dll.",
    "The operation failed since a required dependency was not met.",
    "The operation failed due to invalid CLI arguments.",
    "The operation failed since the device not present.",
    "The operation failed since a timeout error has occurred while resetting the device.",
    "The operation failed since the image file was not found.",
    "The operation failed since the image file could not be opened.",
    "The operation failed due to the unavailability of sufficient memory to load the image file.  Run "
    "diagnostics to verify configuration and try again.",
    "The operation failed because the MPT BIOS image file was not found.",
    "The operation failed because the MPT BIOS image file could not be opened.",
    "The operation failed because the applied version did not match the expected version.",
    "An update is not needed for this device.",
    "The operation failed because the version of the MPT BIOS image file could not be found.",
    "The operation failed because the version of the firmware image file could not be found.",
    "The operation was not successful because the device buffer write has failed.  Run diagnostics to "
    "verify configuration and try again.",
    "The operation failed because the installed firmware version did not support an update.",
    "The operation was not successful due to a failure to load the SCSIPassThrough library call.",
    "The operation failed because the device is not supported",
    "The operation failed because the downgrade is not supported by the current version.",
    "System reboot required.",
    "Device Aborted.",
    "The operation was aborted because one or more logical drives are in a degraded state.",
    "The operation was aborted because one or more logical drives are in a failed state.",
    "The operation was aborted because one or more logical drives are being reconfigured.",
    "The operation was aborted because retrieving the logical drives status failed.",
    "The operation failed because the kernel release could not be read.",
    "The operation failed because the VMware ESX kernel is older than the required version.",
    "The device would be updated.",
    "The image files could not be verified.",
};

// statusMessage returns a reference, so its answer for an unknown code has to be an object that
// outlives the call.
const std::string EMPTY;

// Attribute text: name="escaped value", preceded by one blank.
struct Attr {
    const char* name;
    // Only a reference is kept, so an Attr must be used up in the statement that creates it.
    // Concatenated values such as name + " Firmware" are temporaries that live just until the end
    // of that statement.
    const std::string& value;
};
std::ostream& operator<<(std::ostream& out, const Attr& attr)
{
    // The value is escaped here and nowhere before; a caller that escaped it as well would turn &
    // into &amp;amp;.
    return out << ' ' << attr.name << "=\"" << xmlEscape(attr.value) << '"';
}
} // namespace

namespace {
// U+FFFD REPLACEMENT CHARACTER: visible, and what readers of UTF-8 show for a broken byte.
const char kXmlSubstitute[] = "\xEF\xBF\xBD";

// Length of the character at text[at] when it is well-formed UTF-8 and a character XML 1.0
// allows; 0 when the byte at text[at] must be substituted.
size_t allowedCharLength(const std::string& text, size_t at)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass the control character
    // test below without this cast.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x20)
        return (lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
    if (lead < 0x7F)
        return 1;
    size_t length = 0;
    unsigned long code = 0;
    // The lead byte gives the length and the top bits of the code. The bytes E2 82 AC, for
    // example, give length 3 and code 0x2, which the loop below extends to 0x82 and then to
    // 0x20AC.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0; // DEL, a continuation byte, an overlong lead (C0, C1) or F5 to FF
    }
    // A sequence cut off by the end of the text is refused before the loop can index past it. The
    // subtraction cannot wrap, because at is below size() here.
    if (text.size() - at < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    // Two-byte overlong forms are already excluded by starting at C2. For longer ones the code
    // tells: E0 80 AF decodes to 0x2F, which fits in one byte, and is refused.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // The upper bound is still needed after the lead test, since F4 90 80 80 decodes to 0x110000.
    // FFFE and FFFF are well-formed UTF-8 but not XML characters.
    if (overlong || surrogate || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF)
        return 0;
    return length;
}
} // namespace

namespace {
// Printable ASCII other than the markup characters stands in the document as it is.
bool passesAsIs(char c)
{
    // Bytes from 0x80 up fail here whether char is signed (below 0x20) or unsigned (above 0x7E),
    // so they reach the UTF-8 check.
    return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}
} // namespace

// Alternates between copying a plain run and handling the one character that stopped it. For a, <
// and the byte 01 it copies "a", appends "&lt;", then appends U+FFFD.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    // A lower bound: no input byte makes the output shorter, and entities and substitutes make it
    // longer.
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        // A run of characters that pass as they are is copied in one piece.
        size_t end = at;
        while (end < text.size() && passesAsIs(text[end]))
            ++end;
        out.append(text, at, end - at);
        at = end;
        // Without this exit, text[at] would read the terminating null, and a stray U+FFFD would
        // end every text that closes with a plain run.
        if (at == text.size())
            break;
        const char* entity = nullptr;
        switch (text[at]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: break;
        }
        // Tab, LF and CR come this way too and are copied unchanged with length 1.
        const size_t length = entity != nullptr ? 1 : allowedCharLength(text, at);
        if (entity != nullptr)
            out += entity;
        else if (length == 0)
            out += kXmlSubstitute;
        else
            out.append(text, at, length);
        // A refused byte advances by one only, so the bytes after it are judged afresh: C3
        // followed by "A" gives U+FFFD and keeps the "A". It also guarantees that the loop moves
        // on.
        at += length == 0 ? 1 : length;
    }
    return out;
}

XMLWriter::XMLWriter() : m_DebugLog(DebugLog::getInstance()), m_output(std::make_unique<DocumentOutput>())
{
    for (int i = 0; i < TARNSTATUS_COUNT; ++i)
        m_statusMessages[i] = STATUS_MESSAGES[i];
}

XMLWriter::~XMLWriter()
{
    // Text still in m_ss is not sent from here, so whatever adds to the stream must be followed by
    // print() before the writer goes away.
    m_output->finish();
}

void XMLWriter::setFileName(const std::string& outputFileName)
{
    // The caller gets no result; a failed open shows only in the debug log, and the run carries
    // on.
    if (!m_output->open(outputFileName))
        m_DebugLog->Log() << "XMLWriter: cannot open " << outputFileName << ", the document goes to standard output"
                          << std::endl;
}

const std::string& XMLWriter::statusMessage(int status) const
{
    // Guards the array index for codes on either side of the table; addError then writes an empty
    // Message with the id intact.
    if (status < 0 || status >= TARNSTATUS_COUNT)
        return EMPTY;
    return m_statusMessages[status];
}

const char* XMLWriter::convertStatus(int updateStatus)
{
    // No update needed and a check run's "would be updated" count as true. The reboot code does
    // not, which is why addSIMApplication_Update reports a reboot in the message and leaves the
    // status alone.
    return (updateStatus == TARNSTATUS_SUCCESS || updateStatus == TARNSTATUS_NOTUPDATED ||
            updateStatus == TARNSTATUS_WOULD_UPDATE)
               ? "true"
               : "false";
}

void XMLWriter::print()
{
    m_output->write(m_ss.str());
    // Empties the text but keeps the stream's formatting state, so a number base or fill character
    // set for one piece carries into the next.
    m_ss.str("");
}

void XMLWriter::addXMLHeader()
{
    m_ss << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    print();
}

void XMLWriter::addInventoryHeader()
{
    m_ss << "<SVMInventory lang=\"en\">";
    print();
}

void XMLWriter::addInventoryFooter()
{
    m_ss << "</SVMInventory>";
    print();
}

void XMLWriter::addUpdateHeader()
{
    m_ss << "<SVMExecution lang=\"en\">";
    print();
}

void XMLWriter::addUpdateFooter(bool reboot)
{
    m_ss << "<RebootRequired>" << (reboot ? "1" : "0") << "</RebootRequired></SVMExecution>";
    print();
}

void XMLWriter::addError(int status)
{
    // The result is fixed at false whatever the status. std::dec makes the id decimal regardless
    // of what was written to the stream before.
    m_ss << "<SPStatus result = \"false\"><Message id=\"" << std::dec << status << "\">"
         << xmlEscape(statusMessage(status)) << "</Message></SPStatus>";
    print();
}

// Leaves its text in m_ss; the caller closes the Application element around it and prints. The
// message is passed separately from the status so that it can say more than the table does.
void XMLWriter::addStatus(int status, const std::string& message)
{
    m_ss << "<SPStatus result=\"" << convertStatus(status) << "\"><Message id=\"" << std::dec << status << "\">"
         << xmlEscape(message) << "</Message></SPStatus>";
}

namespace {
// The controller's Device start tag: PCI IDs in four-digit lowercase hex, then the PCI
// location in hex without fill.
void controllerDeviceTag(std::ostream& out, TarnControllerDevice* c, bool inventory)
{
    // std::setw holds for one field only while hex and the fill stay set, so an ID of 0x5b becomes
    // 005b but bus 16 becomes plain 10. std::dec at the end keeps hex from leaking into later
    // numbers.
    out << "<Device" << std::hex << std::setfill('0') << " vendorID=\"" << std::setw(4) << c->getVendorPciId()
        << "\" deviceID=\"" << std::setw(4) << c->getDevicePciId() << "\" subDeviceID=\"" << std::setw(4)
        << c->getSubDevicePciId() << "\" subVendorID=\"" << std::setw(4) << c->getSubVendorPciId() << "\" bus=\""
        << c->getSCSIBus() << "\" device=\"" << c->getSCSIDevice() << "\" function=\"" << c->getSCSIFunction()
        << '"' << std::dec << Attr{"display", c->getDeviceName()};
    if (inventory)
        out << " impactsTPMmeasurements=\"TRUE\"";
    out << '>';
}

void driveDeviceTag(std::ostream& out, TarnHardDriveDevice* d)
{
    out << "<Device" << Attr{"componentID", d->getIDriveID()} << Attr{"enum", d->getstrEnumId()}
        << Attr{"display", d->getProductID()} << '>';
}

void applicationTag(std::ostream& out, const std::string& version, const std::string& display)
{
    // The start tag is left open on purpose: inventory callers end it with "/>", update callers
    // with ">" and then add the Package and SPStatus children.
    out << "<Application componentType=\"FRMW\"" << Attr{"version", version} << Attr{"display", display};
}
} // namespace

// Both documents share this loop and differ just in the member function passed in. Header,
// application and footer each print, so a module's record goes out in three pieces.
void XMLWriter::addEnclosureRecords(TarnEnclosureDevice* enclosure,
                                    void (XMLWriter::*application)(TarnEnclosureDevice*, int))
{
    for (int i = 0; i < enclosure->moduleSlots(); ++i) {
        // An empty slot is skipped without renumbering, so i remains the slot index for the
        // getters. An enclosure with no module present adds nothing to the document.
        if (enclosure->getUpdateStatus_Sim(i) == TARNSTATUS_NOTPRESENT)
            continue;
        addEnclosureDeviceHeader(enclosure, i);
        (this->*application)(enclosure, i);
        addDeviceFooter();
    }
}

void XMLWriter::addInventoryDeviceInfo(TarnDevice* currDevice)
{
    if (auto* enclosure = dynamic_cast<TarnEnclosureDevice*>(currDevice)) {
        addEnclosureRecords(enclosure, &XMLWriter::addSIMApplication_Inventory);
    } else if (auto* controller = dynamic_cast<TarnControllerDevice*>(currDevice)) {
        controllerDeviceTag(m_ss, controller, true);
        applicationTag(m_ss, controller->getFirmwareLevel(), controller->getDeviceName() + " Firmware");
        m_ss << "/></Device>";
        print();
    } else if (auto* drive = dynamic_cast<TarnHardDriveDevice*>(currDevice)) {
        driveDeviceTag(m_ss, drive);
        applicationTag(m_ss, drive->getFirmwareVersion(), drive->getProductID() + " Firmware");
        m_ss << "/></Device>";
        print();
    } else {
        // A null device also ends up here, since dynamic_cast of a null pointer yields null. The
        // document gets no record for it.
        m_DebugLog->Log("addInventoryDeviceInfo: its Somewthing else ??\n");
    }
}

// Application carries the version read from the device, and the Package inside it the version of
// the image. A device of none of the three types adds nothing.
void XMLWriter::addUpdateDeviceInfo(TarnDevice* currDevice)
{
    if (auto* enclosure = dynamic_cast<TarnEnclosureDevice*>(currDevice)) {
        addEnclosureRecords(enclosure, &XMLWriter::addSIMApplication_Update);
    } else if (auto* controller = dynamic_cast<TarnControllerDevice*>(currDevice)) {
        const int status = static_cast<int>(controller->getUpdateStatus());
        controllerDeviceTag(m_ss, controller, false);
        applicationTag(m_ss, controller->getFirmwareLevel(), controller->getDeviceName() + " Firmware");
        m_ss << "><Package" << Attr{"version", controller->getImageVersion()} << "/>";
        addStatus(status, statusMessage(status));
        m_ss << "</Application></Device>";
        print();
    } else if (auto* drive = dynamic_cast<TarnHardDriveDevice*>(currDevice)) {
        const int status = static_cast<int>(drive->getUpdateStatus());
        driveDeviceTag(m_ss, drive);
        // Sends the drive's start tag ahead of the rest, so a run that stops in between leaves an
        // open Device element; the controller's record goes out whole.
        print();
        applicationTag(m_ss, drive->getFirmwareVersion(), drive->getProductID() + " Firmware");
        m_ss << "><Package" << Attr{"version", drive->getImageVersion()} << "/>";
        addStatus(status, statusMessage(status));
        m_ss << "</Application></Device>";
        print();
    }
}

void XMLWriter::addEnclosureDeviceHeader(TarnEnclosureDevice* enclosureDevice, int index)
{
    const std::string& module = enclosureDevice->getSIM_Names(index);
    // The module name is added to enum and display so that the modules of one enclosure can be
    // told apart; componentID is the same for all of them.
    m_ss << "<Device" << Attr{"componentID", enclosureDevice->getstrIDriveId()}
         << Attr{"enum", enclosureDevice->getstrEnumId() + " " + module}
         << Attr{"display", enclosureDevice->getDeviceName() + " " + module} << '>';
    print();
}

void XMLWriter::addSIMApplication_Inventory(TarnEnclosureDevice* enclosureDevice, int index)
{
    applicationTag(m_ss, enclosureDevice->getFw_Sim_Initial(index),
                   enclosureDevice->getDeviceName() + " " + enclosureDevice->getSIM_Names(index) + " Firmware");
    m_ss << "/>";
    print();
}

void XMLWriter::addSIMApplication_Update(TarnEnclosureDevice* enclosureDevice, int index)
{
    const int status = static_cast<int>(enclosureDevice->getUpdateStatus_Sim(index));
    // A copy, because the text may be extended below and the table entry must stay as it is for
    // the next record.
    std::string message = statusMessage(status);
    // The flag belongs to the enclosure, but just its successful modules mention it: "The
    // operation was successful. System reboot required." The id and the result "true" still come
    // from the success status.
    if (enclosureDevice->getRebootRequired() && status == TARNSTATUS_SUCCESS)
        message += " " + statusMessage(TARNSTATUS_REBOOT_REQUIRED);
    applicationTag(m_ss, enclosureDevice->getFw_Sim_Initial(index),
                   enclosureDevice->getDeviceName() + " " + enclosureDevice->getSIM_Names(index) + " Firmware");
    m_ss << "><Package" << Attr{"version", enclosureDevice->getImageVersion()} << "/>";
    addStatus(status, message);
    // Closes Application alone; addDeviceFooter must follow to close the Device element that
    // addEnclosureDeviceHeader opened.
    m_ss << "</Application>";
    print();
}

void XMLWriter::addDeviceFooter()
{
    m_ss << "</Device>";
    print();
}
