// The family-wide check before any drive is flashed: a drive taken away for its microcode
// update must not be the one that a degraded, offline or rebuilding logical drive depends
// on, so no drive is touched while any logical drive on any controller of either library is
// at risk or its state cannot be read; and old VMware ESX kernels do not survive the update.
#include "SASHDD/SASHardDriveTarnDevice.h"

#include "Common/DebugLog.h"
#include "Common/DeviceRecords.h"
#include "Common/TarnStoreLibTalker.h"
#include "SASHDD/KernelRelease.h"

#include <cstring>

namespace {

constexpr U8 kLdStateOffline = 0;
constexpr U8 kLdStateDegraded = 2;
constexpr U32 kLibraryTypes = 2;
constexpr unsigned kLibraryTypeShift = 24;

} // namespace

int SASHardDriveTarnDevice::checkFamilySystemDep() {
    m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: Begin\n");
    for (U32 libType = 0; libType < kLibraryTypes; ++libType) {
        SL_CTRL_LIST_T list;
        std::memset(&list, 0, sizeof list);
        const U32 rc = m_TarnStoreLibTalker == nullptr
                           ? static_cast<U32>(SL_ERR_LIBRARY_NOT_LOADED)
                           : m_TarnStoreLibTalker->doProcessLibCommand(SL_CMD_TYPE_SYSTEM, SL_GET_CTRL_LIST,
                                                                       libType << kLibraryTypeShift, 0, &list,
                                                                       sizeof list, 255);
        if (rc == SL_ERR_NO_CTRL) {
            m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: No devices of this lib\n");
            continue;
        }
        if (rc != 0) {
            m_DebugLog->Log() << "SASHardDriveTarnDevice::checkFamilySystemDep: SL_GET_CTRL_LIST failed\n"
                              << "  library type " << libType << ", result 0x" << std::hex << rc << std::dec
                              << std::endl;
            m_UpdateStatus = TARNSTATUS_LD_STATUS_FAILED;
            return TARNSTATUS_LD_STATUS_FAILED;
        }
        const int count = list.count < SL_MAX_CONTROLLERS ? list.count : SL_MAX_CONTROLLERS;
        for (int i = 0; i < count; ++i) {
            // IR controllers are named with the library bit, like every other IR command.
            const U32 ctrlId = libType == 0 ? list.ctrlId[i] : (list.ctrlId[i] | SL_IR_CTRL_BIT);
            const int status = checkLogicalDrives(ctrlId);
            if (status != 0)
                return status;
        }
    }
    const int status = checkKernel();
    if (status != 0)
        return status;
    m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: End\n");
    m_UpdateStatus = TARNSTATUS_SUCCESS;
    return 0;
}

