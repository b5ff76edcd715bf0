// Records of the Linux Fusion-MPT control driver ("/dev/mptctl").
//
// Every request record starts with the driver's common header, whose first word is the IOC
// number. The product and the simulated host include this header; it is the contract
// between the two sides. Records are in host order.
#ifndef TARN_PLATFORM_MPTCTL_H
#define TARN_PLATFORM_MPTCTL_H

#include <cstddef>
#include <cstdint>

struct mpt_ioctl_header {
    uint32_t iocnum;     // IOC number, 0 to 31
    uint32_t port;       // 0
    int32_t maxDataSize; // 0
};
static_assert(sizeof(mpt_ioctl_header) == 12);

struct mpt_ioctl_eventquery {
    mpt_ioctl_header hdr;
    uint16_t eventEntries;
    uint16_t reserved;
    uint32_t eventTypes;
};
static_assert(sizeof(mpt_ioctl_eventquery) == 20);

// IOC information without the PCI location (older drivers).
struct mpt_ioctl_iocinfo_rev1 {
    mpt_ioctl_header hdr;
    int32_t adapterType;
    int32_t port;
    int32_t pciId;
    int32_t hwRev;
    int32_t subSystemDevice;
    int32_t subSystemVendor;
    int32_t numDevices;
    int32_t FWVersion;
    int32_t BIOSVersion;
    char driverVersion[32];
    char busChangeEvent;
    char hostId;
    char rsvd[2];
};
static_assert(sizeof(mpt_ioctl_iocinfo_rev1) == 84);

// PCI location word: bits 0-4 device, 5-7 function, 8-31 bus.
struct mpt_ioctl_pci_info {
    uint32_t location;
    uint32_t segmentID;
};

struct mpt_ioctl_iocinfo {
    mpt_ioctl_header hdr;
    int32_t adapterType;
    int32_t port;
    int32_t pciId;
    int32_t hwRev;
    int32_t subSystemDevice;
    int32_t subSystemVendor;
    int32_t numDevices;
    int32_t FWVersion;
    int32_t BIOSVersion;
    char driverVersion[32];
    char busChangeEvent;
    char hostId;
    char rsvd[2];
    mpt_ioctl_pci_info pciInfo;
};
static_assert(offsetof(mpt_ioctl_iocinfo, pciInfo) == 84);
static_assert(sizeof(mpt_ioctl_iocinfo) == 92);

struct mpt_ioctl_diag_reset {
    mpt_ioctl_header hdr;
};
static_assert(sizeof(mpt_ioctl_diag_reset) == 12);

// Read-write requests of type 'm'.
constexpr unsigned long MPT_IOC_EVENTQUERY = 0xC0146D15;   // number 21, 20 bytes
constexpr unsigned long MPT_IOC_IOCINFO = 0xC05C6D11;      // number 17, 92 bytes
constexpr unsigned long MPT_IOC_IOCINFO_REV1 = 0xC0546D11; // number 17, 84 bytes
constexpr unsigned long MPT_IOC_DIAG_RESET = 0xC00C6D18;   // number 24, 12 bytes

constexpr unsigned long mptIoctlCode(unsigned nr, unsigned size) {
    return (3ul << 30) | (unsigned long)(size) << 16 | ('m' << 8) | nr;
}
static_assert(mptIoctlCode(21, sizeof(mpt_ioctl_eventquery)) == MPT_IOC_EVENTQUERY);
static_assert(mptIoctlCode(17, sizeof(mpt_ioctl_iocinfo)) == MPT_IOC_IOCINFO);
static_assert(mptIoctlCode(17, sizeof(mpt_ioctl_iocinfo_rev1)) == MPT_IOC_IOCINFO_REV1);
static_assert(mptIoctlCode(24, sizeof(mpt_ioctl_diag_reset)) == MPT_IOC_DIAG_RESET);

constexpr int MPT_MAX_IOC = 32;
constexpr unsigned MPTCTL_MAJOR = 10, MPTCTL_MINOR = 220;

#endif
