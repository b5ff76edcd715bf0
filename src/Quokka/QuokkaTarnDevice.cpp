/*
 * Identifies an external enclosure and updates the firmware of its two management modules. The
 * constructor picks name and drive ID from the enclosure type, then asks the device for its
 * versions, serial and port identifier. populateFileVersion must run before depCheck, because it
 * stores the image count and generation that depCheck holds against the drive ID. updateDevice
 * downloads the image to each present module in turn and resets the enclosure once, provided that
 * no download failed. The status of each module is kept in m_UpdateStatus_Sim, next to the overall
 * m_UpdateStatus.
 */
#include "Quokka/QuokkaTarnDevice.h"

#include "Common/DebugLog.h"
#include "Common/EnclosureFirmware.h"
#include "Common/ImageFile.h"
#include "Common/ImageFiles.h"
#include "Common/ScsiCommands.h"
#include "Common/TarnStoreLibTalker.h"
#include "Quokka/EnclosurePages.h"

#include <memory>
#include <sstream>

namespace {

const char* const kAnyImage = ENCLOSURE_IMAGE_TEMPLATE;
const char* const kQuokkaImage = "QX20*.bin";
const char* const kWallabyImage = "QX21*.bin";
const char* const kQX2000Id = "8529";
const char* const kWallabyId = "17189";
constexpr int kSims = 2;
// retryLog in SetEnclosureInfo has one entry per attempt, so a higher count needs more entries
// there.
constexpr int kPageReadAttempts = 3;
// 48 bytes reach past both fields taken from the replies: the serial ends at byte 43 and the port
// identifier at byte 27.
constexpr U8 kInquiryLength = 0x30;
constexpr size_t kSerialSize = 8; // the service tag field of the inquiry data
constexpr U8 kDirIn = 2;

} // namespace

// Tests run from low to high and depend on that order. The table is close to backplaneSimStatus
// but not the same: 0x03000008 to 0x0300000B and 0x0300000D are library problems there and
// unspecified errors here, so the two cannot simply be merged.
unsigned int enclosureEmmStatus(U32 result) {
    if (result == 0)
        return TARNSTATUS_SUCCESS;
    if (result <= 0x00FFFFFF)
        return TARNSTATUS_UNSPECIFIED_ERROR;
    if (result <= 0x01000002)
        return TARNSTATUS_INVALID_IMAGE;
    if (result == 0x02000000 || result == 0x02000002)
        return TARNSTATUS_FLASH_UTILITY_FAILED;
    if (result == 0x03000000 || result == 0x03000004 || result == 0x03000005 || result == 0x03000007 ||
        result == 0x0300000C || result == 0x04000000)
        return TARNSTATUS_LIBRARY_PROBLEM;
    return TARNSTATUS_UNSPECIFIED_ERROR;
}

QuokkaTarnDevice::QuokkaTarnDevice(unsigned long ctrlId, unsigned short deviceId, int index, bool hotPlugable,
                                   TarnStoreLibTalker* talker, int encType)
    : TarnEnclosureDevice(static_cast<U32>(ctrlId), deviceId, kSims, talker), m_hotPlugable(hotPlugable),
      m_imageFileType(QUOKKA_IMAGE_UNKNOWN) {
    m_SIM_Names[0] = "EMM-0";
    m_SIM_Names[1] = "EMM-1";
    m_DebugLog->Log("QuokkaTarnDevice created\n");
    m_DebugLog->Log() << "QuokkaTarnDevice: hot-plug " << (hotPlugable ? 1 : 0) << std::endl;
    std::ostringstream name;
    if (encType == ENCLOSURE_TYPE_QX2000) {
        m_strIDriveId = kQX2000Id;
        name << "Cask QX2000-" << index;
    } else if (encType == ENCLOSURE_TYPE_QX2100) {
        m_strIDriveId = kWallabyId;
        name << "Cask QX2100-" << index;
    } else {
        // Every other type lands here. The ID is the same as for the QX2100, which is why depCheck
        // treats the two alike.
        m_strIDriveId = kWallabyId;
        name << "Cask QX2120-" << index;
    }
    m_DeviceName = name.str();
    SetEnclosureInfo();
    setSerialNumber();
    setTPI();
    m_myDeviceType = QUOKKA_FAMILY;
}

QuokkaTarnDevice::QuokkaTarnDevice() : m_hotPlugable(false), m_imageFileType(QUOKKA_IMAGE_UNKNOWN) {
    m_myDeviceType = QUOKKA_FAMILY;
}

QuokkaTarnDevice::~QuokkaTarnDevice() = default;

