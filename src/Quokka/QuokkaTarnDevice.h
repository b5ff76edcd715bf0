// The external storage enclosure family (Cask QX2000, QX2100, QX2120): two enclosure
// management modules (EMM-0, EMM-1), each flashed with the whole image through the
// enclosure download, then one reset of the enclosure. Quokka images (QX20*.bin) fit the
// QX2000 hardware, Wallaby images (QX21*.bin) the QX2100 and QX2120.
#ifndef TARN_QUOKKATARNDEVICE_H
#define TARN_QUOKKATARNDEVICE_H

#include "Common/TarnEnclosureDevice.h"
#include "Quokka/EnclosurePages.h"

// The family's images of either generation; a folder with one is an enclosure package.
constexpr char ENCLOSURE_IMAGE_TEMPLATE[] = "QX2*.bin";

// Image generations of m_imageFileType.
enum : int {
    QUOKKA_IMAGE_UNKNOWN = 99,
    QUOKKA_IMAGE_QUOKKA = 0,
    QUOKKA_IMAGE_WALLABY = 1,
};

// The status an EMM gets for the result of its download.
unsigned int enclosureEmmStatus(U32 result);

class QuokkaTarnDevice : public TarnEnclosureDevice {
public:
    QuokkaTarnDevice(unsigned long ctrlId, unsigned short deviceId, int index, bool hotPlugable,
                     TarnStoreLibTalker* talker, int encType);
    QuokkaTarnDevice(); // image loader
    ~QuokkaTarnDevice() override;

    // Exactly one image, of the enclosure's own generation (another generation: status 7,
    // the enclosure is no target of the package).
    bool depCheck() override;
    // Flashes every present EMM, then resets the enclosure when all of them succeeded.
    int updateDevice(ImageFiles* imageFiles) override;
    // The image version and generation from QX20*.bin or QX21*.bin.
    int populateFileVersion(ImageFiles* imageFiles) override;
    // Loads every QX2*.bin.
    int getFWImageFiles(ImageFiles* imageFiles) override;

    void SetEnclosureInfo();
    void setSerialNumber();
    void setTPI();

    bool isHotPlugable() const { return m_hotPlugable; }
    int getImageFileType() const { return m_imageFileType; }

private:
    bool m_hotPlugable;
    int m_imageFileType;
};

#endif
