// Finds every supported device once per run and owns the resulting list and devices.
#ifndef TARN_DEVICEENUMERATOR_H
#define TARN_DEVICEENUMERATOR_H

#include "Common/DeviceRecords.h"
#include "Common/TarnDevice.h"
#include "platform/StoreLib.h"

#include <memory>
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

    // Numbers given to backplanes (across controllers) and enclosures (per controller).
    struct AttachedCounters {
        int& backplanes;
        int enclosures;
    };

    bool readDeviceInfo(U32 ctrlId, U16 deviceId, MR_PD_INFO& info);
    // The TPI and serial number of a kept enclosure, for isValidDevice.
    void noteListed(TarnDevice* device);
    static bool hasComparableSerial(const TarnEnclosureDevice& enclosure);
    void logTpiComparisons(const TarnEnclosureDevice& enclosure);
    void logSerialComparisons(const TarnEnclosureDevice& enclosure);
    // Keeps a device the enumeration may report (supported, not seen before), else drops it.
    void keepOrDelete(std::unique_ptr<TarnDevice> device);
    // The steps of populateDeviceVector.
    std::vector<U32> listControllers(U32 variantCtrlId);
    bool enumerateControllers(const std::vector<U32>& listed, bool ir, TarnFamily family, int& backplaneCounter);
    bool enumerateAttachedDevices(U32 ctrlId, bool hotPlug, int& backplaneCounter);
    bool readAttachedList(U32 ctrlId, PdList& list);
    void addAttachedDevice(U32 ctrlId, U16 deviceId, U8 scsiDevType, bool hotPlug, AttachedCounters& counters);
    void addDisk(U32 ctrlId, U16 deviceId);
    void addEnclosure(U32 ctrlId, U16 deviceId, bool hotPlug, AttachedCounters& counters);
    // A device behind a controller, made by its family's factory.
    std::unique_ptr<TarnDevice> makeAttached(TarnFamily family, U32 ctrlId, U16 deviceId, int index, int kind,
                                             bool hotPlug);

    std::vector<std::unique_ptr<TarnDevice>> m_devices; // owned, in discovery order
    std::vector<TarnDevice*> m_TarnDeviceVector;         // the same devices, as the enumeration lists them
    int m_EnumStatus;
    DebugLog* m_DebugLog;
    TarnStoreLibTalker* m_TarnStoreLibTalker;
    // What the kept enclosures are known by: TPIs other than 0, serial numbers neither
    // empty nor blank.
    std::unordered_set<U64> m_listedTpis;
    std::unordered_set<std::string> m_listedSerials;
};

#endif
