/*
 * Updates a SAS controller from two images, firmware and BIOS, and then resets the adapter to
 * start the new firmware. populateFileVersion has to run first: it takes the version, the NVDATA
 * vendor and product, the board ID and the checksum from the images and keeps them in members.
 * depCheck judges those members, and updateDevice flashes the firmware, then the BIOS, then
 * resets. m_UpdateStatus carries the outcome between these steps: flashImage writes it, and
 * updateDevice reads it to decide whether to go on.
 */
#include "SASCtrl/SASControllerTarnDevice.h"

#include "Common/DebugLog.h"
#include "Common/DeviceRecords.h"
#include "Common/ImageFile.h"
#include "Common/ImageFiles.h"
#include "base/Progress.h"
#include "Common/TarnStoreLibTalker.h"
#include "SASCtrl/SASImage.h"

#include <cstddef>
#include <cstring>

namespace {

const char* const kFirmwareTemplate = SAS_FIRMWARE_TEMPLATE;
const char kBiosTemplate[] = "dllsasir.rom";
constexpr U8 kFlashTypeFirmware = 0;
constexpr U8 kFlashTypeBios = 1;

// What the debug log says about a refused flash, per image.
struct FlashTexts {
    const char* invalidImage;
    const char* other;
};
const FlashTexts kFirmwareTexts = {
    "SASControllerTarnDevice::updateDevice: Error on  FW ProcessLibCommand.\n",
    "SASControllerTarnDevice::updateDevice: unknown Error on FW ProcessLibCommand.\n"};
const FlashTexts kBiosTexts = {
    "SASControllerTarnDevice::updateDevice: Error on BIOS ProcessLibCommand.\n",
    "SASControllerTarnDevice::updateDevice: Other Error on BIOS ProcessLibCommand.\n"};

// An image object can exist without usable bytes, so size and buffer are both tested. The pointer
// itself must not be null, which the callers rule out first.
bool hasBytes(const ImageFile* image) {
    return image->getSize() > 0 && image->getBuffer() != nullptr;
}

} // namespace

SASControllerTarnDevice::SASControllerTarnDevice(int ctrlId, int index, TarnStoreLibTalker* talker)
    : TarnControllerDevice(ctrlId, index, talker), m_ImageFileDeviceID(0), m_ImageFileNvDataVersion(0) {
    m_DebugLog->Log("SASTarnDevice created\n");
    m_myDeviceType = SAS_FAMILY;
    m_KarstRoolbackSupported = true;
    // The query goes to a controller, so the loader constructor, which is given none, leaves it
    // out.
    GetDriverVersion();
}

SASControllerTarnDevice::SASControllerTarnDevice() : m_ImageFileDeviceID(0), m_ImageFileNvDataVersion(0) {
    m_myDeviceType = SAS_FAMILY;
    m_KarstRoolbackSupported = true;
}

SASControllerTarnDevice::~SASControllerTarnDevice() = default;

unsigned SASControllerTarnDevice::GetDriverVersion() {
    MR_DRV_DRIVER_VERSION record;
    // Zeroed, so that a reply shorter than the record leaves no stray bytes in the text read from
    // it.
    std::memset(&record, 0, sizeof record);
    const U32 rc = controllerCommand(SL_GET_DRIVER_VERSION, &record, sizeof record);
    if (rc != 0) {
        m_DebugLog->Log() << "SASControllerTarnDevice: Error collecting driver version rc = 0x" << std::hex
                          << rc << std::dec << std::endl;
        // A failed query does not leave an earlier version text behind.
        m_DriverVersion.clear();
        return rc;
    }
    // The text may fill its field: it ends at a NUL or at the end of the record.
    m_DriverVersion = readDriverVersion(reinterpret_cast<const unsigned char*>(&record), sizeof record);
    m_DebugLog->Log() << "The driver version is:" << m_DriverVersion << std::endl;
    return rc;
}

