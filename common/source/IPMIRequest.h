// Framing and judging of the management controller's OEM IPMI requests.
#ifndef TARN_IPMIREQUEST_H
#define TARN_IPMIREQUEST_H

#include "KalDefs.h"
#include "base/ByteReader.h"
#include "platform/Ipmi.h"

// Shared request records: IPMIReqBuf for every sub-command, PollReqBuf for status polls.
// Callers clear all 72 bytes before building a request.
extern IPMICmdIoctlReq IPMIReqBuf;
extern IPMICmdIoctlReq PollReqBuf;

// The data area of a record as the driver library handed it back: the management
// controller's bytes, read only through a bounded reader.
inline ByteReader replyBytes(const IPMICmdIoctlReq& rec) {
    return ByteReader(rec.data, sizeof rec.data);
}

// Frames rec (bytes 0-2, request type, address, lengths), hands it to the driver library and
// judges the reply: 1 driver failure, 2 still running, otherwise the status byte's result.
int OEMIPMIRequest(eOEMIPMIRequestType command, unsigned char subCommand, IPMICmdIoctlReq* rec,
                   unsigned short reqLength, unsigned short rspLength);

// The result of a driver status value: 1 failure, 2 busy, 0 look at the status byte.
int judgeDriverStatus(int32_t status);

class secureKarst;

// DELETEDYNPART of the dynamic slots `bits` in the object's session; true on success.
bool sendDeleteDynPart(secureKarst& k, unsigned short bits);

// Fills IPMIReqBuf bytes 3-10 of ATTACHPART and DETACHPART: the handle and both bitmaps.
void buildAttachRequest(unsigned short handle, unsigned short staticBits, unsigned short dynamicBits);

#endif