void QuokkaTarnDevice::SetEnclosureInfo() {
    m_DebugLog->Log("TarnEnclosureDevice::SetEnclosureInfo: Begin\n");
    static const char* const retryLog[] = {nullptr,
                                           "TarnEnclosureDevice: ReceiveDiagnosticResult, second try\n",
                                           "TarnEnclosureDevice: ReceiveDiagnosticResult, third try\n"};
    unsigned char* page = nullptr;
    U16 length = 0;
    int rc = 3;
    // Stops at the first success. Without a talker the body never runs and rc keeps its 3, which
    // leads to the "NONE" branch below.
    for (int attempt = 0; attempt < kPageReadAttempts && rc != 0 && m_storeLibTalker != nullptr; ++attempt) {
        if (retryLog[attempt] != nullptr)
            m_DebugLog->Log(retryLog[attempt]);
        rc = m_storeLibTalker->ReceiveDiagnosticResult(m_CtrlId, m_DeviceId, 0x04, page, length);
    }
    const std::unique_ptr<unsigned char[]> owned(page);
    if (rc != 0 || page == nullptr) {
        m_DebugLog->Log("TarnEnclosureDevice: error setting :none\n");
        m_Fw_Sim_Initial[0] = m_Fw_Sim_Initial[1] = "NONE";
    } else {
        m_DebugLog->Log("TarnEnclosureDevice: good setting version\n");
        // A page too short for a version leaves that module without one (absent).
        std::string versions[kSims];
        enclosureEmmVersions(page, length, versions);
        for (int i = 0; i < kSims; ++i)
            m_Fw_Sim_Initial[i] = versions[i];
        m_DebugLog->Log() << "TarnEnclosureDevice: FW SIM0:" << m_Fw_Sim_Initial[0] << std::endl;
        m_DebugLog->Log() << "TarnEnclosureDevice: FW SIM1:" << m_Fw_Sim_Initial[1] << std::endl;
    }

    setModulePresence(false);
}

void QuokkaTarnDevice::setSerialNumber() {
    // Standard INQUIRY: the service tag is at bytes 36-43.
    U8 cdb[scsi::INQUIRY_CDB_LENGTH];
    scsi::inquiryCdb(cdb, false, 0x00, kInquiryLength);
    // Zeroed, so that bytes the reply does not fill read as NUL.
    unsigned char data[kInquiryLength] = {};
    // Cleared before the request, so that a failed one leaves an empty serial of size 0 and not an
    // earlier value.
    m_SerialNumber.clear();
    m_SerialNumbersize = 0;
    if (m_storeLibTalker == nullptr ||
        m_storeLibTalker->SCSIPassThrough(m_CtrlId, m_DeviceId, cdb, sizeof cdb, data, sizeof data, kDirIn) !=
            0)
        return;
    enclosureSerialFromInquiry(data, sizeof data, m_SerialNumber);
    // This is the width of the field, not of the text: a tag trimmed to 7 characters still gets 8.
    // The call above needs no check of its result, as 36 + 8 = 44 fits in the 48 bytes.
    m_SerialNumbersize = static_cast<int>(kSerialSize);
}

void QuokkaTarnDevice::setTPI() {
    // VPD page 0x83: the target port identifier at bytes 20-27.
    U8 cdb[scsi::INQUIRY_CDB_LENGTH];
    scsi::inquiryCdb(cdb, true, 0x83, kInquiryLength);
    unsigned char data[kInquiryLength] = {};
    if (m_storeLibTalker == nullptr ||
        m_storeLibTalker->SCSIPassThrough(m_CtrlId, m_DeviceId, cdb, sizeof cdb, data, sizeof data, kDirIn) !=
            0) {
        m_DebugLog->Log("Could not obtain TPI\n");
        // m_TPI keeps the value it had before the call.
        return;
    }
    m_TPI = enclosureTpiFromVpd83(data, sizeof data);
    m_DebugLog->Log() << "m_TPI: " << std::hex << m_TPI << std::dec << std::endl;
}

int QuokkaTarnDevice::getFWImageFiles(ImageFiles* imageFiles) {
    const int rc = imageFiles == nullptr ? TARNSTATUS_IMAGE_NOT_FOUND : imageFiles->loadImageFile(kAnyImage);
    m_DebugLog->Log() << "QuokkaTarnDevice::getFWImageFiles: Loading file(s) rc =" << rc << std::endl;
    return rc;
}