int SASControllerTarnDevice::getFWImageFiles(ImageFiles* imageFiles) {
    if (imageFiles == nullptr)
        return TARNSTATUS_IMAGE_NOT_FOUND;
    // A failure here returns before the BIOS is tried. depCheck later expects a count of 2, one
    // firmware and one BIOS file.
    const int rc = imageFiles->loadImageFile(kFirmwareTemplate);
    if (rc != 0)
        return rc;
    return imageFiles->loadImageFile(kBiosTemplate);
}

// Writes status only on failure, so a caller that passes m_UpdateStatus keeps its earlier value
// when an image is returned. A missing file and an empty one get different codes here, whereas
// firmwareImage reports both as TARNSTATUS_IMAGE_NOT_FOUND.
ImageFile* SASControllerTarnDevice::biosImage(ImageFiles* imageFiles, unsigned int& status) {
    ImageFile* bios = imageFiles == nullptr ? nullptr : imageFiles->getImage(kBiosTemplate);
    if (bios == nullptr) {
        m_DebugLog->Log("BIOSImageFile not found.\n");
        status = TARNSTATUS_BIOS_IMAGE_NOT_FOUND;
        return nullptr;
    }
    if (!hasBytes(bios)) {
        m_DebugLog->Log("BIOSImageFilesObject is NULL!\n");
        status = TARNSTATUS_BIOS_IMAGE_OPEN_FAILED;
        return nullptr;
    }
    return bios;
}

ImageFile* SASControllerTarnDevice::firmwareImage(ImageFiles* imageFiles, unsigned int& status) {
    ImageFile* firmware = imageFiles == nullptr ? nullptr : imageFiles->getImage(kFirmwareTemplate);
    if (firmware == nullptr) {
        m_DebugLog->Log("FWImageFile not found.\n");
        status = TARNSTATUS_IMAGE_NOT_FOUND;
        return nullptr;
    }
    if (!hasBytes(firmware)) {
        m_DebugLog->Log("FWImageFilesObject is NULL!\n");
        status = TARNSTATUS_IMAGE_NOT_FOUND;
        return nullptr;
    }
    return firmware;
}

// Expects m_ImageVersion to hold the firmware part and its dot already. When the marker is not
// found, the text stays with that trailing dot and the failure travels on in m_UpdateStatus, which
// populateFileVersion returns at its end.
void SASControllerTarnDevice::appendBiosVersion(const ImageFile* bios) {
    std::string version;
    if (!sasctrl::biosVersion(bios->getBuffer(), static_cast<size_t>(bios->getSize()), version)) {
        m_DebugLog->Log() << "SASControllerTarnDevice: no \"" << sasctrl::kBiosMarker << "\" in "
                          << bios->getName() << std::endl;
        m_UpdateStatus = TARNSTATUS_BIOS_VERSION_NOT_FOUND;
        return;
    }
    m_ImageVersion += version;
}

int SASControllerTarnDevice::populateFileVersion(ImageFiles* imageFiles) {
    m_DebugLog->Log("SASControllerTarnDevice: Enter populateFileVersion\n");
    m_ImageFileCount = imageFiles == nullptr ? 0 : imageFiles->getCount();

    // The BIOS is looked up before the firmware, so with both missing the BIOS code is returned.
    // Either failure leaves the version, NVDATA and checksum members as they were.
    ImageFile* bios = biosImage(imageFiles, m_UpdateStatus);
    if (bios == nullptr)
        return static_cast<int>(m_UpdateStatus);
    ImageFile* firmware = firmwareImage(imageFiles, m_UpdateStatus);
    if (firmware == nullptr)
        return static_cast<int>(m_UpdateStatus);

    const U8* fw = firmware->getBuffer();
    const size_t fwSize = static_cast<size_t>(firmware->getSize());
    m_ImageVersion = sasctrl::firmwareVersion(fw, fwSize) + ".";
    appendBiosVersion(bios);
    m_DebugLog->Log() << "SASControllerTarnDevice: Image version set:" << m_ImageVersion << std::endl;

    // Fills the vendor and product members by reference. It has to come before
    // getImageFileDeviceID, which looks the board up by m_ImageFileProdID.
    m_ImageFileNvDataVersion = GetNvdataInfo(fw, fwSize, m_ImageFileVendID, m_ImageFileProdID);
    m_DebugLog->Log() << "SASControllerTarnDevice: NVDATA version=0x" << std::hex << m_ImageFileNvDataVersion
                      << std::dec << " vendor=" << m_ImageFileVendID << " product=" << m_ImageFileProdID
                      << std::endl;
    m_ImageFileDeviceID = getImageFileDeviceID();

    // The word sum is taken over 32-bit sizes only; a larger file can never sum correctly.
    m_CheckSum =
        fwSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : setCheckSum(firmware->getBuffer(), static_cast<U32>(fwSize));
    m_DebugLog->Log() << "SASControllerTarnDevice: Image file CheckSum=0x" << std::hex << m_CheckSum
                      << std::dec << std::endl;
    // No step here sets a success value: without a failure the caller gets the status the device
    // had on entry.
    return static_cast<int>(m_UpdateStatus);
}

