// The SAS host bus adapter family: a package is the adapter firmware (SAS*.FW) and its boot
// BIOS (dllsasir.rom). The family reads the versions and the board the firmware's NVDATA
// names, checks board and checksum, flashes firmware and then BIOS through the storage
// library, and resets the adapter through the Linux MPT control driver so that the new
// firmware starts at once.
#ifndef TARN_SASCONTROLLERTARNDEVICE_H
#define TARN_SASCONTROLLERTARNDEVICE_H

#include "Common/TarnControllerDevice.h"
#include "SASCtrl/MptPort.h"

#include <memory>
#include <string>

class ImageFile;

// The adapter firmware images; a folder with one is a SAS adapter package.
constexpr char SAS_FIRMWARE_TEMPLATE[] = "SAS*.FW";

// PCI subsystem device ID of a product ID the table does not know.
constexpr U32 UNSUPPORTED_DEVICE = 0;

class SASControllerTarnDevice : public TarnControllerDevice {
public:
    SASControllerTarnDevice(int ctrlId, int index, TarnStoreLibTalker* talker);
    SASControllerTarnDevice(); // image loader
    ~SASControllerTarnDevice() override;

    // In this order: the image's board is the controller's (else status 7, not a target),
    // exactly two images loaded, firmware words sum to 0 (else status 2).
    bool depCheck() override;
    // Firmware, then BIOS only after a firmware success, then the adapter reset.
    int updateDevice(ImageFiles* imageFiles) override;
    // Package version (firmware "." BIOS), NVDATA identity and checksum from the images.
    int populateFileVersion(ImageFiles* imageFiles) override;
    // Loads every SAS*.FW, then dllsasir.rom.
    int getFWImageFiles(ImageFiles* imageFiles) override;

    // Storage library command 1/19; its result. Only the debug log uses the version.
    unsigned GetDriverVersion() override;
    U16 GetNvdataInfo(const U8* fwImage, size_t size, std::string& venId, std::string& prodId);
    U32 getImageFileDeviceID();
    bool DoesDeviceMatchImage();

    // The IOC whose PCI location is this controller's, with the control file open; null
    // when there is none or the control file cannot be opened.
    std::unique_ptr<MPT_PORT> findPort();
    // Diagnostic reset of the controller's IOC; true when the driver accepted it.
    bool ResetController();

    const std::string& getDriverVersion() const { return m_DriverVersion; }
    const std::string& getImageFileProdID() const { return m_ImageFileProdID; }
    const std::string& getImageFileVendID() const { return m_ImageFileVendID; }
    U32 getImageFileNvDataVersion() const { return m_ImageFileNvDataVersion; }
    U32 getCheckSum() const { return m_CheckSum; }

private:
    // The loaded images of the package; null when missing. status gets the code for a
    // missing or empty image.
    ImageFile* firmwareImage(ImageFiles* imageFiles, unsigned int& status);
    ImageFile* biosImage(ImageFiles* imageFiles, unsigned int& status);
    void appendBiosVersion(const ImageFile* bios);
    U32 flash(const ImageFile* image, U8 flashType);
    // One flash command and what its result means for the update status.
    void flashImage(const ImageFile* image, U8 flashType);
    void resetAfterUpdate();
    int openControlFile();

    U32 m_ImageFileDeviceID;
    U32 m_ImageFileNvDataVersion;
    std::string m_ImageFileProdID;
    std::string m_ImageFileVendID;
    std::string m_DriverVersion;
};

#endif
