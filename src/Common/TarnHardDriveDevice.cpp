/*
 * Decides whether an image is newer than the drive's installed revision and whether the drive ID
 * is blank, both from strings that must be filled in before the calls.
 */
#include "Common/TarnHardDriveDevice.h"

#include "Common/DebugLog.h"

TarnHardDriveDevice::TarnHardDriveDevice(U32 ctrlId, U16 deviceId, TarnStoreLibTalker* talker)
    : TarnDevice(ctrlId, deviceId, talker), m_StripHeader(false),
      m_OnlineDownloadEnable(false), m_D_Method(0)
{
}

TarnHardDriveDevice::TarnHardDriveDevice()
    : m_StripHeader(false), m_OnlineDownloadEnable(false), m_D_Method(0)
{
}

TarnHardDriveDevice::~TarnHardDriveDevice()
{
}

bool TarnHardDriveDevice::isOutOfDate()
{
    m_DebugLog->Log() << "TarnHardDriveDevice(): Old Version:" << m_FirmwareVersion
                      << ", New Version:" << m_ImageVersion << std::endl;
    const std::string installed = toLowerCase(m_FirmwareVersion);
    const std::string image = toLowerCase(m_ImageVersion);
    m_DebugLog->Log() << "TarnHardDriveDevice(): Old Version:" << installed << ", New Version:" << image
                      << std::endl;
    // Only a strictly greater image counts: installed "AB01" against image "ab02" gives a positive
    // rc and true, while equal revisions give 0 and false.
    const int rc = image.compare(installed);
    if (rc <= 0) {
        m_DebugLog->Log() << "TarnHardDriveDevice(): rc = " << std::dec << rc << "It is NOT out of date\n";
        return false;
    }
    m_DebugLog->Log() << "TarnHardDriveDevice(): rc = " << std::dec << rc << "It is out of date\n";
    return true;
}

bool TarnHardDriveDevice::hasBlankDeviceID() const
{
    // At most eight characters are looked at and a NUL ends the check early, so an empty ID counts
    // as blank.
    for (std::string::size_type i = 0; i < m_IDriveID.size() && i < 8; ++i) {
        if (m_IDriveID[i] == '\0')
            break;
        if (m_IDriveID[i] != ' ')
            return false;
    }
    return true;
}
