/*
 * Waits for an embedded store subcommand by sleeping, sending a freshly built status request and
 * judging the reply, until a final status, a failed request or the poll limit ends the loop.
 */
#include "IPMIRequest.h"
#include "SecureKarst.h"

#include "base/Progress.h"

#include <cstring>

bool secureKarst::PollKarstCmdComplete(int maxPolls, unsigned char subCommand) {
    if (!IsSessionActive())
        return false;
    // Complete only when the last status reply was received and reported 0; a failed poll
    // ends the loop without completion.
    bool complete = false;
    for (int poll = 0; poll < maxPolls; poll++) {
        cm_sleep(1);
        // The reply arrives in the request's own buffer, so the request is rebuilt for each poll.
        std::memset(&PollReqBuf, 0, sizeof PollReqBuf);
        putHandle(PollReqBuf.data);
        PollReqBuf.data[5] = subCommand;
        int rc = OEMIPMIRequest(KARST_IPMI_OEM_CMD, GETKARSTSTATUS, &PollReqBuf, LEN_GETKARSTSTATUS.req,
                                LEN_GETKARSTSTATUS.rsp);
        Progress::poll("Embedded store: waiting for the command to complete", static_cast<unsigned>(poll + 1),
                       static_cast<unsigned>(maxPolls));
        if (rc == 1) {
            KAL_LOG("GetKARSTStatus Command returned: FAILURE.  Breaking out of Poll Loop");
            complete = false;
            break;
        }
        if (rc == 0) {
            const unsigned char status = replyBytes(PollReqBuf).u8(5);
            KAL_LOG("SubCmdStatus: " + std::to_string(status));
            IPMIReqBuf.data[2] = status;
            complete = (status == 0);
            // A pending status keeps the loop going; 0 ends it as success, another value as
            // failure.
            if (status != KARST_PENDING)
                break;
        } else {
            // Return codes other than 0 and 1 use up a poll and are retried.
            complete = false;
        }
    }
    Progress::done();
    return complete;
}
