#include "Common/TarnEnclosureDevice.h"

#include "Common/DebugLog.h"

TarnEnclosureDevice::TarnEnclosureDevice(U32 ctrlId, U16 deviceID, int maxdeviceSims, TarnStoreLibTalker* talker)
    : TarnDevice(ctrlId, deviceID, talker), m_UpdateStatus_Sim(), m_numberOfSims(maxdeviceSims),
      m_SerialNumbersize(0), m_TPI(0)
{
}

TarnEnclosureDevice::TarnEnclosureDevice() : m_UpdateStatus_Sim(), m_numberOfSims(0), m_SerialNumbersize(0), m_TPI(0)
{
}

TarnEnclosureDevice::~TarnEnclosureDevice() = default;

int TarnEnclosureDevice::moduleSlots() const
{
    if (m_numberOfSims < 0)
        return 0;
    return m_numberOfSims < TARN_MAX_SIMS ? m_numberOfSims : TARN_MAX_SIMS;
}

bool TarnEnclosureDevice::isOutOfDate()
{
    m_DebugLog->Log("TarnWrapper: starting isOutOfDate\n");
    const std::string image = toLowerCase(m_ImageVersion);
    for (int i = 0; i < moduleSlots(); ++i) {
        if (m_UpdateStatus_Sim[i] == TARNSTATUS_NOTPRESENT)
            continue;
        const std::string module = toLowerCase(m_Fw_Sim_Initial[i]);
        m_DebugLog->Log("TarnEnclosureDevice::isOutOfDate m_ImageVersion=" + image + "\n");
        m_DebugLog->Log("TarnEnclosureDevice::isOutOfDate m_Fw_Sim_Initial_lower=" + module + "\n");
        if (image.compare(module) > 0) {
            m_DebugLog->Log("TarnWrapper: isOutOfDate True\n");
            return true;
        }
    }
    m_DebugLog->Log("TarnWrapper: isOutOfDate FALSE\n");
    return false;
}

void TarnEnclosureDevice::setDeviceID(const std::string&) {}

bool TarnEnclosureDevice::hasBlankSerialNumber() const
{
    for (char c : m_SerialNumber) {
        if (c == '\0')
            break;
        if (c != ' ')
            return false;
    }
    return true;
}
