/*
 * Ties the image parser to the update steps of one controller family. getFWImageFiles loads the
 * files, populateFileVersion stores the version, PCI ID text and file count, depCheck compares
 * those with the controller, and updateDevice sends the images. depCheck therefore needs
 * populateFileVersion to have run first. The steps report through m_UpdateStatus, which holds the
 * reason when depCheck returns false and which updateDevice resets before flashing.
 */
#include "Vireo/VireoTarnDevice.h"

#include "Common/DebugLog.h"
#include "Common/ImageFile.h"
#include "Common/ImageFiles.h"
#include "Common/TarnStoreLibTalker.h"
#include "Vireo/VireoImage.h"

#include <iomanip>
#include <vector>

namespace {

// Three of the four IDs isEnclosureHotPlugable requires; the fourth, the subsystem vendor, is
// compared with VIREO_SYSTEM_VENDOR_PCI_ID from the header so that integrators can change it.
constexpr U32 kHotPlugVendorId = 0x1000;
constexpr U32 kHotPlugDeviceId = 0x0060;
constexpr U32 kHotPlugSubDeviceId = 0x1F0A;

// Library results that refuse the image itself.
constexpr U32 kFlashImageRefusedFirst = 0x800F;
// Both ends belong to the range: 0x8014 is reported as an invalid image, 0x8015 as an unspecified
// error.
constexpr U32 kFlashImageRefusedLast = 0x8014;

} // namespace

VireoTarnDevice::VireoTarnDevice(int ctrlId, int index, TarnStoreLibTalker* talker)
    : TarnControllerDevice(ctrlId, index, talker)
{
    m_DebugLog->Log("VireoTarnDevice created\n");
    m_myDeviceType = VIREO_FAMILY;
    m_KarstRoolbackSupported = true;
}

VireoTarnDevice::VireoTarnDevice()
{
    // The other constructor sets the same two members; keep both in step, or the image loader and
    // the controller objects will differ in family or rollback support.
    m_myDeviceType = VIREO_FAMILY;
    m_KarstRoolbackSupported = true;
}

VireoTarnDevice::~VireoTarnDevice() = default;

int VireoTarnDevice::getFWImageFiles(ImageFiles* imageFiles)
{
    if (imageFiles == nullptr)
        return TARNSTATUS_IMAGE_NOT_FOUND;
    return imageFiles->loadImageFile(VIREO_IMAGE_TEMPLATE);
}

int VireoTarnDevice::populateFileVersion(ImageFiles* imageFiles)
{
    ImageFile* image = nullptr;
    if (imageFiles != nullptr) {
        // The narrower pattern has to be asked first, since the wide one also covers its files and
        // could settle on another image of the package.
        image = imageFiles->getImage("FW*1.rom");
        if (image == nullptr)
            image = imageFiles->getImage(VIREO_IMAGE_TEMPLATE);
    }
    // A null imageFiles leaves image null, so this check must return before getCount is called
    // through the pointer below.
    if (const int rc = checkImageLoaded(image, "ImageFile not found.\nGot a null\n"))
        return rc;
    m_ImageFileCount = imageFiles->getCount();
    m_DebugLog->Log() << "VIREO:populateFileVersion: # of files = " << std::dec << m_ImageFileCount
                      << std::endl;

    // Zero does not prove that the tags were read: an image without an accepted header also gives
    // 0 and leaves both strings as they were. If the PCI ID text is still empty, depCheck turns
    // the image down later.
    if (getFWVersionInfo(image, m_ImageVersion, m_ImagePCIid) != 0) {
        m_DebugLog->Log() << "VIREO:populateFileVersion: version=" << m_ImageVersion
                          << " pci-ids=" << m_ImagePCIid << std::endl;
        m_DebugLog->Log("Failed to find version info\n");
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return TARNSTATUS_INVALID_IMAGE;
    }
    // Success does not reset the status, so a value recorded earlier is what the caller gets back.
    return static_cast<int>(m_UpdateStatus);
}

int VireoTarnDevice::getFWVersionInfo(ImageFile* imageFile, std::string& FWVersion, std::string& FWImagePCIid)
{
    // The size is signed, so it is tested before the cast; a negative value would turn into a huge
    // size_t. A missing or empty image returns 0, the same result as an image without a header.
    if (imageFile == nullptr || imageFile->getSize() <= 0)
        return 0;
    return vireo::readVersionInfo(imageFile->getBuffer(), static_cast<size_t>(imageFile->getSize()),
                                  FWVersion, FWImagePCIid);
}

bool VireoTarnDevice::getFWImageValue(std::string& tagValue, std::string tag, int tagValueLength,
                                      long bufSize, const char* data)
{
    // Both lengths are signed and become size_t below, so negative values must stop here. A
    // tagValueLength of 0 is allowed and yields an empty value when the tag is found.
    if (bufSize <= 0 || tagValueLength < 0 || data == nullptr)
        return false;
    return vireo::findTagValue(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(bufSize),
                               tag, static_cast<size_t>(tagValueLength), tagValue);
}