U16 SASControllerTarnDevice::GetNvdataInfo(const U8* fwImage, size_t size, std::string& venId,
                                           std::string& prodId) {
    return sasctrl::readNvdata(fwImage, size, venId, prodId);
}

U32 SASControllerTarnDevice::getImageFileDeviceID() {
    const char* name = nullptr;
    const U32 id = sasctrl::productDeviceId(m_ImageFileProdID, &name);
    m_DebugLog->Log() << "SASControllerTarnDevice::getImageFileDeviceID: return " << name << std::endl;
    return id;
}

bool SASControllerTarnDevice::DoesDeviceMatchImage() {
    m_DebugLog->Log() << "SASControllerTarnDevice::DoesDeviceMatchImage: controller subdevice=0x" << std::hex
                      << m_SubDevicePciId << " image subdevice=0x" << m_ImageFileDeviceID << std::dec
                      << std::endl;
    // An image for a board the table does not know is for no adapter, also not for one that
    // reports subsystem device ID 0.
    return m_ImageFileDeviceID != UNSUPPORTED_DEVICE && m_SubDevicePciId == m_ImageFileDeviceID;
}

bool SASControllerTarnDevice::depCheck() {
    m_DebugLog->Log("SASControllerTarnDevice::depCheck: Begin.\n");
    // The board match comes first, so a package for another board ends as TARNSTATUS_NOTPRESENT
    // even when its file count or checksum would be refused too.
    if (!DoesDeviceMatchImage()) {
        m_DebugLog->Log("SASControllerTarnDevice::depCheck: FW image files does not match with device\n");
        m_UpdateStatus = TARNSTATUS_NOTPRESENT;
        return false;
    }
    if (m_ImageFileCount != 2) {
        m_DebugLog->Log() << "SASControllerTarnDevice::depCheck: More or less than 2 image files ("
                          << std::dec << m_ImageFileCount << ")" << std::endl;
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return false;
    }
    // The words of an acceptable firmware image sum to 0. The 0xFFFFFFFF that populateFileVersion
    // stores for a file beyond 32-bit size is nonzero and so is refused here as well.
    if (m_CheckSum != 0) {
        m_DebugLog->Log() << "SASControllerTarnDevice::depCheck: CheckSum error: checksum 0x" << std::hex
                          << m_CheckSum << ", expected 0" << std::dec << std::endl;
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return false;
    }
    return true;
}

// Needs a non-null m_storeLibTalker, which updateDevice checks before the first flash. The type
// tells the library whether the bytes are firmware or BIOS.
U32 SASControllerTarnDevice::flash(const ImageFile* image, U8 flashType) {
    return m_storeLibTalker->doProcessLibCommand(SL_CMD_TYPE_CTRL, SL_FLASH_CTRL, m_CtrlId, m_DeviceId,
                                                 image->getBuffer(), static_cast<U32>(image->getSize()),
                                                 flashType);
}

