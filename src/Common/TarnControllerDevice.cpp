/*
 * Fills a controller object from the storage library's answers and compares firmware levels. The
 * constructor with a talker runs GetDriverVersion, GetFWVersion and GetPCIInfo in turn; the last
 * two send a zeroed record through controllerCommand and have a parser turn the returned bytes
 * into fields. A failed query sets TARNSTATUS_UNSPECIFIED_ERROR and resets the fields it would
 * have filled, and construction goes on, so callers learn of it from the update status.
 */
#include "Common/TarnControllerDevice.h"

#include "Common/ControllerInfo.h"
#include "Common/DebugLog.h"
#include "Common/DeviceRecords.h"
#include "Common/TarnStoreLibTalker.h"

#include <cstring>
#include <sstream>

TarnControllerDevice::TarnControllerDevice(int ctrlId, int index, TarnStoreLibTalker* talker)
    : TarnDevice(static_cast<U32>(ctrlId), TARN_CONTROLLER_DEVICE_ID, talker), m_CheckSum(0), m_VendorPciId(0),
      m_DevicePciId(0), m_SubDevicePciId(0), m_SubVendorPciId(0), m_FirmwareLevel("Not Defined"), m_Bus(0),
      m_Device(0), m_Function(0)
{
    m_DebugLog->Log() << "TarnControllerDevice: Creating TarnControllerDevice" << std::endl;
    // Virtual dispatch stops at this class while its constructor runs, so this is the base version
    // even for a derived family; an override has to be called from the derived constructor.
    GetDriverVersion();
    GetFWVersion(index);
    if (m_DebugLog->enabled()) {
        m_DebugLog->Log("TarnControllerDevice: FW = " + m_FirmwareLevel + "\n");
        m_DebugLog->Log("TarnControllerDevice: Name = " + m_DeviceName + "\n");
    }
    // A success here does not touch the update status, so an error left by GetFWVersion stays
    // visible.
    GetPCIInfo();
}

TarnControllerDevice::TarnControllerDevice()
    : m_CheckSum(0), m_VendorPciId(0), m_DevicePciId(0), m_SubDevicePciId(0), m_SubVendorPciId(0), m_Bus(0),
      m_Device(0), m_Function(0)
{
}

TarnControllerDevice::~TarnControllerDevice() = default;

bool TarnControllerDevice::isOutOfDate()
{
    // Equal levels give false. "Not Defined", the level after a failed query, sorts above any
    // version that starts with a digit, so such an image does not count as newer.
    return m_ImageVersion.compare(m_FirmwareLevel) > 0;
}

void TarnControllerDevice::setDeviceID(const std::string&) {}

// Controller information (1/0): the installed level is the package version, or when that is
// blank the version of the APP image component.
void TarnControllerDevice::GetFWVersion(int index)
{
    MR_CTRL_INFO info;
    std::memset(&info, 0, sizeof info);
    U32 rc = controllerCommand(SL_GET_CTRL_INFO, &info, sizeof info);
    ControllerIdentity id;
    // A return code of 0 is not enough, the record must parse too. A log line with rc = 0x0
    // therefore means that the parser refused the record.
    if (rc != 0 || !parseControllerInfo(reinterpret_cast<const unsigned char*>(&info), sizeof info, id)) {
        m_DebugLog->Log() << "TarnControllerDevice::GetFWVersion: ProcessLibCommand failed rc = 0x" << std::hex << rc
                          << std::dec << std::endl;
        m_UpdateStatus = TARNSTATUS_UNSPECIFIED_ERROR;
        m_FirmwareLevel = "Not Defined";
        m_VendorPciId = m_DevicePciId = m_SubDevicePciId = m_SubVendorPciId = 0;
        return;
    }
    m_FirmwareLevel = id.firmwareLevel;
    std::ostringstream name;
    name << id.productName << " Controller " << std::dec << index;
    m_DeviceName = name.str();
    m_VendorPciId = id.vendorId;
    m_DevicePciId = id.deviceId;
    m_SubDevicePciId = id.subDeviceId;
    m_SubVendorPciId = id.subVendorId;
}

unsigned TarnControllerDevice::GetDriverVersion()
{
    return 0;
}

U32 TarnControllerDevice::controllerCommand(U8 cmd, void* record, U32 size)
{
    if (m_storeLibTalker == nullptr)
        return SL_ERR_LIBRARY_NOT_LOADED;
    return m_storeLibTalker->doProcessLibCommand(SL_CMD_TYPE_CTRL, cmd, m_CtrlId, 0, record, size, 255);
}

// PCI location (1/11).
void TarnControllerDevice::GetPCIInfo()
{
    MR_DRV_PCI_INFORMATION pci;
    std::memset(&pci, 0, sizeof pci);
    U32 rc = controllerCommand(SL_GET_PCI_INFO, &pci, sizeof pci);
    PciLocation at;
    if (rc != 0 || !readPciLocation(reinterpret_cast<const unsigned char*>(&pci), sizeof pci, at)) {
        m_DebugLog->Log() << "TarnControllerDevice::GetPCIInfo: ProcessLibCommand failed rc = 0x" << std::hex << rc
                          << std::dec << std::endl;
        m_UpdateStatus = TARNSTATUS_UNSPECIFIED_ERROR;
        m_Bus = m_Device = m_Function = 0;
        return;
    }
    m_Bus = at.bus;
    m_Device = at.device;
    m_Function = at.function;
}

U32 TarnControllerDevice::setCheckSum(U8* imageFileBuffer, U32 size)
{
    if (imageFileBuffer == nullptr || size < 4 || size % 4 != 0)
        return 0xFFFFFFFF;
    U32 sum = 0;
    // Adds little-endian 32-bit words modulo 2^32. Building each word from bytes keeps the result
    // independent of host byte order and alignment: the bytes 01 02 00 00 add 0x201.
    for (U32 i = 0; i < size; i += 4)
        sum += static_cast<U32>(imageFileBuffer[i]) | static_cast<U32>(imageFileBuffer[i + 1]) << 8 |
               static_cast<U32>(imageFileBuffer[i + 2]) << 16 | static_cast<U32>(imageFileBuffer[i + 3]) << 24;
    return sum;
}
