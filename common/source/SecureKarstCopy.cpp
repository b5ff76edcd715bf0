// The secure copy command: the management controller takes the drop box's update.xml,
// checks it against the hash the host sends, and carries it out.
#include "IPMIRequest.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <cstring>

namespace {

// bytes 3-4: the session handle, exactly as the controller handed it out
void putSessionHandle(sessionHandle handle) {
    IPMIReqBuf.data[3] = static_cast<unsigned char>(handle & 0xff);
    IPMIReqBuf.data[4] = static_cast<unsigned char>(handle >> 8);
}

} // namespace

bool secureKarst::SecureKarstCopy(sessionHandle handle, std::string hash) {
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    putSessionHandle(handle);
    IPMIReqBuf.data[5] = 0x00;
    IPMIReqBuf.data[6] = static_cast<unsigned char>(karstPartInfo[dynPartSlot].slotBit >> 8);
    IPMIReqBuf.data[7] = static_cast<unsigned char>(karstPartInfo[dynPartSlot].slotBit & 0xff);
    IPMIRequest(SECKARSTUP, &IPMIReqBuf, LEN_UPDATEHASHHDR.req, LEN_UPDATEHASHHDR.rsp);

    static const struct {
        size_t from, count;
        const char* label;
    } parts[] = {{0, 10, "Part 1 Hash: "},
                 {10, 10, "Part 2 Hash: "},
                 {20, 10, "Part 3 Hash: "},
                 {30, 2, "Part 4 Hash: "}};
    unsigned char rc = 1;
    for (const auto& part : parts) {
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        putSessionHandle(handle);
        IPMIReqBuf.data[5] = 0x01;
        std::string line = std::string("Secure Karst Copy") + part.label;
        for (size_t i = 0; i < part.count && part.from + i < hash.size(); ++i) {
            IPMIReqBuf.data[6 + i] = static_cast<unsigned char>(hash[part.from + i]);
            line += hash[part.from + i];
            line += ' ';
        }
        KAL_LOG(line);
        rc = IPMIRequest(SECKARSTUP, &IPMIReqBuf, LEN_SECKARSTUP_HASHDATA.req, LEN_SECKARSTUP_HASHDATA.rsp);
    }
    return rc == 0;
}
