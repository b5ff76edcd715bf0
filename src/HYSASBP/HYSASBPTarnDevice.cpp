/*
 * Runs the firmware update of an internal backplane with two modules, the media bay in slot 0 and
 * the backplane itself in slot 1. The constructor reads the installed versions, and from them the
 * slots are marked present or absent. populateFileVersion has to run before depCheck, since it
 * stores the image count that depCheck tests. updateDevice then downloads the same image once per
 * present slot and passes each result through applyDownloadResult into m_UpdateStatus_Sim, from
 * which the overall m_UpdateStatus is worked out.
 */
#include "HYSASBP/HYSASBPTarnDevice.h"

#include "Common/DebugLog.h"
#include "Common/EnclosureFirmware.h"
#include "Common/ImageFile.h"
#include "Common/ImageFiles.h"
#include "Common/TarnStoreLibTalker.h"

#include <memory>
#include <sstream>

namespace {

const char* const kImageName = BACKPLANE_IMAGE_TEMPLATE;
// The slot numbers index the name, version and status members, and updateDevice walks them
// upwards, so they also fix the flash order. The version check after the backplane's download
// counts on the media bay being done by then.
constexpr int kAlcove = 0;
constexpr int kBackplane = 1;
constexpr int kSims = 2;

} // namespace

// The tests rely on their order, as each range starts where the one before it ended: 0x01000001 is
// past 0x00FFFFFF and within 0x01000002, hence an invalid image, while 0x01000003 matches nothing
// and falls to the last return.
unsigned int backplaneSimStatus(U32 result) {
    if (result == 0)
        return TARNSTATUS_SUCCESS;
    if (result <= 0x00FFFFFF)
        return TARNSTATUS_UNSPECIFIED_ERROR;
    if (result <= 0x01000002)
        return TARNSTATUS_INVALID_IMAGE;
    if (result == 0x02000000 || result == 0x02000002)
        return TARNSTATUS_FLASH_UTILITY_FAILED;
    if (result == 0x03000000 || result == 0x03000004 || result == 0x03000005 ||
        (result >= 0x03000007 && result <= 0x0300000D) || result == 0x04000000)
        return TARNSTATUS_LIBRARY_PROBLEM;
    return TARNSTATUS_UNSPECIFIED_ERROR;
}

HYSASBPTarnDevice::HYSASBPTarnDevice(unsigned long ctrlId, unsigned short deviceId, int index,
                                     TarnStoreLibTalker* talker)
    : TarnEnclosureDevice(static_cast<U32>(ctrlId), deviceId, kSims, talker) {
    m_DebugLog->Log("HYSASBPTarnDevice created\n");
    m_strIDriveId = "11204";
    m_SIM_Names[kAlcove] = "Alcove";
    m_SIM_Names[kBackplane] = "Backplane";
    SetEnclosureInfo();
    std::ostringstream name;
    // Only the low 24 bits of the controller ID are shown, in decimal: ID 0x01000002 with index 0
    // reads "SAS/SATA Backplane 2:0".
    name << "SAS/SATA Backplane " << (ctrlId & 0xFFFFFF) << ":" << index;
    m_DeviceName = name.str();
    m_myDeviceType = BP_FAMILY;
}

HYSASBPTarnDevice::HYSASBPTarnDevice() {
    m_myDeviceType = BP_FAMILY;
}

HYSASBPTarnDevice::~HYSASBPTarnDevice() = default;

void HYSASBPTarnDevice::SetEnclosureInfo() {
    unsigned char* page = nullptr;
    U16 length = 0;
    // Without a talker the nonzero 3 stands in for a failed read, so both cases end with "NONE"
    // versions.
    const int rc = m_storeLibTalker == nullptr
                       ? 3
                       : m_storeLibTalker->ReceiveDiagnosticResult(m_CtrlId, m_DeviceId, 0x04, page, length);
    // Takes over the page buffer at once, so that it is released with delete[] on every way out.
    const std::unique_ptr<unsigned char[]> owned(page);
    // Every version the page holds is taken: one too short for the media bay's bytes still
    // tells the backplane's; one too short for the backplane's counts as unreadable.
    const BackplaneStatus status =
        rc == 0 && page != nullptr ? parseBackplaneStatus(page, length) : BackplaneStatus();
    if (!status.valid) {
        m_DebugLog->Log("TarnEnclosureDevice: error setting :none\n");
        m_Fw_Sim_Initial[kAlcove] = "NONE";
        m_Fw_Sim_Initial[kBackplane] = "NONE";
    } else {
        m_DebugLog->Log("TarnEnclosureDevice: good setting version\n");
        m_Fw_Sim_Initial[kBackplane] = status.backplaneVersion;
        m_Fw_Sim_Initial[kAlcove] = status.alcoveVersion;
        m_DebugLog->Log() << "TarnEnclosureDevice: FW SIM0:" << m_Fw_Sim_Initial[kAlcove] << std::endl;
        m_DebugLog->Log() << "TarnEnclosureDevice: FW SIM1:" << m_Fw_Sim_Initial[kBackplane] << std::endl;
    }

    // Comes after both branches, since a module's presence follows from the version text just
    // stored.
    setModulePresence(true);
}

int HYSASBPTarnDevice::getFWImageFiles(ImageFiles* imageFiles) {
    const int rc = imageFiles == nullptr ? TARNSTATUS_IMAGE_NOT_FOUND : imageFiles->loadImageFile(kImageName);
    m_DebugLog->Log() << "HYSASBPTarnDevice::getFWImageFiles: Loading file(s) rc =" << rc << std::endl;
    return rc;
}

