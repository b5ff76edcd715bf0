/*
 * Turns raw storage library records into plain values, taking field positions from the library's
 * own structures and reading through a ByteReader over the caller's bytes. The controller and
 * physical device lists are cut to what is there, while the logical device list, device
 * information, PCI location and pass-through head are refused when short. No state is kept between
 * calls.
 */
#include "Common/DeviceRecords.h"

#include "base/ByteReader.h"

#include <cstring>

namespace {

// Product identification within the inquiry data; the model text may run on past its 16
// bytes into the revision and vendor-specific bytes, but never past the inquiry data.
constexpr size_t kInquiryProductOffset = 16;
constexpr size_t kDiagnosticHeaderSize = 4;

} // namespace

std::vector<U32> readControllerList(const unsigned char* data, size_t size) {
    ByteReader r(data, size);
    std::vector<U32> ids;
    const U16 count = r.le16(offsetof(SL_CTRL_LIST_T, count));
    for (U32 i = 0; i < count && i < static_cast<U32>(SL_MAX_CONTROLLERS); ++i) {
        const size_t at = offsetof(SL_CTRL_LIST_T, ctrlId) + i * sizeof(U32);
        // Later entries lie further on, so once one does not fit, none after it can.
        if (!r.fits(at, sizeof(U32)))
            break;
        ids.push_back(r.le32(at));
    }
    return ids;
}

PdList readPdList(const unsigned char* data, size_t size) {
    ByteReader r(data, size);
    PdList list;
    // Kept unclipped for the caller's log; loops should go by entries, which may be fewer.
    list.count = r.le32(offsetof(MR_PD_LIST, count));
    for (U32 n = 0; n < list.count && n < static_cast<U32>(MR_MAX_PD); ++n) {
        const size_t at = offsetof(MR_PD_LIST, addr) + n * sizeof(MR_PD_ADDRESS);
        if (!r.fits(at, sizeof(MR_PD_ADDRESS)))
            break;
        PdListEntry entry;
        entry.deviceId = r.le16(at + offsetof(MR_PD_ADDRESS, deviceId));
        entry.scsiDevType = r.u8(at + offsetof(MR_PD_ADDRESS, scsiDevType));
        list.entries.push_back(entry);
    }
    return list;
}

bool readLdList(const unsigned char* data, size_t size, std::vector<LdListEntry>& entries) {
    // Cleared before the checks, so a refused record leaves no entries from an earlier call.
    entries.clear();
    ByteReader r(data, size);
    if (!r.fits(0, sizeof(MR_LD_LIST)))
        return false;
    const U32 count = r.le32(offsetof(MR_LD_LIST, ldCount));
    // With the full record present and the count within its array, the loop below needs no check
    // per entry.
    if (count > static_cast<U32>(MR_MAX_LD))
        return false;
    for (U32 n = 0; n < count; ++n) {
        const size_t at = offsetof(MR_LD_LIST, ldList) + n * sizeof(MR_LD_LIST_ENTRY);
        LdListEntry entry;
        entry.targetId = r.u8(at + offsetof(MR_LD_LIST_ENTRY, targetId));
        entry.state = r.u8(at + offsetof(MR_LD_LIST_ENTRY, state));
        entries.push_back(entry);
    }
    return !r.overflow();
}

bool readPdInfo(const unsigned char* data, size_t size, PdInfo& out) {
    ByteReader r(data, size);
    if (!r.fits(0, sizeof(MR_PD_INFO)))
        return false;
    constexpr size_t inquiry = offsetof(MR_PD_INFO, inquiryData);
    constexpr size_t inquirySize = sizeof(MR_PD_INFO::inquiryData);
    out.model = r.text(inquiry + kInquiryProductOffset, inquirySize - kInquiryProductOffset);
    // The interface type is the high nibble: a byte of 0x21 gives 2, which is SAS.
    out.interfaceType = r.u8(offsetof(MR_PD_INFO, interfaceType)) >> 4;
    return !r.overflow();
}

bool readPciLocation(const unsigned char* data, size_t size, PciLocation& out) {
    ByteReader r(data, size);
    if (!r.fits(0, sizeof(MR_DRV_PCI_INFORMATION)))
        return false;
    out.bus = static_cast<int>(r.le32(offsetof(MR_DRV_PCI_INFORMATION, busNumber)));
    out.device = r.u8(offsetof(MR_DRV_PCI_INFORMATION, deviceNumber));
    out.function = r.u8(offsetof(MR_DRV_PCI_INFORMATION, functionNumber));
    return !r.overflow();
}

std::string readDriverVersion(const unsigned char* data, size_t size) {
    ByteReader r(data, size);
    constexpr size_t at = offsetof(MR_DRV_DRIVER_VERSION, driverVersion);
    const size_t end = size < sizeof(MR_DRV_DRIVER_VERSION) ? size : sizeof(MR_DRV_DRIVER_VERSION);
    // Without this check, end - at would wrap round to a huge length for a short record.
    if (end <= at)
        return std::string();
    return r.text(at, end - at);
}

bool readPassThroughReply(const unsigned char* block, size_t size, PassThroughReply& out) {
    ByteReader r(block, size);
    if (!r.fits(0, SL_SCSI_PASSTHRU_HEAD))
        return false;
    out.scsiStatus = r.u8(offsetof(SL_SCSI_PASSTHRU_T, scsiStatus));
    // Copies straight from the block, so it relies on the size check above and on the head
    // covering these 32 bytes. The field is read as bytes in place, not followed as a pointer.
    std::memcpy(out.sense, block + offsetof(SL_SCSI_PASSTHRU_T, pRequestSenseData), sizeof out.sense);
    out.dataSize = r.le32(offsetof(SL_SCSI_PASSTHRU_T, dataSize));
    return !r.overflow();
}

U32 diagnosticPageSize(const unsigned char* header, size_t size) {
    ByteReader r(header, size);
    if (!r.fits(0, kDiagnosticHeaderSize))
        return 0;
    // The big-endian length in bytes 2 and 3 leaves out the header: 01 00 means 256 bytes, so the
    // whole page is 260.
    return static_cast<U32>(r.be16(2)) + kDiagnosticHeaderSize;
}
