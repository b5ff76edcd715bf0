// Replies of the management controller as its driver library hands them back: the driver
// status and the data area, judged as every KAL request judges them.
#include "FuzzAccept.h"
#include "IPMIRequest.h"
#include "KalDefs.h"
#include "LxJoltUtil.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
const uint8_t* g_reply;
size_t g_size;

// Stands in for the driver library's entry point: the reply is the fuzzer's bytes, the
// first one saying whether an exchange took place at all.
unsigned short reply(IPMICmdIoctlReq*, IPMICmdIoctlReq* rsp)
{
    if (g_size == 0 || (g_reply[0] & 1) == 0)
        return 0;
    const size_t n = g_size - 1 < sizeof *rsp ? g_size - 1 : sizeof *rsp;
    std::memcpy(reinterpret_cast<unsigned char*>(rsp), g_reply + 1, n);
    return 1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // "Processing" makes the transport sleep two seconds before it polls: not what a fuzzer
    // can afford, and a path the KAL's unit tests cover.
    if (size > 1 + offsetof(IPMICmdIoctlReq, data) + 2 &&
        data[1 + offsetof(IPMICmdIoctlReq, data) + 2] == KARST_INPROCESS)
        return 0;
    g_reply = data;
    g_size = size;
    pfnCommand = reply;
    IPMICmdIoctlReq rec;
    std::memset(&rec, 0, sizeof rec);
    const unsigned char sub = size > 0 ? static_cast<unsigned char>(data[0] >> 1) % 11 : 0;
    const int rc = OEMIPMIRequest(KARST_IPMI_OEM_CMD, sub, &rec, 4, 6);
    // A result is one of the transport's classes, 0 (success) to 8.
    if (rc < 0 || rc > 8)
        __builtin_trap();
    seedAccepted(rc == 0);
    return 0;
}
