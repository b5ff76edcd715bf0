// Finds every supported device once per run and owns the resulting list and devices.
#ifndef TARN_DEVICEENUMERATOR_H
#define TARN_DEVICEENUMERATOR_H

#include "Common/TarnDevice.h"
#include "platform/StoreLib.h"

#include <string>
#include <unordered_set>
#include <vector>

class DebugLog;
class TarnDevice;
class TarnEnclosureDevice;
class TarnStoreLibTalker;

// The code of the first table entry whose text occurs in the model text, or 0.
int enclosureTypeFromModel(const std::string& model);

class DeviceEnumerator {
public:
    explicit DeviceEnumerator(TarnStoreLibTalker* talker);
    virtual ~DeviceEnumerator();

    // The enumerated devices in discovery order; null when a controller's device list could
    // not be read.
    std::vector<TarnDevice*>* populateDeviceVector();
    int getEnumStatus() const { return m_EnumStatus; }

    // False for an enclosure already in the list (same TPI or same non-blank serial number).
    bool isValidDevice(TarnDevice* currDevice);
    int getEnclosureType(U32 ctrlId, U16 deviceId);
    int getDiskType(U32 ctrlId, U16 deviceId);

private:
    DeviceEnumerator(const DeviceEnumerator&) = delete;
    DeviceEnumerator& operator=(const DeviceEnumerator&) = delete;

    bool readDeviceInfo(U32 ctrlId, U16 deviceId, MR_PD_INFO& info);
    // A device behind a controller, made by its family's factory.
    TarnDevice* makeAttached(TarnFamily family, U32 ctrlId, U16 deviceId, int index, int kind, bool hotPlug);
    // The TPI and serial number of a kept enclosure, for isValidDevice.
    void noteListed(TarnDevice* device);
    static bool hasComparableSerial(const TarnEnclosureDevice& enclosure);
    void logTpiComparisons(const TarnEnclosureDevice& enclosure);
    void logSerialComparisons(const TarnEnclosureDevice& enclosure);
    void keepOrDelete(TarnDevice* device);
    bool enumerateAttachedDevices(U32 ctrlId, bool hotPlug, int& backplaneCounter);

    std::vector<TarnDevice*>* m_TarnDeviceVector;
    int m_EnumStatus;
    DebugLog* m_DebugLog;
    TarnStoreLibTalker* m_TarnStoreLibTalker;
    // What the kept enclosures are known by: TPIs other than 0, serial numbers neither
    // empty nor blank.
    std::unordered_set<U64> m_listedTpis;
    std::unordered_set<std::string> m_listedSerials;
};

#endif
