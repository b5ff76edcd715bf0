// The request record of the management controller's IPMI driver library.
//
// One 72-byte record serves as request and response: the library writes its results into
// the record it was given. Both the product and the simulated management controller include
// this header. Fields are in host order (little-endian); the data area holds IPMI bytes.
#ifndef TARN_PLATFORM_IPMI_H
#define TARN_PLATFORM_IPMI_H

#include <cstddef>
#include <cstdint>

struct IPMICmdIoctlReq {
    uint8_t reserved[12];
    int32_t status;      // written by the driver library
    uint32_t reqType;    // always 11
    uint8_t rsSA;        // responder slave address, 0x20
    uint8_t rsLUN;       // always 0
    uint8_t padding[2];
    uint32_t reqLength;  // request bytes in data
    uint32_t rspLength;  // response bytes expected in data
    uint8_t data[40];
};
static_assert(offsetof(IPMICmdIoctlReq, status) == 12);
static_assert(offsetof(IPMICmdIoctlReq, reqType) == 16);
static_assert(offsetof(IPMICmdIoctlReq, rsSA) == 20);
static_assert(offsetof(IPMICmdIoctlReq, rsLUN) == 21);
static_assert(offsetof(IPMICmdIoctlReq, reqLength) == 24);
static_assert(offsetof(IPMICmdIoctlReq, rspLength) == 28);
static_assert(offsetof(IPMICmdIoctlReq, data) == 32);
static_assert(sizeof(IPMICmdIoctlReq) == 72);

// Non-zero when the exchange took place; the outcome is in status and data.
typedef unsigned short (*JOLTIPMCommandFn)(IPMICmdIoctlReq* request, IPMICmdIoctlReq* response);

#endif
