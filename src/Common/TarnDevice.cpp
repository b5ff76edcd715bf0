/*
 * Holds what the device families share: the starting state of a device object, the defaults for
 * the system check and the delay, text helpers and the first check of a loaded image. The
 * constructor with IDs also builds the text returned by getstrEnumId; the other leaves that text
 * empty and the talker null. Outcomes are left in m_UpdateStatus, which starts as
 * TARNSTATUS_NOTUPDATED.
 */
#include "Common/TarnDevice.h"

#include <cstdio>
#include <sstream>

#include "Common/DebugLog.h"
#include "base/HexText.h"
#include "Common/ImageFile.h"

TarnDevice::TarnDevice(U32 ctrlId, U16 deviceId, TarnStoreLibTalker* talker)
    : m_DebugLog(DebugLog::getInstance()), m_storeLibTalker(talker), m_ImageFileCount(0),
      m_RebootRequired(false), m_AbortErrorOccured(false), m_CtrlId(ctrlId), m_DeviceId(deviceId),
      m_UpdateStatus(TARNSTATUS_NOTUPDATED), m_ProcessTime(0), m_myDeviceType(0), m_KarstRoolbackSupported(false)
{
    m_DebugLog->Log() << "TarnDevice::TarnDevice: New Device m_CtrlId=" << std::hex << m_CtrlId
                      << " DeviceID=" << m_DeviceId << std::dec << std::endl;
    // The longest text is "CtrlId ffffffff DeviceId ffff", 29 characters and the terminator, so it
    // fits.
    char enumId[48];
    std::snprintf(enumId, sizeof enumId, "CtrlId %x DeviceId %x", static_cast<unsigned>(m_CtrlId),
                  static_cast<unsigned>(m_DeviceId));
    m_strEnumId = enumId;
    m_DebugLog->Log() << "TarnDevice::TarnDevice: m_strEnumId =" << m_strEnumId << std::endl;
}

TarnDevice::TarnDevice()
    : m_DebugLog(DebugLog::getInstance()), m_storeLibTalker(nullptr), m_ImageFileCount(0),
      m_RebootRequired(false), m_AbortErrorOccured(false), m_CtrlId(0), m_DeviceId(0),
      m_UpdateStatus(TARNSTATUS_NOTUPDATED), m_ProcessTime(0), m_myDeviceType(0), m_KarstRoolbackSupported(false)
{
}

TarnDevice::~TarnDevice() = default;

int TarnDevice::checkFamilySystemDep()
{
    m_UpdateStatus = TARNSTATUS_SUCCESS;
    return 0;
}

int TarnDevice::getMultipleDeviceDelay()
{
    return 0;
}

U16 TarnDevice::Hex2Dec(std::string strtohex)
{
    return hexTextToU16(strtohex);
}

std::string TarnDevice::toLowerCase(const std::string& inStr)
{
    m_DebugLog->Log("toLowerCase: begin\n");
    std::string out(inStr);
    // Changes ASCII letters only, whatever the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    m_DebugLog->Log("toLowerCase: begin\n");
    return out;
}

void TarnDevice::trim(std::string& str)
{
    // The cut at the first NUL comes before the blanks are trimmed, since a NUL is not a blank and
    // would protect the spaces before it: " ab ", NUL, "x" becomes "ab".
    const std::string::size_type nul = str.find('\0');
    if (nul != std::string::npos)
        str.erase(nul);
    const std::string::size_type first = str.find_first_not_of(' ');
    if (first == std::string::npos) {
        str.clear();
        return;
    }
    str.erase(str.find_last_not_of(' ') + 1);
    str.erase(0, first);
}

int TarnDevice::checkImageLoaded(ImageFile* image, const char* missingText, const char* emptyText)
{
    // The null test has to come first, as the other two call methods on the image.
    const char* problem = image == nullptr ? missingText
                          : (image->getSize() <= 0 || image->getBuffer() == nullptr) ? emptyText
                                                                                     : nullptr;
    if (problem == nullptr)
        return 0;
    m_DebugLog->Log(problem);
    m_UpdateStatus = TARNSTATUS_IMAGE_NOT_FOUND;
    return TARNSTATUS_IMAGE_NOT_FOUND;
}
