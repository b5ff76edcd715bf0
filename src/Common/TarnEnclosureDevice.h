// Base of the enclosure-services families (backplanes and external enclosures): several
// firmware-bearing modules per device, each with its own version and update result, and the
// serial number and TPI that identify the device across controller paths.
#ifndef TARN_TARNENCLOSUREDEVICE_H
#define TARN_TARNENCLOSUREDEVICE_H

#include "Common/TarnDevice.h"

#include <string>

class ImageFile;
struct DiagnosticPage;

constexpr int TARN_MAX_SIMS = 10;

// Enclosure kinds told apart by the model text of the device information.
enum TarnEnclosureType {
    ENCLOSURE_TYPE_UNKNOWN = -1, // the device information could not be read
    ENCLOSURE_TYPE_NONE = 0,
    ENCLOSURE_TYPE_QX2000 = 80,
    ENCLOSURE_TYPE_SAS_BACKPLANE = 81,
    ENCLOSURE_TYPE_QX2100 = 82,
    ENCLOSURE_TYPE_QX2020 = 83,
};

// Download sets of downLoadFirmwareFile: which procedure and type byte a module takes.
enum : U32 {
    ENCLOSURE_SET_FIRST_EMM = 0,  // enclosure download, type 1 (also any value not listed)
    ENCLOSURE_SET_SECOND_EMM = 1, // enclosure download, type 0x32
    ENCLOSURE_SET_ALCOVE = 5,     // backplane download of the media bay, type 4
    ENCLOSURE_SET_BACKPLANE = 6,  // backplane download, type 1, then the version check
};

class TarnEnclosureDevice : public TarnDevice {
public:
    TarnEnclosureDevice(U32 ctrlId, U16 deviceID, int maxdeviceSims, TarnStoreLibTalker* talker);
    TarnEnclosureDevice(); // image loader objects
    ~TarnEnclosureDevice() override;

    // Out of date when some present module runs firmware older than the image.
    // Check runs: every present module would take the image, as an update flashes them all.
    void setWouldUpdateState() override;
    // Every present module reports the abort too.
    void setAbortedState() override;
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

    // The firmware download over SCSI diagnostic page 4. Every operation returns 0 on
    // success, else a result code of EnclosureFirmware.h, a sense code or a SCSI status.

    // Checks the whole file, then downloads it the way downLoadSet selects.
    U32 downLoadFirmwareFile(U32 channelID, U16 deviceID, ImageFile* firmwareData, U32 downLoadSet);
    // 0x1000002 when the size is not 28 + firmware_length, 0x1000001 on a CRC mismatch.
    U32 verifyCRC(const unsigned char* firmwareData, U32 bufferSize);
    U32 crc32(const unsigned char* dataBuffer, U32 byte_cnt, U32 oldchksum, U8 init, U8 last);
    // Enclosure download: the whole file in 256-byte chunks at their file offsets.
    U32 downLoadFirmware(U32 channelID, U16 deviceID, const unsigned char* firmwareData, U32 bufferSize,
                         U8 fwType);
    // Backplane download: transfer mode, the payload in 64-byte blocks, transfer mode left.
    U32 downLoadBPFirmware(U32 channelID, U16 deviceID, const unsigned char* firmwareData, U32 bufferSize,
                           U8 fwType);
    // After a backplane download: both the backplane and a present media bay must run the
    // file's revision.
    U32 validateBpAcVersion(const unsigned char* firmwareData, U32 bufferSize, U32 channelID, U16 deviceID);
    // Reads the backplane status page (with re-reads while the backplane shows no firmware).
    // 0xFFFFFFFF when a media bay is present, 0 when not, else the failing command's result;
    // the versions are left empty when the page could not be read.
    U32 alcovePresent(U32 channelID, U16 deviceID, std::string& bpVersion, std::string& acVersion);
    // Resets the enclosure; option 1 also waits until it answers TEST UNIT READY again.
    U32 sendQuokkaScsiReset(U32 channelID, U16 deviceID, U32 option);
    U32 enterFirmwareTranferMode(U32 ctrlId, U16 deviceId, U8 moduleCode);
    U32 exitFirmwareTranferMode(U32 ctrlId, U16 deviceId, U8 moduleCode);
    U32 doTestUnitReady(U32 ctrlId, U16 deviceId);
    // The sense code of a REQUEST SENSE (0 for no sense), or the pass-through result when
    // the device returned no sense data.
    U32 doRequestSense(U32 ctrlId, U16 deviceId);
    // REQUEST SENSE until it reports nothing, 1 s apart, at most 61 times; the last code.
    U32 clearPendingUnitAttention(U32 ctrlId, U16 deviceId);
    // Sleeps at least delayInMsec milliseconds; `why` names the wait for the progress
    // lines of a terminal (Common/Progress.h).
    void delay(unsigned long delayInMsec, const std::string& why = std::string());
    // The process's processor time in milliseconds.
    U32 timeInMsec();

protected:
    // Shared by the families once they have read the installed versions: a module whose
    // version is empty, "NONE" or "0.00" is absent (7), any other starts at 15.
    void setModulePresence(bool logScan);
    // Sets every present module's status.
    void markPresentSims(unsigned int status);
    // The image version from an enclosure image: 9 when there is no image or it is empty,
    // 2 when it is shorter than its header, else 0 with m_ImageVersion set. The version is
    // logged between logPrefix and logSuffix.
    int takeImageVersion(ImageFile* image, const char* logPrefix, const char* logSuffix);

    std::string m_strIDriveId;
    std::string m_Fw_Sim_Initial[TARN_MAX_SIMS];
    unsigned int m_UpdateStatus_Sim[TARN_MAX_SIMS];
    std::string m_SIM_Names[TARN_MAX_SIMS];
    int m_numberOfSims;
    std::string m_SerialNumber;
    int m_SerialNumbersize;
    U64 m_TPI;
    // The module being downloaded, as the document names it ("NAME MODULE"), set by the
    // family before downLoadFirmwareFile for the progress lines; the device name when empty.
    std::string m_downloadTarget;
    // What the version check after the last backplane download read from the status page
    // (`read` once the check ran): the backplane's version, and the media bay's when the page
    // shows one; a text stays empty when the page could not be read.
    struct BackplaneReadBack {
        bool read = false;
        std::string backplane;
        std::string alcove;
    };
    BackplaneReadBack m_bpReadBack;

private:
    U32 scsi(U32 ctrlId, U16 deviceId, unsigned char* cdb, void* data, int length, U8 direction);
    U32 sendDiagnostic(U32 ctrlId, U16 deviceId, const DiagnosticPage& page);
    U32 readStatusPage(U32 ctrlId, U16 deviceId, U16 allocation, unsigned char* page);
    U32 chunkFailure(U32 ctrlId, U16 deviceId, U32 passThroughResult);
    std::string progressTarget() const;
    std::string sendingText() const;

    std::string m_sendingText; // "Sending FILE to TARGET" while downLoadFirmwareFile runs
};

#endif
