// The Linux Fusion-MPT control driver's view of an adapter, through which the SAS controller
// family resets it (MptPort.cpp).
#ifndef TARN_SASCTRL_MPTPORT_H
#define TARN_SASCTRL_MPTPORT_H

// One IOC of the MPT control driver, found by findPort. It owns the open control file and
// closes it when released, so no path can leave it open.
struct MPT_PORT {
    MPT_PORT() = default;
    ~MPT_PORT();
    MPT_PORT(const MPT_PORT&) = delete;
    MPT_PORT& operator=(const MPT_PORT&) = delete;

    int portNumber = 0;       // the driver's IOC number, 0 to 31
    char portName[16] = {};   // "/proc/mpt/iocN"
    char driverName[32] = {}; // left empty
    int fileHandle = -1;      // "/dev/mptctl", open read-write
    int ioctlValue = 0;       // left zero
};

#endif
