// The SAS and SATA hard drive family: identifies each drive by the short drive ID it carries
// (or a fixed table for some SATA models), reads its product ID and revision, reads the .fwh
// drive image, checks that the image is meant for the drive, and downloads the microcode with
// SCSI WRITE BUFFER (mode 5, download and save) through the storage library. Drive updates
// are refused while any logical drive is at risk, and on VMware kernels that are too old.
#ifndef TARN_SASHARDDRIVETARNDEVICE_H
#define TARN_SASHARDDRIVETARNDEVICE_H

#include "Common/TarnHardDriveDevice.h"

#include <string>

class ImageFile;

// The family's drive images; a folder with one is a drive package.
constexpr char DRIVE_IMAGE_TEMPLATE[] = "*.fwh";

// Disk types of the device enumerator.
constexpr int SASHDD_DISK_SAS = 2;
constexpr int SASHDD_DISK_SATA = 3;

class SASHardDriveTarnDevice : public TarnHardDriveDevice {
public:
    // Reads the drive's product ID, revision and drive ID at once.
    SASHardDriveTarnDevice(unsigned long ctrlId, unsigned short deviceId, int diskType,
                           TarnStoreLibTalker* talker);
    // The image loader: talks to no drive.
    explicit SASHardDriveTarnDevice(TarnStoreLibTalker* talker);
    ~SASHardDriveTarnDevice() override;

    // Exactly one image, download method 1, online download, the drive's ID listed (else 7,
    // not reported), installed revision not below the image's minimum (else 19).
    bool depCheck() override;
    // Sends the image, without its header and entries when the image says so.
    int updateDevice(ImageFiles* imageFiles) override;
    // Reads the flags, versions, process time and drive entries of the *.fwh image.
    int populateFileVersion(ImageFiles* imageFiles) override;
    // Loads every *.fwh of the folder.
    int getFWImageFiles(ImageFiles* imageFiles) override;
    // Refuses drive updates while a logical drive on any controller is degraded, offline or
    // reconstructing, when their states cannot be read, and on VMware kernels below 2.6.18.92.
    int checkFamilySystemDep() override;
    // A drive without a usable ID ("00000") takes the command line's device ID.
    void setDeviceID(const std::string& deviceID) override;
    // Two seconds between two drive updates.
    int getMultipleDeviceDelay() override;

    void setNameAndVersion();
    bool isPageSupported(int RequestedPage);
    void setSASDriveID();
    void setSATADriveID();
    // Downloads the bytes in one WRITE BUFFER per chunk; sets and returns the update status.
    int writeBuffer(unsigned char* buffer, long bufferSize);

    int getDiskType() const { return m_DiskType; }

private:
    void replaceImageDevices();
    void logImageHeader();
    int checkLogicalDrives(U32 ctrlId);
    int checkLogicalDrive(U32 ctrlId, U8 targetId);
    int checkKernel();
    U32 sendWriteBuffer(unsigned char* record, U32 recordSize, const char* tag, U32 failedScsiResult);
    // One chunk of the microcode at `position`: its record built and sent; the status code
    // (also left in m_UpdateStatus when it is not success).
    int writeChunk(const unsigned char* buffer, long position, long chunk);
    // The first send of a record, then again while the library asks to (at most kMaxRetries
    // times, a second apart); the library's last result.
    U32 sendWithRetries(unsigned char* record, U32 recordSize);

    TarnStoreLibTalker* m_TarnStoreLibTalker; // borrowed
    int m_DiskType;
};

#endif