int HYSASBPTarnDevice::populateFileVersion(ImageFiles* imageFiles) {
    m_ImageFileCount = imageFiles == nullptr ? 0 : imageFiles->getCount();
    return takeImageVersion(imageFiles == nullptr ? nullptr : imageFiles->getImage(kImageName),
                            "SASBP: m_ImageVersion = >", "<\n");
}

bool HYSASBPTarnDevice::depCheck() {
    if (m_ImageFileCount == 1)
        return true;
    m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
    markPresentSims(TARNSTATUS_INVALID_IMAGE);
    return false;
}

// The version check after the backplane's download speaks for both modules: the backplane
// itself (0x1000004) and the media bay flashed just before it (0x1000008). When only the
// media bay disagrees, the backplane's own download and version are good.
void HYSASBPTarnDevice::applyDownloadResult(int sim, U32 result) {
    // Only a media bay whose own download succeeded can turn into a mismatch. An absent one keeps
    // TARNSTATUS_NOTPRESENT and a failed one keeps its own error.
    const bool alcoveSeen = m_UpdateStatus_Sim[kAlcove] == TARNSTATUS_SUCCESS;
    switch (result) {
    case ENCLOSURE_RC_BP_VERSION:
        m_UpdateStatus_Sim[kBackplane] = TARNSTATUS_VERSION_MISMATCH;
        break;
    case ENCLOSURE_RC_AC_VERSION:
        if (alcoveSeen)
            m_UpdateStatus_Sim[kAlcove] = TARNSTATUS_VERSION_MISMATCH;
        if (sim == kBackplane)
            m_UpdateStatus_Sim[kBackplane] = TARNSTATUS_SUCCESS;
        break;
    case ENCLOSURE_RC_BOTH_VERSIONS:
        m_UpdateStatus_Sim[kBackplane] = TARNSTATUS_VERSION_MISMATCH;
        if (alcoveSeen)
            m_UpdateStatus_Sim[kAlcove] = TARNSTATUS_VERSION_MISMATCH;
        break;
    default:
        m_UpdateStatus_Sim[sim] = backplaneSimStatus(result);
        break;
    }
}

// The versions the check after the backplane's download read are what the modules run now:
// the backplane's own and, for a present media bay (flashed just before it), the media bay's;
// a text is empty when the page did not show it.
void HYSASBPTarnDevice::keepReadBack() {
    if (!m_bpReadBack.read)
        return;
    m_ReadBackVersions[m_SIM_Names[kBackplane]] = m_bpReadBack.backplane;
    if (m_UpdateStatus_Sim[kAlcove] != TARNSTATUS_NOTPRESENT)
        m_ReadBackVersions[m_SIM_Names[kAlcove]] = m_bpReadBack.alcove;
}

int HYSASBPTarnDevice::updateDevice(ImageFiles* imageFiles) {
    m_DebugLog->Log("HYSASBPTarnDevice::updateDevice: Starting\n");
    ImageFile* image = imageFiles == nullptr ? nullptr : imageFiles->getImage(kImageName);
    // A nonzero rc ends the update before m_UpdateStatus is reset and before a module is touched.
    if (const int rc = checkImageLoaded(image, "HYSASBPTarnDevice::updateDevice: ImageFile not found.\n",
                                        "HYSASBPTarnDevice::updateDevice: ImageFilesObject is empty!\n"))
        return rc;

    m_UpdateStatus = TARNSTATUS_SUCCESS;
    // A failed media bay does not stop the loop: the backplane is still flashed, and the error set
    // in m_UpdateStatus is not turned back to success by a later slot.
    for (int i = 0; i < moduleSlots(); ++i) {
        if (m_UpdateStatus_Sim[i] == TARNSTATUS_NOTPRESENT)
            continue;
        m_DebugLog->Log("HYSASBPTarnDevice::Calling update lib\n");
        m_DebugLog->Log() << "HYSASBPTarnDevice::filepath=" << image->getFullPath() << std::endl;
        const U32 set = i == kAlcove ? ENCLOSURE_SET_ALCOVE : ENCLOSURE_SET_BACKPLANE;
        m_downloadTarget = m_DeviceName + " " + m_SIM_Names[i];
        const U32 result = downLoadFirmwareFile(m_CtrlId, m_DeviceId, image, set);
        m_DebugLog->Log() << "HYSASBPTarnDevice::updateDevice: flash udate rc=" << std::hex << result
                          << std::dec << std::endl;
        applyDownloadResult(i, result);
        keepReadBack();
        // The backplane's download can succeed and still reveal a bad media bay. With
        // ENCLOSURE_RC_AC_VERSION at i = 1, slot 1 becomes a success and slot 0 turns from success
        // to mismatch, so the second half of the test fails the whole update. With an absent media
        // bay, slot 0 stays TARNSTATUS_NOTPRESENT and the same result leaves the update
        // successful.
        const bool alcoveMismatch = result == ENCLOSURE_RC_AC_VERSION || result == ENCLOSURE_RC_BOTH_VERSIONS;
        if (m_UpdateStatus_Sim[i] != TARNSTATUS_SUCCESS ||
            (alcoveMismatch && m_UpdateStatus_Sim[kAlcove] == TARNSTATUS_VERSION_MISMATCH)) {
            m_DebugLog->Log() << "Flash Failed. lFlashStatus = " << std::hex << result << std::dec
                              << std::endl;
            m_UpdateStatus = TARNSTATUS_UNSPECIFIED_ERROR;
        }
    }
    return static_cast<int>(m_UpdateStatus);
}
