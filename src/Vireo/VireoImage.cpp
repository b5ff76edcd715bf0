/*
 * Searches a firmware image in memory for an accepted flash header, then reads two text tags from
 * the region that header points to. readVersionInfo drives the work: findFlashHeader supplies the
 * header's offset, the header's environment field gives the start of the region, and findTagValue
 * runs once per tag. readPciIdText later splits the second tag's text into numbers. The functions
 * share no state beyond the debug log, and offsets taken from the image are checked against its
 * size before use.
 */
#include "Vireo/VireoImage.h"

#include "base/ByteReader.h"
#include "Common/DebugLog.h"
#include "base/HexText.h"

#include <cstring>

namespace vireo {

const char kPackageTag[] = "PACKAGE=";
const char kFlashableTag[] = "Flashable=";
const uint32_t flashLocs[4] = {0x0, 0x20, 0xFF80, 0x1FF80};

namespace {
// A name byte for the text log: printable characters as they are, others in hex.
std::string shown(unsigned char c)
{
    // Control bytes would garble the log, so byte 0x0A is written as the four characters \x0a.
    if (c >= 0x20 && c < 0x7F)
        return std::string(1, static_cast<char>(c));
    static const char digits[] = "0123456789abcdef";
    return std::string("\\x") + digits[c >> 4] + digits[c & 0xF];
}
} // namespace

bool isAcceptedFlashHeader(const unsigned char* header)
{
    ByteReader r(header, kFlashHeaderSize);
    const uint32_t checkWord = r.le32(0);
    if (checkWord == kCheckWordDOB2 || checkWord == kCheckWord1078)
        return true;
    return checkWord == kCheckWord2108 && std::memcmp(header + kFlashHeaderNameOffset, "APP ", 4) == 0;
}

bool findFlashHeader(const unsigned char* data, size_t size, size_t& headerOffset)
{
    DebugLog* log = DebugLog::getInstance();
    ByteReader r(data, size);
    for (uint64_t page = 0; page < r.size(); page += kPageSize) {
        log->Log() << "checking addr = " << page << std::endl;
        for (uint32_t loc : flashLocs) {
            // 64-bit arithmetic keeps page plus offset from wrapping where size_t has 32 bits.
            const uint64_t at = page + loc;
            // The offsets in flashLocs ascend, so once one does not fit, the later ones on this
            // page cannot fit either. With 0x100 bytes, 0x0 and 0x20 are tried and 0xFF80 ends the
            // page.
            if (!r.fits(at, kFlashHeaderSize))
                break;
            const unsigned char* name = data + at + kFlashHeaderNameOffset;
            log->Log() << "0=" << shown(name[0]) << " 1=" << shown(name[1]) << " 2=" << shown(name[2])
                       << " 3=" << shown(name[3]) << std::endl;
            if (isAcceptedFlashHeader(data + at)) {
                log->Log() << "Found a APP section" << std::endl;
                log->Log() << "Found the header tag" << std::endl;
                headerOffset = static_cast<size_t>(at);
                return true;
            }
        }
        log->Log() << "Checking next page" << std::endl;
    }
    return false;
}

bool findTagValue(const unsigned char* data, size_t size, const std::string& tag, size_t valueLength,
                  std::string& value)
{
    if (data == nullptr || tag.empty() || tag.size() > size)
        return false;
    // Cannot wrap, because a tag longer than the region was turned away above.
    const size_t lastStart = size - tag.size();
    const unsigned char first = static_cast<unsigned char>(tag[0]);
    for (size_t pos = 0; pos <= lastStart; ++pos) {
        // Jump to the next byte that can begin the tag.
        const void* next = std::memchr(data + pos, first, lastStart - pos + 1);
        if (next == nullptr)
            return false;
        pos = static_cast<size_t>(static_cast<const unsigned char*>(next) - data);
        // After a mismatch the search resumes one byte on: in "PAPACKAGE=1" the P at 0 fails and
        // the P at 2 matches.
        if (std::memcmp(data + pos, tag.data(), tag.size()) != 0)
            continue;
        const size_t valueStart = pos + tag.size();
        const size_t available = size - valueStart;
        value.assign(reinterpret_cast<const char*>(data + valueStart),
                     valueLength < available ? valueLength : available);
        trimField(value);
        return true;
    }
    return false;
}

int readVersionInfo(const unsigned char* data, size_t size, std::string& version, std::string& pciIds)
{
    DebugLog* log = DebugLog::getInstance();
    size_t header = 0;
    if (data == nullptr || !findFlashHeader(data, size, header))
        return 0;

    log->Log() << "Looking for tags" << std::endl;
    ByteReader r(data, size);
    // The field's four bytes at offset 40 lie within the 48 that findFlashHeader checked. A start
    // beyond the image gives an empty region, so no tag is found and the result is 2.
    const uint64_t regionStart =
        static_cast<uint64_t>(header) + r.le32(header + kFlashHeaderEnvironmentOffset);
    const unsigned char* region = data + (regionStart < size ? regionStart : size);
    const size_t regionSize = regionStart < size ? size - static_cast<size_t>(regionStart) : 0;

    bool found = findTagValue(region, regionSize, kPackageTag, IMAGEVERSIONSIZE, version);
    if (found)
        found = findTagValue(region, regionSize, kFlashableTag, kPciIdTextSize, pciIds);
    log->Log() << "VireoTarnDevice:populatefileversion: pci-ids=" << pciIds << std::endl;
    log->Log() << "VireoTarnDevice:populatefileversion: FW=" << version << std::endl;
    return found ? 0 : 2;
}

bool readPciIdText(const std::string& text, PciIds& ids)
{
    if (text.length() < kPciIdTextSize)
        return false;
    // Groups start at 0, 5, 10 and 15, and the last ends at 19, the length checked above.
    // Separators are not examined and longer text is ignored past that point.
    ids.vendor = hexTextToU16(text.substr(0, 4));
    ids.device = hexTextToU16(text.substr(5, 4));
    ids.subVendor = hexTextToU16(text.substr(10, 4));
    ids.subDevice = hexTextToU16(text.substr(15, 4));
    return true;
}

} // namespace vireo
