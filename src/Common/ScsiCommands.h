// CDBs of the SCSI commands the families send through the talker's pass-through, each built
// in one place. Multi-byte CDB fields are big-endian.
#ifndef TARN_SCSICOMMANDS_H
#define TARN_SCSICOMMANDS_H

#include "platform/StoreLib.h"

namespace scsi {

constexpr U8 INQUIRY = 0x12;
constexpr U8 WRITE_BUFFER = 0x3B;
constexpr U8 INQUIRY_CDB_LENGTH = 6;
constexpr U8 WRITE_BUFFER_CDB_LENGTH = 10;

// WRITE BUFFER mode: download microcode and save it.
constexpr U8 WRITE_BUFFER_MODE_DOWNLOAD_SAVE = 0x05;
// Largest offset and length the 24-bit WRITE BUFFER fields carry.
constexpr U32 WRITE_BUFFER_MAX_FIELD = 0xFFFFFF;

// INQUIRY: standard data (evpd false, page 0) or a vital product data page.
inline void inquiryCdb(U8 (&cdb)[INQUIRY_CDB_LENGTH], bool evpd, U8 page, U16 allocationLength) {
    cdb[0] = INQUIRY;
    cdb[1] = evpd ? 0x01 : 0x00;
    cdb[2] = page;
    cdb[3] = static_cast<U8>(allocationLength >> 8);
    cdb[4] = static_cast<U8>(allocationLength & 0xFF);
    cdb[5] = 0x00;
}

// WRITE BUFFER; offset and length are cut to their 24 bits, so callers check them first.
inline void writeBufferCdb(U8 (&cdb)[WRITE_BUFFER_CDB_LENGTH], U8 mode, U8 bufferId, U32 offset, U32 length) {
    cdb[0] = WRITE_BUFFER;
    cdb[1] = mode;
    cdb[2] = bufferId;
    cdb[3] = static_cast<U8>(offset >> 16);
    cdb[4] = static_cast<U8>(offset >> 8);
    cdb[5] = static_cast<U8>(offset);
    cdb[6] = static_cast<U8>(length >> 16);
    cdb[7] = static_cast<U8>(length >> 8);
    cdb[8] = static_cast<U8>(length);
    cdb[9] = 0x00;
}

} // namespace scsi

#endif