bool VireoTarnDevice::depCheck()
{
    m_DebugLog->Log("SVireoTarnDevice::depCheck: Begin\n");
    m_DebugLog->Log() << "m_ImagePCIid.length=" << std::dec << m_ImagePCIid.length() << std::endl;
    m_DebugLog->Log() << "m_ImagePCIid=" << m_ImagePCIid << std::endl;
    vireo::PciIds ids;
    // Text under 19 characters, including the empty string, ends here as an invalid image, before
    // the zeros in ids could be compared with the controller.
    if (!vireo::readPciIdText(m_ImagePCIid, ids)) {
        m_DebugLog->Log() << "VIREO:depcheck: PCI IDs not defected in the image file" << std::endl;
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return false;
    }

    // Four groups of four hexadecimal digits, one separator character between groups.
    const U32 vendor = ids.vendor;
    const U32 device = ids.device;
    const U32 subVendor = ids.subVendor;
    const U32 subDevice = ids.subDevice;
    m_DebugLog->Log() << std::hex << "VIREO:depcheck: image vendor=" << vendor << " device=" << device
                      << " subvendor=" << subVendor << " subdevice=" << subDevice << std::endl;
    // Has no std::hex of its own and relies on the mode set by the statement before; the closing
    // std::dec restores decimal for later log lines.
    m_DebugLog->Log() << "VIREO:depcheck: controller vendor=" << m_VendorPciId << " device=" << m_DevicePciId
                      << " subvendor=" << m_SubVendorPciId << " subdevice=" << m_SubDevicePciId << std::dec
                      << std::endl;
    // All four IDs must agree. An image for 1000/0060/1000/1F0A does not fit a controller that
    // differs just in its subsystem device, and the status then says not present rather than
    // invalid image.
    if (vendor != m_VendorPciId || device != m_DevicePciId || subVendor != m_SubVendorPciId ||
        subDevice != m_SubDevicePciId) {
        m_DebugLog->Log() << "VIREO:depCheck::PCI ids do not match FW file" << std::endl;
        m_UpdateStatus = TARNSTATUS_NOTPRESENT;
        return false;
    }

    m_DebugLog->Log() << "VIREO:depcheck: m_FirmwareLevel = " << m_FirmwareLevel << std::endl;
    // A controller on a version 5 package accepts only single-file packages.
    if (!m_FirmwareLevel.empty() && m_FirmwareLevel[0] == '5') {
        m_DebugLog->Log() << "VIREO:depcheck: checking version 5" << std::endl;
        m_DebugLog->Log() << "VIREO:depcheck: # of files = " << std::dec << m_ImageFileCount << std::endl;
        // The count was stored by populateFileVersion. A level such as "5.1" with two loaded files
        // is refused here, while "12.0" begins with '1' and skips this test.
        if (m_ImageFileCount != 1) {
            m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
            return false;
        }
    }
    return true;
}

int VireoTarnDevice::updateDevice(ImageFiles* imageFiles)
{
    m_DebugLog->Log("VireoTarnDevice::updateDevice: Begin\n");
    const int count = imageFiles == nullptr ? 0 : imageFiles->getCount();
    m_DebugLog->Log() << "VireoTarnDevice::update: imagefilecount = " << std::dec << count << std::endl;
    // Clears what earlier steps left behind; otherwise an old failure would end the loop below
    // before the first image is sent.
    m_UpdateStatus = TARNSTATUS_SUCCESS;
    if (count == 0 || m_storeLibTalker == nullptr) {
        // Nothing to send or no library: never report a flash that did not happen.
        m_UpdateStatus = count == 0 ? TARNSTATUS_IMAGE_NOT_FOUND : TARNSTATUS_LIBRARY_PROBLEM;
        return static_cast<int>(m_UpdateStatus);
    }

    for (ImageFile* image : *imageFiles->getImageVector()) {
        // One failure ends the run: if the second of three images is refused, the third is not
        // sent and the refusal is the status returned.
        if (m_UpdateStatus != TARNSTATUS_SUCCESS)
            break;
        m_DebugLog->Log() << "VireoTarnDevice::update: ThisImage = " << image->getName() << std::endl;
        // The whole file goes in one command; flash type 255 becomes 0, the firmware.
        const U32 status = m_storeLibTalker->doProcessLibCommand(SL_CMD_TYPE_CTRL, SL_FLASH_CTRL, m_CtrlId,
                                                                 m_DeviceId, image->getBuffer(),
                                                                 static_cast<U32>(image->getSize()), 255);
        m_DebugLog->Log() << "VireoTarnDevice::update: lFlashStatus = 0x" << std::hex << status << std::dec
                          << std::endl;
        // Success leaves m_UpdateStatus alone so that the loop goes on. The reboot flag is not
        // cleared by a later failure, because the image already flashed still needs the restart.
        if (status == 0)
            m_RebootRequired = true;
        else if (status >= kFlashImageRefusedFirst && status <= kFlashImageRefusedLast)
            m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        else
            m_UpdateStatus = TARNSTATUS_UNSPECIFIED_ERROR;
    }
    return static_cast<int>(m_UpdateStatus);
}

bool VireoTarnDevice::isEnclosureHotPlugable()
{
    m_DebugLog->Log() << "VireoTarnDevice:isEnclosureHotPlugable: checking hotplugable" << std::endl;
    if (m_VendorPciId == kHotPlugVendorId && m_DevicePciId == kHotPlugDeviceId &&
        m_SubDevicePciId == kHotPlugSubDeviceId && m_SubVendorPciId == VIREO_SYSTEM_VENDOR_PCI_ID) {
        m_DebugLog->Log() << "VireoTarnDevice:isEnclosureHotPlugable: returning true" << std::endl;
        return true;
    }
    return false;
}
