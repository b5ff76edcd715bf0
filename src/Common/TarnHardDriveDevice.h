// Base of the SAS/SATA hard drive family: the drive's installed revision and product ID, what
// the family reads from a drive image header, and the version decision.
#ifndef TARN_TARNHARDDRIVEDEVICE_H
#define TARN_TARNHARDDRIVEDEVICE_H

#include <memory>
#include <vector>

#include "Common/ImageDevice.h"
#include "Common/TarnDevice.h"

class TarnHardDriveDevice : public TarnDevice {
public:
    TarnHardDriveDevice(U32 ctrlId, U16 deviceId, TarnStoreLibTalker* talker);
    TarnHardDriveDevice(); // image loader object
    ~TarnHardDriveDevice() override;

    // Case-insensitive byte-wise comparison of the image version with the installed revision.
    bool isOutOfDate() override;
    bool hasBlankDeviceID() const;

    const std::string& getFirmwareVersion() const { return m_FirmwareVersion; }
    const std::string& getProductID() const { return m_ProductID; }

protected:
    std::string m_FirmwareVersion;
    std::vector<std::unique_ptr<ImageDevice>> m_ImageDeviceTypeVector; // the drives the image is for
    std::string m_ProductID;
    std::string m_minPrevVersion;
    bool m_StripHeader;
    bool m_OnlineDownloadEnable;
    int m_D_Method;
};

#endif
