/*
 * Carries out one exchange with the management controller and turns its outcome into a single
 * number, 0 for success. OEMIPMIRequest frames the record, lets the driver write the reply over
 * it, and judges the driver status before the controller's status byte. The session's own requests
 * go through secureKarst::IPMIRequest, which also picks up a new handle and polls a pending
 * command. Because request and reply share global records, a caller must read its reply before the
 * next request is built.
 */
#include "IPMIRequest.h"

#include "LxJoltUtil.h"
#include "SecureKarst.h"

#include <cstdio>
#include <cstring>

IPMICmdIoctlReq IPMIReqBuf;
IPMICmdIoctlReq PollReqBuf;

// Status 13 gives 1, 14 gives 2, and 16 is in neither list and gives 0.
int judgeDriverStatus(int32_t status) {
    // 0, 16, 20 and any value outside -1..22: the exchange completed, read the status byte.
    static const int32_t busy[] = {3, 6, 8, 10, 14, 17, 21, 22};
    static const int32_t failed[] = {-1, 1, 2, 4, 5, 7, 9, 11, 12, 13, 15, 18, 19};
    for (int32_t s : busy)
        if (s == status)
            return 2;
    for (int32_t s : failed)
        if (s == status)
            return 1;
    return 0;
}

namespace {

// What the management controller's status byte means: the result and the log line.
struct StatusReply {
    unsigned char status;
    int result;
    const char* log;
};
// Each result equals its status byte. Keep it so: after polling, IPMIRequest returns the raw byte
// in place of a result from this table.
const StatusReply kStatusReplies[] = {
    {KARST_SUCCESS, 0, "OSTLER returned SUCCESS\n"},
    {KARST_FAILURE, 1, "OSTLER returned FAILURE\n"},
    {KARST_PENDING, 2, "OSTLER returned PENDING\n"},
    {KARST_INVALID, 3, "OSTLER returned INVALID\n"},
    {KARST_OVERFLOW, 4, "OSTLER returned OVERFLOW\n"},
    {KARST_DISABLED, 5, "OSTLER returned KARST_DISABLED\n"},
    {KARST_BMAP_IMAGE_INVALID, 6, "OSTLER returned KARST_BMAP_IMAGE_INVALID\n"},
    {KARST_SESSION_IN_PROGRESS, 7, "OSTLER returned KARST_SESSION_IN_PROGRESS\n"},
    {KARST_PARTITIONS_ATTACHED, 8, "OSTLER returned KARST_PARTITIONS_ATTACHED\n"},
};

// Overwrites bytes 0 to 2 only; the payload from byte 3 on must already be in place.
void frameRequest(eOEMIPMIRequestType command, unsigned char subCommand, IPMICmdIoctlReq* rec,
                  unsigned short reqLength, unsigned short rspLength) {
    rec->data[0] = KARST_NETFUN_LUN;
    rec->data[1] = command;
    rec->data[2] = subCommand;
    rec->reqType = KARST_REQTYPE;
    rec->rsSA = KARST_BMC_ADD;
    rec->rsLUN = 0;
    rec->reqLength = reqLength;
    rec->rspLength = rspLength;
}

// The result of the status byte of a completed exchange.
int judgeStatusByte(eOEMIPMIRequestType command, unsigned char subCommand, IPMICmdIoctlReq* rec) {
    const unsigned char statusByte = replyBytes(*rec).u8(2);
    for (const StatusReply& reply : kStatusReplies) {
        if (reply.status == statusByte) {
            KAL_LOG(reply.log);
            return reply.result;
        }
    }
    if (statusByte == KARST_INPROCESS) {
        KAL_LOG("OSTLER is processing\n");
        // IPMIRequest starts polling only when byte 2 reads KARST_PENDING, so the raw 0xFF is
        // replaced.
        rec->data[2] = KARST_PENDING;
        cm_sleep(2);
        return 2;
    }
    char text[64];
    std::snprintf(text, sizeof text, "OSTLER returned unknown status 0x%02x", statusByte);
    KAL_LOG(text);
    // The long-running sub-commands report progress with values of their own.
    if (command == KARST_IPMI_OEM_CMD && (subCommand == CREATEDYNPART || subCommand == SECKARSTUP)) {
        rec->data[2] = KARST_PENDING;
        return 2;
    }
    return 1;
}

} // namespace

int OEMIPMIRequest(eOEMIPMIRequestType command, unsigned char subCommand, IPMICmdIoctlReq* rec,
                   unsigned short reqLength, unsigned short rspLength) {
    frameRequest(command, subCommand, rec, reqLength, rspLength);
    // The same record is request and reply. A driver function that is not set is treated like a
    // failed call.
    if (!pfnCommand || pfnCommand(rec, rec) == 0) {
        KAL_LOG("JOLTIPMCommand ERROR\n");
        return 1;
    }
    int driver = judgeDriverStatus(rec->status);
    // The status byte means something only once the exchange has completed, so a driver error or
    // busy state ends the judging here.
    if (driver != 0) {
        KAL_LOG("JOLTIPMCommand driver status " + std::to_string(rec->status));
        return driver;
    }
    return judgeStatusByte(command, subCommand, rec);
}

unsigned char secureKarst::IPMIRequest(unsigned char subCommand, void* rec, unsigned short reqLength,
                                       unsigned short rspLength) {
    IPMICmdIoctlReq* req = static_cast<IPMICmdIoctlReq*>(rec);
    int rc = OEMIPMIRequest(KARST_IPMI_OEM_CMD, subCommand, req, reqLength, rspLength);

    ByteReader reply = replyBytes(*req);
    // Bytes 3 and 4 hold the handle, low byte first: 0x34 0x12 gives 0x1234. Zero leaves the
    // current handle alone. This applies to every sub-command sent through here.
    if (rc == 0 && reply.le16(3) != 0) {
        m_sessionHandle = static_cast<sessionHandle>(reply.le16(3));
        KAL_LOG("New Karst Handle = " + std::to_string(m_sessionHandle));
    }

    if (rc != 0 && reply.u8(2) == KARST_PENDING) {
        // Polling writes the final status into byte 2 of the shared record.
        if (PollKarstCmdComplete(KAL_MAXPOLLCNT, subCommand))
            rc = replyBytes(IPMIReqBuf).u8(2);
    }

    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x", subCommand);
    line += hex;
    line += " IPMIReq[";
    // Logs the expected reply length, but never more than the record holds.
    unsigned shown = rspLength < reply.size() ? rspLength : static_cast<unsigned>(reply.size());
    for (unsigned i = 0; i < shown; i++) {
        std::snprintf(hex, sizeof hex, " 0x%02x", reply.u8(i));
        line += hex;
    }
    line += "]";
    KAL_LOG(line);
    return static_cast<unsigned char>(rc);
}
