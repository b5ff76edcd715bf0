// SCSI and SATA pass-through replies and sense data over arbitrary bytes: the first byte
// picks the reply (0 an SL_SCSI_PASSTHRU_T block with its sense data, 1 an SL_STP_PASSTHRU_T
// frame with the drive-ID log, 2 a REQUEST SENSE answer).
#include "Common/DeviceRecords.h"
#include "Common/EnclosureFirmware.h"
#include "FuzzAccept.h"
#include "SASHDD/DriveIdentity.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// 0, or byte 0 in the top byte and the key byte, ASC and ASCQ below it.
void checkSenseCode(U32 code, const uint8_t* sense, size_t size) {
    if (size < 18 && code != 0)
        __builtin_trap();
    if (code != 0 && (code >> 24 != sense[0] || (code >> 16 & 0xFF) != sense[2] ||
                      (code >> 8 & 0xFF) != sense[12] || (code & 0xFF) != sense[13] || code == 0x70000000))
        __builtin_trap();
}

void scsiReply(const uint8_t* data, size_t size) {
    PassThroughReply reply;
    const bool ok = readPassThroughReply(data, size, reply);
    if (ok != (size >= SL_SCSI_PASSTHRU_HEAD))
        __builtin_trap();
    if (ok && (reply.scsiStatus != data[offsetof(SL_SCSI_PASSTHRU_T, scsiStatus)] ||
               std::memcmp(reply.sense, data + offsetof(SL_SCSI_PASSTHRU_T, pRequestSenseData),
                           sizeof reply.sense) != 0))
        __builtin_trap();
    const U32 code = senseCodeOf(reply.sense, sizeof reply.sense);
    checkSenseCode(code, reply.sense, sizeof reply.sense);
    seedAccepted(ok && reply.scsiStatus == 2 && code != 0);
}

void sataReply(const uint8_t* data, size_t size) {
    SL_STP_PASSTHRU_T frame;
    std::memset(&frame, 0, sizeof frame);
    std::memcpy(&frame, data, size < sizeof frame ? size : sizeof frame);
    const sashdd::DriveIdLogReply reply = sashdd::readDriveIdLogReply(frame);
    // The ID comes from behind the returned FIS, inside the frame.
    if (reply.id.size() > sashdd::kDriveIdLogSize ||
        (frame.fisResponseLen + sashdd::kDriveIdLogOffset >= sizeof frame.buffer && !reply.id.empty()))
        __builtin_trap();
    seedAccepted(!reply.failed() && !reply.id.empty());
}

void senseAnswer(const uint8_t* data, size_t size) {
    const U32 code = senseCodeOf(data, size);
    checkSenseCode(code, data, size);
    seedAccepted(code != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readByFirstByte(data, size, {scsiReply, sataReply, senseAnswer});
    return 0;
}
