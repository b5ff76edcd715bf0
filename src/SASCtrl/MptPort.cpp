// The adapter reset through the Linux Fusion-MPT control driver: the IOC ("port") whose PCI
// location is the controller's is found among the driver's IOCs and sent the diagnostic
// reset. The storage library has no reset of its own.
#include "SASCtrl/SASControllerTarnDevice.h"

#include "Common/DebugLog.h"
#include "Common/DeviceRecords.h"
#include "Common/MptControlDriver.h"
#include "base/RunProgram.h"
#include "platform/MptCtl.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char kControlFile[] = "/dev/mptctl";

// The driver's location word: bits 0-4 device, 5-7 function, 8-31 bus.
PciLocation decodeLocation(uint32_t word) {
    return {static_cast<int>(word >> 8), static_cast<int>(word & 0x1F), static_cast<int>((word >> 5) & 0x7)};
}

bool procEntryExists(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

template <typename Record> bool request(int fd, unsigned long code, Record& record, int ioc) {
    std::memset(&record, 0, sizeof record);
    record.hdr.iocnum = static_cast<uint32_t>(ioc);
    return ioctl(fd, code, &record) == 0;
}

} // namespace

MPT_PORT::~MPT_PORT() {
    if (fileHandle >= 0)
        close(fileHandle);
}

// The node may be missing until the driver is loaded, or on hosts without udev until it
// has been made by hand.
int SASControllerTarnDevice::openControlFile() {
    int fd = open(kControlFile, O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    loadMptControlDriver();
    fd = open(kControlFile, O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    m_DebugLog->Log("SASControllerTarnDevice::findports: Couldn't open //dev//mptctl O_RDWR!\n");
    runProgram("/bin/mknod", {"mknod", kControlFile, "c", std::to_string(MPTCTL_MAJOR), std::to_string(MPTCTL_MINOR)});
    fd = open(kControlFile, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        m_DebugLog->Log("SASControllerTarnDevice::findports: Couldn't open //dev//mptctl O_RDWR!\n");
    return fd;
}

std::unique_ptr<MPT_PORT> SASControllerTarnDevice::findPort() {
    const int fd = openControlFile();
    if (fd < 0)
        return nullptr;
    for (int ioc = 0; ioc < MPT_MAX_IOC; ++ioc) {
        char procPath[sizeof(MPT_PORT::portName)];
        std::snprintf(procPath, sizeof procPath, "/proc/mpt/ioc%d", ioc);
        if (!procEntryExists(procPath)) {
            m_DebugLog->Log() << "SASControllerTarnDevice::findports: could not open Port " << ioc
                              << std::endl;
            continue;
        }
        m_DebugLog->Log() << "SASControllerTarnDevice::findports: opened Port " << ioc << std::endl;

        mpt_ioctl_eventquery query;
        if (!request(fd, MPT_IOC_EVENTQUERY, query, ioc))
            continue; // the IOC does not answer the driver

        mpt_ioctl_iocinfo info;
        if (!request(fd, MPT_IOC_IOCINFO, info, ioc)) {
            m_DebugLog->Log("SASControllerTarnDevice::findports: status failed\n");
            // Older drivers answer only the short record, which has no PCI location: such an
            // IOC cannot be identified and is never taken for this controller.
            mpt_ioctl_iocinfo_rev1 shortInfo;
            request(fd, MPT_IOC_IOCINFO_REV1, shortInfo, ioc);
            continue;
        }
        const PciLocation at = decodeLocation(info.pciInfo.location);
        m_DebugLog->Log() << "SASControllerTarnDevice::findports: bus=" << at.bus << " device=" << at.device
                          << " function=" << at.function << std::endl;
        if (at.bus == m_Bus && at.device == m_Device && at.function == m_Function) {
            auto port = std::make_unique<MPT_PORT>();
            port->portNumber = ioc;
            std::memcpy(port->portName, procPath, sizeof port->portName);
            port->fileHandle = fd;
            return port;
        }
    }
    close(fd);
    return nullptr;
}

bool SASControllerTarnDevice::ResetController() {
    std::unique_ptr<MPT_PORT> port = findPort();
    if (!port)
        return false;
    mpt_ioctl_diag_reset reset;
    const bool accepted = request(port->fileHandle, MPT_IOC_DIAG_RESET, reset, port->portNumber);
    if (accepted)
        m_DebugLog->Log("SASControllerTarnDevice::ResetController: Reset successful\n");
    else
        m_DebugLog->Log("SASControllerTarnDevice::ResetController: Reset NOT successful\n");
    return accepted; // releasing the port closes the control file
}
