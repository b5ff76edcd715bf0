// The Vireo SAS RAID controller family: reads the package version and the supported PCI IDs
// from FW*.rom images, checks that an image fits a controller and flashes it through the
// storage library's controller flash command. New firmware runs after a system restart.
#ifndef TARN_VIREOTARNDEVICE_H
#define TARN_VIREOTARNDEVICE_H

#include "Common/TarnControllerDevice.h"

#include <string>

class ImageFile;

// The family's image files; a folder with one is a Vireo package.
constexpr char VIREO_IMAGE_TEMPLATE[] = "FW*.rom";

// PCI vendor ID of the system maker, compared with a controller's subsystem vendor ID to tell
// whether enclosures behind it can be hot-plugged. Integrators set it to their own vendor ID.
constexpr U32 VIREO_SYSTEM_VENDOR_PCI_ID = 0x1000;

class VireoTarnDevice : public TarnControllerDevice {
public:
    VireoTarnDevice(int ctrlId, int index, TarnStoreLibTalker* talker);
    VireoTarnDevice(); // image loader
    ~VireoTarnDevice() override;

    // The image's PCI IDs must be the controller's; status 7 when they are not (not a target).
    bool depCheck() override;
    // Flashes every loaded image in load order, one whole file per flash command.
    int updateDevice(ImageFiles* imageFiles) override;
    // Reads the package version and PCI IDs from FW*1.rom, else the first FW*.rom.
    int populateFileVersion(ImageFiles* imageFiles) override;
    // Loads every FW*.rom of the folder.
    int getFWImageFiles(ImageFiles* imageFiles) override;

    bool isEnclosureHotPlugable() override;
    int getFWVersionInfo(ImageFile* imageFile, std::string& FWVersion, std::string& FWImagePCIid);
    bool getFWImageValue(std::string& tagValue, std::string tag, int tagValueLength, long bufSize,
                         const char* data);

    const std::string& getImagePCIid() const { return m_ImagePCIid; }

private:
    std::string m_ImagePCIid;
};

#endif
