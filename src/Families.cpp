// The family table of this build: the one place that names every family.
#include "Common/FamilyTable.h"

#include "HYSASBP/HYSASBPTarnDevice.h"
#include "Quokka/QuokkaTarnDevice.h"
#include "SASCtrl/SASControllerTarnDevice.h"
#include "SASHDD/SASHardDriveTarnDevice.h"
#include "Vireo/VireoTarnDevice.h"

namespace {

// Builds a device through its default constructor, with no controller or address, and ignores the
// talker it is handed. The parameter stays so that the function fits the signature a table row
// expects.
template <typename Device> std::unique_ptr<TarnDevice> loader(TarnStoreLibTalker*) {
    return std::make_unique<Device>();
}

std::unique_ptr<TarnDevice> vireo(const DeviceSite& s) {
    return std::make_unique<VireoTarnDevice>(static_cast<int>(s.ctrlId), s.index, s.talker);
}
std::unique_ptr<TarnDevice> sasController(const DeviceSite& s) {
    return std::make_unique<SASControllerTarnDevice>(static_cast<int>(s.ctrlId), s.index, s.talker);
}
std::unique_ptr<TarnDevice> drive(const DeviceSite& s) {
    return std::make_unique<SASHardDriveTarnDevice>(s.ctrlId, s.deviceId, s.kind, s.talker);
}
// The drive class needs its own loader because it is constructed with the talker, which the
// template above would drop.
std::unique_ptr<TarnDevice> driveLoader(TarnStoreLibTalker* talker) {
    return std::make_unique<SASHardDriveTarnDevice>(talker);
}
std::unique_ptr<TarnDevice> backplane(const DeviceSite& s) {
    return std::make_unique<HYSASBPTarnDevice>(s.ctrlId, s.deviceId, s.index, s.talker);
}
// The kind picks the model name and drive ID in the constructor, while hotPlug is just stored and
// logged there.
std::unique_ptr<TarnDevice> enclosure(const DeviceSite& s) {
    return std::make_unique<QuokkaTarnDevice>(s.ctrlId, s.deviceId, s.index, s.hotPlug, s.talker, s.kind);
}

} // namespace

const std::vector<FamilyRow>& familyTable() {
    // Built once, on the first call, and then shared through the const reference. Each row pairs a
    // loader with the function that builds a device for a found site.
    static const std::vector<FamilyRow> rows = {
        {VIREO_FAMILY, "VIREO_FAMILY", VIREO_IMAGE_TEMPLATE, loader<VireoTarnDevice>, vireo},
        {SAS_FAMILY, "SAS_FAMILY", SAS_FIRMWARE_TEMPLATE, loader<SASControllerTarnDevice>, sasController},
        {BP_FAMILY, "BP_FAMILY", BACKPLANE_IMAGE_TEMPLATE, loader<HYSASBPTarnDevice>, backplane},
        {QUOKKA_FAMILY, "QUOKKA_FAMILY", ENCLOSURE_IMAGE_TEMPLATE, loader<QuokkaTarnDevice>, enclosure},
        {SASHDD_FAMILY, "SASHDD_FAMILY", DRIVE_IMAGE_TEMPLATE, driveLoader, drive},
    };
    return rows;
}