// Leaves its result in m_UpdateStatus and overwrites what was there. After the BIOS call the
// status therefore speaks for the BIOS alone, which loses nothing because updateDevice makes that
// call only when the firmware succeeded.
void SASControllerTarnDevice::flashImage(const ImageFile* image, U8 flashType) {
    const bool bios = flashType == kFlashTypeBios;
    const FlashTexts& texts = bios ? kBiosTexts : kFirmwareTexts;
    Progress::step(m_DeviceName + ": flashing " + (bios ? "the BIOS " : "the firmware ") + image->getName() +
                   " (" + std::to_string(image->getSize()) + " bytes)");
    const U32 result = flash(image, flashType);
    m_DebugLog->Log() << "SASControllerTarnDevice::update: " << (bios ? "BIOS" : "FW") << " lFlashStatus = 0x"
                      << std::hex << result << std::dec << std::endl;
    switch (sasctrl::flashOutcome(result)) {
    case sasctrl::FlashOutcome::Success:
        // A firmware success does not set m_RebootRequired by itself, as updateDevice goes on to
        // the adapter reset for that image.
        m_UpdateStatus = TARNSTATUS_SUCCESS;
        // The new BIOS runs only after a restart of the system.
        if (bios)
            m_RebootRequired = true;
        break;
    case sasctrl::FlashOutcome::InvalidImage:
        m_DebugLog->Log(texts.invalidImage);
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        break;
    case sasctrl::FlashOutcome::Downgrade:
        m_DebugLog->Log("SASControllerTarnDevice::updateDevice: Downgrade not supported.\n");
        m_UpdateStatus = TARNSTATUS_DOWNGRADE_NOT_SUPPORTED;
        break;
    case sasctrl::FlashOutcome::Other:
        m_DebugLog->Log(texts.other);
        m_UpdateStatus = TARNSTATUS_UNSPECIFIED_ERROR;
        break;
    }
}

// Neither branch touches m_UpdateStatus, so a failed reset shows only in the log. ResetController
// returns false when it finds no port at this adapter's PCI location, as well as when the driver
// refuses the request.
void SASControllerTarnDevice::resetAfterUpdate() {
    // The update stands whatever the reset does: the new firmware then starts at the restart.
    Progress::step(m_DeviceName + ": resetting the adapter to start the new firmware");
    if (ResetController())
        m_DebugLog->Log() << "SASControllerTarnDevice::updateDevice: Controller reset successful"
                          << std::endl;
    else
        m_DebugLog->Log() << "SASControllerTarnDevice::updateDevice: Controller reset NOT successful"
                          << std::endl;
}

int SASControllerTarnDevice::updateDevice(ImageFiles* imageFiles) {
    m_DebugLog->Log("SASControllerTarnDevice::updateDevice: Begin.\n");
    // Both images are looked up before anything is flashed, so a missing or empty BIOS file ends
    // the update while the controller still has its old firmware.
    ImageFile* firmware = firmwareImage(imageFiles, m_UpdateStatus);
    if (firmware == nullptr)
        return static_cast<int>(m_UpdateStatus);
    ImageFile* bios = biosImage(imageFiles, m_UpdateStatus);
    if (bios == nullptr)
        return static_cast<int>(m_UpdateStatus);
    if (m_storeLibTalker == nullptr) {
        // Never report a flash that did not happen.
        m_UpdateStatus = TARNSTATUS_LIBRARY_PROBLEM;
        return static_cast<int>(m_UpdateStatus);
    }

    flashImage(firmware, kFlashTypeFirmware);
    m_DebugLog->Log("SASControllerTarnDevice::updateDevice: Ready for BIOS\n");
    // The BIOS goes only onto a controller that took the firmware.
    if (m_UpdateStatus == TARNSTATUS_SUCCESS)
        flashImage(bios, kFlashTypeBios);
    m_DebugLog->Log() << "SASControllerTarnDevice::updateDevice: m_UpdateStatus=" << std::dec
                      << m_UpdateStatus << std::endl;
    // Success at this point means that both flashes went through. After a BIOS failure the adapter
    // is not reset, although it has taken the new firmware.
    if (m_UpdateStatus == TARNSTATUS_SUCCESS)
        resetAfterUpdate();
    return static_cast<int>(m_UpdateStatus);
}
