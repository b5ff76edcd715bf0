// The internal SAS/SATA backplane family: two firmware parts behind one enclosure device,
// the optional media bay ("Alcove", SIM 0) and the backplane itself (SIM 1), both flashed
// from "bpflsh.bin" with the backplane download of the enclosure protocol.
#ifndef TARN_HYSASBPTARNDEVICE_H
#define TARN_HYSASBPTARNDEVICE_H

#include "Common/TarnEnclosureDevice.h"

// The family's one image file; a folder with it is a backplane package.
constexpr char BACKPLANE_IMAGE_TEMPLATE[] = "bpflsh.bin";

// The status a module gets for a download result that is about that module (all but the
// version check's 0x1000004, 0x1000008 and 0x100000C, which updateDevice spreads over both).
unsigned int backplaneSimStatus(U32 result);

class HYSASBPTarnDevice : public TarnEnclosureDevice {
public:
    HYSASBPTarnDevice(unsigned long ctrlId, unsigned short deviceId, int index, TarnStoreLibTalker* talker);
    HYSASBPTarnDevice(); // image loader
    ~HYSASBPTarnDevice() override;

    // Exactly one image must be loaded.
    bool depCheck() override;
    // Flashes every present module, media bay first, each from the whole image.
    int updateDevice(ImageFiles* imageFiles) override;
    // The image version from bpflsh.bin.
    int populateFileVersion(ImageFiles* imageFiles) override;
    // Loads bpflsh.bin.
    int getFWImageFiles(ImageFiles* imageFiles) override;

    // Reads the installed versions from page 4 and marks absent modules.
    void SetEnclosureInfo();

private:
    void applyDownloadResult(int sim, U32 result);
    void keepReadBack();
};

#endif
