// The abstract device of the update package: one object per controller, drive, backplane or
// enclosure found by the enumeration, plus one per run that the update action uses as the
// family's image loader.
#ifndef TARN_TARNDEVICE_H
#define TARN_TARNDEVICE_H

#include <map>
#include <string>

#include "Common/TarnStatus.h"
#include "platform/StoreLib.h"

class DebugLog;
class ImageFile;
class ImageFiles;
class TarnStoreLibTalker;

// Family codes, also returned by the image file set's family detection.
enum TarnFamily {
    SAS_FAMILY = -1,
    VIREO_FAMILY = -2,
    BP_FAMILY = -3,
    QUOKKA_FAMILY = -4,
    SASHDD_FAMILY = -5,
};

// Device ID of a controller, which has no storage library device of its own.
constexpr U16 TARN_CONTROLLER_DEVICE_ID = 0xFFFE;

class TarnDevice {
public:
    TarnDevice(U32 ctrlId, U16 deviceId, TarnStoreLibTalker* talker);
    TarnDevice(); // image loader objects
    virtual ~TarnDevice();

    // True when the device may be processed; otherwise the reason is in the update status
    // (TARNSTATUS_NOTPRESENT makes the update skip the device without a record).
    virtual bool depCheck() = 0;
    // Flashes the device; afterwards the update status is 0 exactly on success.
    virtual int updateDevice(ImageFiles* imageFiles) = 0;
    // Sets the image version from the images; 0 or 15 means go on.
    virtual int populateFileVersion(ImageFiles* imageFiles) = 0;
    // True when the image is newer than the installed firmware.
    virtual bool isOutOfDate() = 0;
    // On the image loader object: loads the family's image files; 0 or a status code.
    virtual int getFWImageFiles(ImageFiles* imageFiles) = 0;
    // System-wide precondition of the family; by default none: status 0, result 0.
    virtual int checkFamilySystemDep();
    // Receives the command line's device-ID override (possibly empty).
    virtual void setDeviceID(const std::string& deviceID) = 0;
    // Seconds to wait before updating this device after another one; by default none.
    virtual int getMultipleDeviceDelay();

    bool getRebootRequired() const { return m_RebootRequired; }
    const std::string& getDeviceName() const { return m_DeviceName; }
    U32 getCtrlId() const { return m_CtrlId; }
    U16 getDeviceId() const { return m_DeviceId; }
    unsigned int getUpdateStatus() const { return m_UpdateStatus; }
    const std::string& getImageVersion() const { return m_ImageVersion; }
    U8 getProcessTime() const { return m_ProcessTime; }
    const std::string& getIDriveID() const { return m_IDriveID; }
    const std::string& getstrEnumId() const { return m_strEnumId; }
    bool isAbortError() const { return m_AbortErrorOccured; }
    bool KarstRoolbackSupported() const { return m_KarstRoolbackSupported; }
    // The firmware versions the device reported when its family read them back after the
    // flash, by part (an enclosure's module name; "" for a device of one part). A part that
    // was asked and reported none has an empty text. Empty where the family reads nothing
    // back (the new firmware runs only after a restart) or nothing was flashed.
    const std::map<std::string, std::string>& getReadBackVersions() const { return m_ReadBackVersions; }

    bool isFamilyDeviceType(int targetDeviceFamily) const { return targetDeviceFamily == m_myDeviceType; }
    // Not updated because the run stopped before it (an abort error, a signal).
    virtual void setAbortedState() { m_UpdateStatus = TARNSTATUS_ABORTED; }
    // Check runs: records that the device would be flashed; by default its update status.
    virtual void setWouldUpdateState() { m_UpdateStatus = TARNSTATUS_WOULD_UPDATE; }

    // Text helpers shared by the families.
    U16 Hex2Dec(std::string strtohex);
    std::string toLowerCase(const std::string& inStr);
    void trim(std::string& str);

protected:
    // The first checks of an image a family reads: present (else `missingText` is logged) and
    // not empty (else `emptyText`). 0, or 9, which is also left in the update status.
    int checkImageLoaded(ImageFile* image, const char* missingText,
                         const char* emptyText = "ImageFilesObject is empty!\n");

    DebugLog* m_DebugLog;
    TarnStoreLibTalker* m_storeLibTalker; // borrowed
    int m_ImageFileCount;
    bool m_RebootRequired;
    bool m_AbortErrorOccured;
    std::string m_DeviceName;
    U32 m_CtrlId;
    U16 m_DeviceId;
    unsigned int m_UpdateStatus;
    std::string m_ImageVersion;
    U8 m_ProcessTime;
    std::string m_IDriveID;
    std::string m_strEnumId;
    int m_myDeviceType;
    bool m_KarstRoolbackSupported;
    std::map<std::string, std::string> m_ReadBackVersions;
};

#endif
