// What the storage library's device records say, read as functions over bytes: the
// controller list, the physical and logical device lists, the device information with its
// inquiry data, the PCI location, the driver version, the head of a SCSI pass-through reply
// and the header of a diagnostic page. The callers fetch the records; nothing here talks
// to the library.
#ifndef TARN_DEVICERECORDS_H
#define TARN_DEVICERECORDS_H

#include "platform/StoreLib.h"

#include <cstddef>
#include <string>
#include <vector>

// SL_CTRL_LIST_T: the listed controller IDs, the count clipped to the 16 entries the record
// holds and to the entries the bytes hold.
std::vector<U32> readControllerList(const unsigned char* data, size_t size);

// MR_PD_LIST: the count as the library wrote it, and the entries it names, clipped to the
// 256 the record holds and to the entries the bytes hold.
struct PdListEntry {
    U16 deviceId = 0;
    U8 scsiDevType = 0;
};
struct PdList {
    U32 count = 0;
    std::vector<PdListEntry> entries;
};
PdList readPdList(const unsigned char* data, size_t size);

// MR_LD_LIST: false when the record is short or its count exceeds the 64 entries it holds
// (a list that cannot be read whole).
struct LdListEntry {
    U8 targetId = 0;
    U8 state = 0;
};
bool readLdList(const unsigned char* data, size_t size, std::vector<LdListEntry>& entries);

// MR_PD_INFO: the model text (the inquiry data's product identification up to its first NUL,
// running on into the bytes behind it but never past the inquiry data) and the interface
// nibble (2 SAS, 3 SATA). False when the record is short.
struct PdInfo {
    std::string model;
    int interfaceType = 0;
};
bool readPdInfo(const unsigned char* data, size_t size, PdInfo& out);

// MR_DRV_PCI_INFORMATION; false when the record is short.
struct PciLocation {
    int bus = 0;
    int device = 0;
    int function = 0;
};
bool readPciLocation(const unsigned char* data, size_t size, PciLocation& out);

// MR_DRV_DRIVER_VERSION: the text may fill its field and ends at a NUL or at the end of the
// record; empty when the record is too short to carry one.
std::string readDriverVersion(const unsigned char* data, size_t size);

// The head of a SCSI pass-through block as the library hands it back; false when the block is
// shorter than the head.
struct PassThroughReply {
    U8 scsiStatus = 0;
    U8 sense[32] = {};
    U32 dataSize = 0;
};
bool readPassThroughReply(const unsigned char* block, size_t size, PassThroughReply& out);

// RECEIVE DIAGNOSTIC RESULTS: the size of the whole page its 4-byte header announces (page
// length + 4, 4 to 0x10003); 0 when the header is short.
U32 diagnosticPageSize(const unsigned char* header, size_t size);

#endif
