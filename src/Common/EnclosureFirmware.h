// The byte-level side of the enclosure firmware download: the image header and its CRC, the
// page 4 parameter lists sent to backplanes and enclosures, the backplane status page and
// the sense code of a REQUEST SENSE answer. Functions over bytes only; the device class
// (TarnEnclosureDevice) does the I/O.
#ifndef TARN_ENCLOSUREFIRMWARE_H
#define TARN_ENCLOSUREFIRMWARE_H

#include "platform/StoreLib.h"

#include <cstddef>
#include <string>
#include <vector>

// Result codes of the download protocol (0 is success; sense codes and SCSI statuses are
// passed on as they are).
enum : U32 {
    ENCLOSURE_RC_CRC = 0x1000001,           // payload CRC differs from the header
    ENCLOSURE_RC_FILE_SIZE = 0x1000002,     // file size is not 28 + firmware_length
    ENCLOSURE_RC_BP_VERSION = 0x1000004,    // backplane runs another version than the file
    ENCLOSURE_RC_AC_VERSION = 0x1000008,    // media bay runs another version than the file
    ENCLOSURE_RC_BOTH_VERSIONS = 0x100000C, // both of the above
    ENCLOSURE_RC_ENC_SIZE = 0x2000002,      // file size wrong (enclosure download)
    ENCLOSURE_RC_BP_SIZE = 0x2000003,       // file size wrong (backplane download)
    ENCLOSURE_RC_ENTER = 0x3000011,         // entering transfer mode failed
    ENCLOSURE_RC_LEAVE = 0x3000012,         // leaving transfer mode failed
    ENCLOSURE_RC_ALCOVE_PRESENT = 0xFFFFFFFF,
};

// The 28-byte header in front of every enclosure and backplane image (big-endian).
constexpr size_t ENCLOSURE_HEADER_SIZE = 28;
constexpr size_t ENCLOSURE_REVISION_OFFSET = 12;
constexpr size_t ENCLOSURE_REVISION_SIZE = 4;

struct EnclosureFileHeader {
    std::string revision; // firmware_revision as it stands (NUL bytes kept)
    U32 length = 0;       // firmware_length of the payload
    U32 checksum = 0;     // CRC-32 (BZIP2) of the payload
    U32 startAddr = 0;    // first 64-byte block of a backplane download
};

// False when the data is shorter than the header.
bool readEnclosureHeader(const unsigned char* data, size_t size, EnclosureFileHeader& header);
// True when the file is exactly the header plus firmware_length bytes.
bool enclosureFileSizeMatches(const unsigned char* data, size_t size);
// 0, ENCLOSURE_RC_FILE_SIZE or ENCLOSURE_RC_CRC.
U32 checkEnclosureFile(const unsigned char* data, size_t size);
// The image version: firmware_revision cut at its first NUL and trimmed; empty when the
// file is too short to carry one.
std::string enclosureImageVersion(const unsigned char* data, size_t size);

// CRC-32, polynomial 0x04C11DB7, most significant bit first, no reflection. Starts from
// 0xFFFFFFFF when init is set, else from previous; the result is complemented when last is set.
U32 crc32Bzip2(const unsigned char* data, size_t size, U32 previous, bool init, bool last);

// A backplane or media bay version as the inventory shows it: the major byte in lower-case
// hexadecimal without leading zeros, a point, the minor byte as two lower-case hex digits.
std::string backplaneVersionText(U8 major, U8 minor);

// What page 4 of a backplane says about its two firmware parts (bytes 4-6 and 7-9).
struct BackplaneStatus {
    bool valid = false;             // page code 4 and long enough for the backplane's bytes 4-6
    bool backplaneFirmware = false; // some of bytes 4-6 non-zero
    bool alcovePresent = false;     // the page holds bytes 7-9 and some of them are non-zero
    std::string backplaneVersion;
    std::string alcoveVersion;
};
BackplaneStatus parseBackplaneStatus(const unsigned char* page, size_t size);

// The sense code of an 18-byte fixed-format REQUEST SENSE answer: byte 0 << 24 | byte 2 << 16
// | ASC << 8 | ASCQ, with 0x70000000 (current error, no sense) given as 0.
U32 senseCodeOf(const unsigned char* sense, size_t size);

// One SEND DIAGNOSTIC page 4 parameter list: the bytes to transfer and the parameter list
// length of the CDB (which for backplane chunks is two more than transferred).
struct DiagnosticPage {
    std::vector<unsigned char> bytes;
    U16 listLength = 0;
};
// Enclosure chunk: type, offset of the chunk in the file, the bytes; padded to a multiple of 4.
DiagnosticPage enclosureChunkPage(U8 type, U32 offset, const unsigned char* chunk, size_t n);
// Backplane chunk: type, low 16 bits of the block number, the bytes.
DiagnosticPage backplaneChunkPage(U8 type, U32 block, const unsigned char* chunk, size_t n);
DiagnosticPage enterTransferModePage(U8 moduleCode);
DiagnosticPage leaveTransferModePage(U8 moduleCode);
DiagnosticPage resetPage();

constexpr size_t ENCLOSURE_CHUNK_SIZE = 256;
constexpr size_t BACKPLANE_CHUNK_SIZE = 64;

#endif
