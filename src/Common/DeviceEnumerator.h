// Finds every supported device once per run and owns the resulting list and devices.
#ifndef TARN_DEVICEENUMERATOR_H
#define TARN_DEVICEENUMERATOR_H

#include <vector>

class DebugLog;
class TarnDevice;
class TarnStoreLibTalker;

class DeviceEnumerator {
public:
    explicit DeviceEnumerator(TarnStoreLibTalker* talker);
    virtual ~DeviceEnumerator();

    // The enumerated devices in discovery order; null when a controller's device list could
    // not be read.
    std::vector<TarnDevice*>* populateDeviceVector();
    int getEnumStatus() const { return m_EnumStatus; }

private:
    std::vector<TarnDevice*>* m_TarnDeviceVector;
    int m_EnumStatus;
    DebugLog* m_DebugLog;
    TarnStoreLibTalker* m_TarnStoreLibTalker;
};

#endif
