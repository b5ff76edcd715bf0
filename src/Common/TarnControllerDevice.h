// Common base of the two controller families: reads the controller's information and PCI
// location when built and decides whether an image is newer than the installed firmware.
#ifndef TARN_TARNCONTROLLERDEVICE_H
#define TARN_TARNCONTROLLERDEVICE_H

#include "Common/TarnDevice.h"

class TarnControllerDevice : public TarnDevice {
public:
    TarnControllerDevice(int ctrlId, int index, TarnStoreLibTalker* talker);
    TarnControllerDevice(); // image loader objects
    ~TarnControllerDevice() override;

    // Byte-wise comparison of the image's package version with the installed level.
    bool isOutOfDate() override;
    // Controllers take no device-ID override.
    void setDeviceID(const std::string& deviceID) override;

    void GetFWVersion(int index);
    // Nothing in this base (returns 0); a family with its own driver query returns the
    // storage library's result of that query.
    virtual unsigned GetDriverVersion();
    // Whether the enclosures behind the controller can be hot-plugged; no in this base.
    virtual bool isEnclosureHotPlugable() { return false; }
    void GetPCIInfo();
    U32 setCheckSum(U8* imageFileBuffer, U32 size);

    int getSCSIBus() const { return m_Bus; }
    int getSCSIDevice() const { return m_Device; }
    int getSCSIFunction() const { return m_Function; }
    U32 getVendorPciId() const { return m_VendorPciId; }
    U32 getDevicePciId() const { return m_DevicePciId; }
    U32 getSubDevicePciId() const { return m_SubDevicePciId; }
    U32 getSubVendorPciId() const { return m_SubVendorPciId; }
    const std::string& getFirmwareLevel() const { return m_FirmwareLevel; }

protected:
    // One controller command (1/cmd) with its record; 0x8002 when there is no talker.
    U32 controllerCommand(U8 cmd, void* record, U32 size);

    U32 m_CheckSum;
    U32 m_VendorPciId;
    U32 m_DevicePciId;
    U32 m_SubDevicePciId;
    U32 m_SubVendorPciId;
    std::string m_FirmwareLevel;
    int m_Bus;
    int m_Device;
    int m_Function;
};

#endif