int QuokkaTarnDevice::populateFileVersion(ImageFiles* imageFiles) {
    m_ImageFileCount = imageFiles == nullptr ? 0 : imageFiles->getCount();
    ImageFile* image = nullptr;
    // The family pattern cannot tell the generations apart, so the narrower patterns are tried in
    // turn. The first hit decides m_imageFileType, which depCheck compares with the drive ID.
    if (imageFiles != nullptr && (image = imageFiles->getImage(kQuokkaImage)) != nullptr) {
        m_imageFileType = QUOKKA_IMAGE_QUOKKA;
        m_DebugLog->Log("Setting Quokka image file type!\n");
    } else if (imageFiles != nullptr && (image = imageFiles->getImage(kWallabyImage)) != nullptr) {
        m_imageFileType = QUOKKA_IMAGE_WALLABY;
        m_DebugLog->Log("Setting Wallaby image file type!\n");
    } else {
        m_DebugLog->Log("ImageFile not found.\n");
        m_UpdateStatus = TARNSTATUS_IMAGE_NOT_FOUND;
        markPresentSims(TARNSTATUS_IMAGE_NOT_FOUND);
        return TARNSTATUS_IMAGE_NOT_FOUND;
    }
    return takeImageVersion(image, "Quokka: m_ImageVersion = ", "\n");
}

bool QuokkaTarnDevice::depCheck() {
    if (m_ImageFileCount != 1) {
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        markPresentSims(TARNSTATUS_INVALID_IMAGE);
        return false;
    }
    m_DebugLog->Log() << "m_strIDrive = " << m_strIDriveId << " m_imageFileType = " << m_imageFileType
                      << std::endl;
    // Refuses ID 8529 with a Wallaby image and ID 17189 with a Quokka image. The count is tested
    // first, so a package with two images is reported as invalid whatever their generation.
    if ((m_strIDriveId == kQX2000Id && m_imageFileType == QUOKKA_IMAGE_WALLABY) ||
        (m_strIDriveId == kWallabyId && m_imageFileType == QUOKKA_IMAGE_QUOKKA)) {
        // The other generation's image: this enclosure is no target of the package.
        m_UpdateStatus = TARNSTATUS_NOTPRESENT;
        markPresentSims(TARNSTATUS_NOTPRESENT);
        return false;
    }
    return true;
}

int QuokkaTarnDevice::updateDevice(ImageFiles* imageFiles) {
    m_DebugLog->Log("QuokkaTarnDevice::updateDevice Begin\n");
    m_DebugLog->Log() << "Updating Device - CtrlId:" << std::hex << m_CtrlId << " DeviceId:" << m_DeviceId
                      << std::dec << std::endl;
    // The wide pattern is enough once depCheck has passed: with a single image loaded there is no
    // other it could pick.
    ImageFile* image = imageFiles == nullptr ? nullptr : imageFiles->getImage(kAnyImage);
    if (image == nullptr) {
        m_DebugLog->Log("QuokkaTarnDevice::updateDevice: ImageFile not found.\n");
        m_UpdateStatus = TARNSTATUS_IMAGE_NOT_FOUND;
        return TARNSTATUS_IMAGE_NOT_FOUND;
    }

    m_UpdateStatus = TARNSTATUS_SUCCESS;
    U32 downloadSet = 0; // the first present EMM takes set 0, the next set 1
    for (int i = 0; i < moduleSlots(); ++i) {
        m_DebugLog->Log("QuokkaTarnDevice::updateDevice: Calling download\n");
        if (m_UpdateStatus_Sim[i] == TARNSTATUS_NOTPRESENT)
            continue;
        m_DebugLog->Log("QuokkaTarnDevice::updateDevice: Device Present\n");
        m_downloadTarget = m_DeviceName + " " + m_SIM_Names[i];
        // The set number counts present modules, not slots: with EMM-0 absent, EMM-1 (i = 1) is
        // sent as set 0. The increment is part of the call, so a failed download uses up its
        // number too.
        const U32 result = downLoadFirmwareFile(m_CtrlId, m_DeviceId, image, downloadSet++);
        m_DebugLog->Log() << "Flash of SIM " << i << " complete: lFlashStatus = " << std::hex << result
                          << std::dec << std::endl;
        m_UpdateStatus_Sim[i] = enclosureEmmStatus(result);
        // One success is enough for the reboot flag and one failure for the overall error. The
        // next module is tried either way, and neither outcome undoes the other.
        if (m_UpdateStatus_Sim[i] == TARNSTATUS_SUCCESS)
            m_RebootRequired = true;
        else
            m_UpdateStatus = TARNSTATUS_UNSPECIFIED_ERROR;
    }

    // The new firmware runs after the reset, which only follows when every module took it.
    // An enclosure without a present module took nothing and is not reset.
    if (m_UpdateStatus == TARNSTATUS_SUCCESS && downloadSet > 0 &&
        sendQuokkaScsiReset(m_CtrlId, m_DeviceId, 1) != 0) {
        // The downloads succeeded, but the reset status replaces that success on the present
        // modules too, while m_RebootRequired stays set.
        m_UpdateStatus = TARNSTATUS_RESET_TIMEOUT;
        markPresentSims(TARNSTATUS_RESET_TIMEOUT);
    }
    m_DebugLog->Log() << "m_UpdateStatus = " << std::hex << m_UpdateStatus << std::dec << std::endl;
    return static_cast<int>(m_UpdateStatus);
}
