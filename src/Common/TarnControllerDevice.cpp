#include "Common/TarnControllerDevice.h"

#include "Common/DebugLog.h"

// Reading the controller from the storage library comes with the controller families; until
// then a controller built here keeps the "not defined" state of an unreadable one.
TarnControllerDevice::TarnControllerDevice(int ctrlId, int index, TarnStoreLibTalker* talker)
    : TarnDevice(static_cast<U32>(ctrlId), TARN_CONTROLLER_DEVICE_ID, talker), m_CheckSum(0), m_VendorPciId(0),
      m_DevicePciId(0), m_SubDevicePciId(0), m_SubVendorPciId(0), m_FirmwareLevel("Not Defined"), m_Bus(0),
      m_Device(0), m_Function(0)
{
    m_DebugLog->Log() << "TarnControllerDevice: Creating TarnControllerDevice" << std::endl;
    GetDriverVersion();
    GetFWVersion(index);
    m_DebugLog->Log("TarnControllerDevice: FW = " + m_FirmwareLevel + "\n");
    m_DebugLog->Log("TarnControllerDevice: Name = " + m_DeviceName + "\n");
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
    return m_ImageVersion.compare(m_FirmwareLevel) > 0;
}

void TarnControllerDevice::setDeviceID(const std::string&) {}

void TarnControllerDevice::GetFWVersion(int) {}

void TarnControllerDevice::GetDriverVersion() {}

void TarnControllerDevice::GetPCIInfo() {}

U32 TarnControllerDevice::setCheckSum(U8* imageFileBuffer, U32 size)
{
    if (imageFileBuffer == nullptr || size < 4 || size % 4 != 0)
        return 0xFFFFFFFF;
    U32 sum = 0;
    for (U32 i = 0; i < size; i += 4)
        sum += static_cast<U32>(imageFileBuffer[i]) | static_cast<U32>(imageFileBuffer[i + 1]) << 8 |
               static_cast<U32>(imageFileBuffer[i + 2]) << 16 | static_cast<U32>(imageFileBuffer[i + 3]) << 24;
    return sum;
}
