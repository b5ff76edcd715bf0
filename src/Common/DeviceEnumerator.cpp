#include "Common/DeviceEnumerator.h"

#include "Common/DebugLog.h"
#include "Common/TarnDevice.h"

DeviceEnumerator::DeviceEnumerator(TarnStoreLibTalker* talker)
    : m_TarnDeviceVector(nullptr), m_EnumStatus(1), m_DebugLog(DebugLog::getInstance()), m_TarnStoreLibTalker(talker)
{
}

DeviceEnumerator::~DeviceEnumerator()
{
    m_DebugLog->Log("Started ~DeviceEnumerator\n");
    if (m_TarnDeviceVector != nullptr) {
        for (TarnDevice* device : *m_TarnDeviceVector)
            delete device;
        delete m_TarnDeviceVector;
    }
    m_DebugLog->Log("Finished ~DeviceEnumerator\n");
}

// No device family is known yet: the enumeration succeeds with an empty list.
std::vector<TarnDevice*>* DeviceEnumerator::populateDeviceVector()
{
    m_TarnDeviceVector = new std::vector<TarnDevice*>();
    m_DebugLog->Log("DeviceEnum::populateDeviceVector2: Begin\n");
    m_EnumStatus = 0;
    return m_TarnDeviceVector;
}
