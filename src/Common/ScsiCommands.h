// CDBs of every SCSI command the program sends through the talker's pass-through, each built
// in one place with its allocation or parameter list length. Multi-byte CDB fields are
// big-endian.
#ifndef TARN_SCSICOMMANDS_H
#define TARN_SCSICOMMANDS_H

#include "platform/StoreLib.h"

namespace scsi {

constexpr U8 TEST_UNIT_READY = 0x00;
constexpr U8 REQUEST_SENSE = 0x03;
constexpr U8 INQUIRY = 0x12;
constexpr U8 RECEIVE_DIAGNOSTIC_RESULTS = 0x1C;
constexpr U8 SEND_DIAGNOSTIC = 0x1D;
constexpr U8 WRITE_BUFFER = 0x3B;
constexpr U8 SIX_BYTE_CDB_LENGTH = 6;
constexpr U8 INQUIRY_CDB_LENGTH = SIX_BYTE_CDB_LENGTH;
constexpr U8 WRITE_BUFFER_CDB_LENGTH = 10;
using SixByteCdb = U8[SIX_BYTE_CDB_LENGTH];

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

// TEST UNIT READY.
inline void testUnitReadyCdb(SixByteCdb& cdb) {
    cdb[0] = TEST_UNIT_READY;
    cdb[1] = cdb[2] = cdb[3] = cdb[4] = cdb[5] = 0x00;
}

// REQUEST SENSE, fixed-format sense data of up to allocationLength bytes.
inline void requestSenseCdb(SixByteCdb& cdb, U8 allocationLength) {
    cdb[0] = REQUEST_SENSE;
    cdb[1] = cdb[2] = cdb[3] = 0x00;
    cdb[4] = allocationLength;
    cdb[5] = 0x00;
}

// RECEIVE DIAGNOSTIC RESULTS with PCV set: the page `pageCode`, up to allocationLength bytes.
inline void receiveDiagnosticCdb(SixByteCdb& cdb, U8 pageCode, U16 allocationLength) {
    cdb[0] = RECEIVE_DIAGNOSTIC_RESULTS;
    cdb[1] = 0x01;
    cdb[2] = pageCode;
    cdb[3] = static_cast<U8>(allocationLength >> 8);
    cdb[4] = static_cast<U8>(allocationLength & 0xFF);
    cdb[5] = 0x00;
}

// SEND DIAGNOSTIC with PF set; the parameter list length may differ from the transfer.
inline void sendDiagnosticCdb(SixByteCdb& cdb, U16 parameterListLength) {
    cdb[0] = SEND_DIAGNOSTIC;
    cdb[1] = 0x10;
    cdb[2] = 0x00;
    cdb[3] = static_cast<U8>(parameterListLength >> 8);
    cdb[4] = static_cast<U8>(parameterListLength & 0xFF);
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
