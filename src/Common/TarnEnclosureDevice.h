// Base of the enclosure-services families (backplanes and external enclosures): several
// firmware-bearing modules per device, each with its own version and update result, and the
// serial number and TPI that identify the device across controller paths.
#ifndef TARN_TARNENCLOSUREDEVICE_H
#define TARN_TARNENCLOSUREDEVICE_H

#include "Common/TarnDevice.h"

constexpr int TARN_MAX_SIMS = 10;

class TarnEnclosureDevice : public TarnDevice {
public:
    TarnEnclosureDevice(U32 ctrlId, U16 deviceID, int maxdeviceSims, TarnStoreLibTalker* talker);
    TarnEnclosureDevice(); // image loader objects
    ~TarnEnclosureDevice() override;

    // Out of date when some present module runs firmware older than the image.
    bool isOutOfDate() override;
    // Enclosures take no device-ID override.
    void setDeviceID(const std::string& deviceID) override;
    bool hasBlankSerialNumber() const;

    // Module count clipped to the arrays, for every per-module loop.
    int moduleSlots() const;

    const std::string& getstrIDriveId() const { return m_strIDriveId; }
    // The index accessors do not check the index; callers stay below moduleSlots().
    const std::string& getFw_Sim_Initial(int index) const { return m_Fw_Sim_Initial[index]; }
    unsigned int getUpdateStatus_Sim(int index) const { return m_UpdateStatus_Sim[index]; }
    const std::string& getSIM_Names(int index) const { return m_SIM_Names[index]; }
    int getnumberOfSims() const { return m_numberOfSims; }
    const std::string& getSerialNumber() const { return m_SerialNumber; }
    int getSerialNumberSize() const { return m_SerialNumbersize; }
    U64 getTPI() const { return m_TPI; }

protected:
    std::string m_strIDriveId;
    std::string m_Fw_Sim_Initial[TARN_MAX_SIMS];
    unsigned int m_UpdateStatus_Sim[TARN_MAX_SIMS];
    std::string m_SIM_Names[TARN_MAX_SIMS];
    int m_numberOfSims;
    std::string m_SerialNumber;
    int m_SerialNumbersize;
    U64 m_TPI;
};

#endif
