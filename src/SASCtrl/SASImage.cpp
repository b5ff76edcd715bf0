/*
 * Takes versions, board identity and flash outcomes from raw bytes and result codes. In a firmware
 * image the version sits at a fixed place, while the vendor and product texts are reached by
 * following the chain of extended headers to the NVDATA. productDeviceId compares whole texts, so
 * it needs a product ID without padding, which is how readNvdata delivers it. No state is kept
 * between calls: each parser sets up its own reader over the caller's bytes.
 */
#include "SASCtrl/SASImage.h"

#include "base/ByteReader.h"

#include <cctype>
#include <cstddef>
#include <set>

namespace sasctrl {

const char kBiosMarker[] = "@(#)";

namespace {

// Offsets within an extended image header.
constexpr uint64_t kHeaderTypeOffset = 0;
// The value stored here counts from the start of the file, not from the current header; 0 ends the
// chain.
constexpr uint64_t kHeaderNextOffset = 12;
constexpr uint64_t kNvdataConfigSigOffset = 24;
constexpr uint64_t kNvdataVersionOffset = 32;
constexpr uint64_t kNvdataProductSigOffset = 60;
constexpr uint64_t kNvdataVendorOffset = 64;
constexpr uint64_t kNvdataProductOffset = 72;

struct ProductEntry {
    const char* productId;
    uint32_t deviceId;
    const char* name;
};
// Compared in this order; "HBX7II" and "HBX7I" name the same board.
const ProductEntry kProducts[] = {
    {"HBX7E", 0x1F04, "PCI_ID_HBX_7_E"},       {"HBX7IA", 0x1F05, "PCI_ID_HBX_7I_A"},
    {"HBX7II", 0x1F06, "PCI_ID_HBX_7I_I"},     {"HBX7I", 0x1F06, "PCI_ID_HBX_7I_I"},
    {"HBX7IRI", 0x1F08, "PCI_ID_HBX_7_IR_I"},  {"HBX7IRA", 0x1F09, "PCI_ID_HBX_7_IR_A"},
    {"HBX8IRA", 0x1F0E, "PCI_ID_HBX_8_IR_A"},  {"HBX8IRI", 0x1F10, "PCI_ID_HBX_8_IR_I"},
    {"HBX8IRM", 0x1F0F, "PCI_ID_HBX_8_IR_IM"},
};

// Both texts must end together: "HBX7I" against "HBX7IA" stops at i = 5 with the 'A' left over, so
// a prefix is no match.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

std::string trimmedText(ByteReader& r, uint64_t offset, uint64_t length) {
    std::string text = r.text(offset, length);
    trimField(text);
    return text;
}

// The NVDATA header's fields; false (outputs untouched) when a field lies outside the file.
bool readNvdataHeader(ByteReader& r, uint64_t at, uint16_t& version, std::string& vendorId,
                      std::string& productId) {
    // These 34 bytes also take in the signature at 24 to 27, so one check covers both reads.
    if (!r.fits(at, kNvdataVersionOffset + 2))
        return false;
    if (r.le32(at + kNvdataConfigSigOffset) != kNvdataConfigSignature)
        return false;
    version = r.le16(at + kNvdataVersionOffset);
    // The range test comes first because it guards the signature read; its 88 bytes also cover
    // both texts.
    if (!r.fits(at, kNvdataProductOffset + kProductIdSize) ||
        r.le32(at + kNvdataProductSigOffset) != kNvdataProductSignature)
        return true; // the version stands, the texts stay as they were
    vendorId = trimmedText(r, at + kNvdataVendorOffset, kVendorIdSize);
    productId = trimmedText(r, at + kNvdataProductOffset, kProductIdSize);
    return true;
}

} // namespace

std::string firmwareVersion(const unsigned char* data, size_t size) {
    if (data == nullptr || size <= kVersionOffset)
        return std::string();
    ByteReader r(data, size);
    // Cannot wrap, since the size check above left at least one byte; an 80-byte file gives 6.
    const size_t available = size - kVersionOffset;
    return trimmedText(r, kVersionOffset, available < kVersionSize ? available : kVersionSize);
}

bool biosVersion(const unsigned char* data, size_t size, std::string& version) {
    version.clear();
    ByteReader r(data, size);
    const uint64_t marker = r.find(kBiosMarker);
    if (marker == ByteReader::npos)
        return false;
    // The text counts only when a blank ends it before a NUL or the end of the file.
    for (uint64_t pos = marker + kBiosVersionDistance; pos < r.size(); ++pos) {
        if (data[pos] == '\0')
            break;
        if (data[pos] == ' ') {
            // With the marker at 100 the text starts at 112, and a blank at 120 yields the 8
            // characters 112 to 119.
            version = r.bytes(marker + kBiosVersionDistance, pos - marker - kBiosVersionDistance);
            break;
        }
    }
    // True says only that the marker was found; version may still be empty.
    return true;
}

uint16_t readNvdata(const unsigned char* data, size_t size, std::string& vendorId, std::string& productId) {
    ByteReader r(data, size);
    if (!r.fits(0, kFirstExtHeaderOffset + 4) || r.le32(4) != kSignatureWord0 ||
        r.le32(8) != kSignatureWord1 || r.le32(12) != kSignatureWord2)
        return 0;
    uint64_t at = r.le32(kFirstExtHeaderOffset);
    std::set<uint64_t> seen;
    for (int headers = 0; at != 0 && headers < kMaxExtHeaders; ++headers) {
        // In a chain 100, 200, 100 the third insert fails and ends the walk. Distinct offsets are
        // bounded by the header limit instead.
        if (!seen.insert(at).second || !r.fits(at, kHeaderNextOffset + 4))
            return 0; // a chain back to itself, or a header outside the file
        if (r.u8(at + kHeaderTypeOffset) == kNvdataImageType) {
            uint16_t version = 0;
            readNvdataHeader(r, at, version, vendorId, productId);
            // The first NVDATA header decides, and version is still 0 if its configuration
            // signature did not match.
            return version;
        }
        at = r.le32(at + kHeaderNextOffset);
    }
    return 0;
}

uint32_t productDeviceId(const std::string& productId, const char** name) {
    for (const ProductEntry& p : kProducts) {
        if (equalsIgnoringCase(productId, p.productId)) {
            if (name != nullptr)
                *name = p.name;
            return p.deviceId;
        }
    }
    if (name != nullptr)
        *name = "UNSUPPORTED_DEVICE";
    return 0;
}

// 0x810B is carved out of the run 0x8109 to 0x810E: it means a downgrade, while its neighbours
// 0x810A and 0x810C mean an invalid image.
FlashOutcome flashOutcome(uint32_t result) {
    if (result == 0)
        return FlashOutcome::Success;
    if (result == 0x810B || (result >= 0x810F && result <= 0x8110))
        return FlashOutcome::Downgrade;
    if ((result >= 0x800F && result <= 0x8014) || (result >= 0x8109 && result <= 0x810A) ||
        (result >= 0x810C && result <= 0x810E))
        return FlashOutcome::InvalidImage;
    return FlashOutcome::Other;
}

} // namespace sasctrl