// 0 when every logical drive of the controller may stay as it is during a drive update.
int SASHardDriveTarnDevice::checkLogicalDrives(U32 ctrlId) {
    MR_LD_LIST ldList;
    std::memset(&ldList, 0, sizeof ldList);
    const U32 rc = m_TarnStoreLibTalker->doProcessLibCommand(SL_CMD_TYPE_CTRL, SL_GET_LD_LIST, ctrlId, 0,
                                                             &ldList, sizeof ldList, 255);
    if (rc == SL_ERR_NO_LD) {
        m_DebugLog->Log(
            "SASHardDriveTarnDevice::checkFamilySystemDep: Controller does not support logical disks\n");
        return 0;
    }
    if (rc != 0) {
        m_DebugLog->Log() << "SASHardDriveTarnDevice::checkFamilySystemDep: SL_GET_LD_LIST failed\n"
                          << "  controller 0x" << std::hex << ctrlId << ", result 0x" << rc << std::dec
                          << std::endl;
        m_UpdateStatus = TARNSTATUS_LD_STATUS_FAILED;
        return TARNSTATUS_LD_STATUS_FAILED;
    }
    // A count beyond the record's entries is a list that cannot be read whole.
    std::vector<LdListEntry> lds;
    if (!readLdList(reinterpret_cast<const unsigned char*>(&ldList), sizeof ldList, lds)) {
        m_DebugLog->Log() << "SASHardDriveTarnDevice::checkFamilySystemDep: SL_GET_LD_LIST failed\n"
                          << "  ldCount " << std::dec << ldList.ldCount << ", at most " << MR_MAX_LD
                          << std::endl;
        m_UpdateStatus = TARNSTATUS_LD_STATUS_FAILED;
        return TARNSTATUS_LD_STATUS_FAILED;
    }
    for (U32 jj = 0; jj < lds.size(); ++jj) {
        const LdListEntry& ld = lds[jj];
        m_DebugLog->Log() << "SASHardDriveTarnDevice::checkFamilySystemDep: LD:" << std::dec << jj
                          << " targetId:" << static_cast<unsigned>(ld.targetId) << std::endl;
        if (ld.state == kLdStateDegraded) {
            m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: ld_list.ldList[jj].state = "
                            "MR_LD_STATE_DEGRADED\n");
            m_AbortErrorOccured = true;
            m_UpdateStatus = TARNSTATUS_LD_DEGRADED;
            return TARNSTATUS_LD_DEGRADED;
        }
        if (ld.state == kLdStateOffline) {
            m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: ld_list.ldList[jj].state = "
                            "MR_LD_STATE_OFFLINE\n");
            m_AbortErrorOccured = true;
            m_UpdateStatus = TARNSTATUS_LD_FAILED;
            return TARNSTATUS_LD_FAILED;
        }
        const int status = checkLogicalDrive(ctrlId, ld.targetId);
        if (status != 0)
            return status;
    }
    return 0;
}

// A logical drive in any other state still counts while it is being reconstructed.
int SASHardDriveTarnDevice::checkLogicalDrive(U32 ctrlId, U8 targetId) {
    SL_LD_REF ref;
    std::memset(&ref, 0, sizeof ref);
    ref.targetId = targetId;
    MR_LD_INFO info;
    std::memset(&info, 0, sizeof info);
    const U32 rc = m_TarnStoreLibTalker->ProcessLibCommand(SL_CMD_TYPE_LD, SL_GET_LD_INFO, ctrlId, &ref,
                                                           &info, sizeof info, 0);
    if (rc != 0) {
        m_DebugLog->Log() << "SASHardDriveTarnDevice::checkFamilySystemDep: SL_GET_LD_INFO failed\n"
                          << "  controller 0x" << std::hex << ctrlId << ", target " << std::dec
                          << static_cast<unsigned>(targetId) << ", result 0x" << std::hex << rc << std::dec
                          << std::endl;
        m_UpdateStatus = TARNSTATUS_LD_STATUS_FAILED;
        return TARNSTATUS_LD_STATUS_FAILED;
    }
    if (info.reconstructActive != 0) {
        m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: ld_info.reconstructActive\n");
        m_AbortErrorOccured = true;
        m_UpdateStatus = TARNSTATUS_LD_RECONFIGURING;
        return TARNSTATUS_LD_RECONFIGURING;
    }
    return 0;
}

// The release comes from uname(2): no shell and no file in the working folder, which others
// may be able to write.
int SASHardDriveTarnDevice::checkKernel() {
    std::string release;
    if (!sashdd::readKernelRelease(release)) {
        m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: kernel release could not be read\n");
        m_UpdateStatus = TARNSTATUS_KERNEL_UNREADABLE;
        return TARNSTATUS_KERNEL_UNREADABLE;
    }
    m_DebugLog->Log() << "SASHardDriveTarnDevice::checkFamilySystemDep: kernel release " << release
                      << std::endl;
    if (!sashdd::isVmwareRelease(release))
        return 0;
    m_DebugLog->Log(
        "SASHardDriveTarnDevice::checkFamilySystemDep: Running on VMware, check kernel version\n");
    if (sashdd::isVmwareKernelTooOld(release)) {
        m_DebugLog->Log("SASHardDriveTarnDevice::checkFamilySystemDep: VMware version too low, abort\n");
        m_AbortErrorOccured = true;
        m_UpdateStatus = TARNSTATUS_VMWARE_TOO_OLD;
        return TARNSTATUS_VMWARE_TOO_OLD;
    }
    return 0;
}
