#include "Common/TarnWrapper.h"

#include <memory>
#include <string>

#include "Common/CLIParser.h"
#include "Common/DebugLog.h"
#include "Common/DeviceEnumerator.h"
#include "Common/FamilyTable.h"
#include "Common/ImageFiles.h"
#include "Common/ImageVerification.h"
#include "Common/TarnConfig.h"
#include "base/Interruption.h"
#include "base/Progress.h"
#include "Common/TarnDevice.h"
#include "Common/TarnStoreLibTalker.h"
#include "Common/UpdateHistory.h"
#include "Common/XmlWriter.h"
#include "Common/ImageFile.h"
#include "SecureKarst.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Exit codes of the process.
const int RC_INVENTORY_FAILED = 1;
const int RC_UPDATE_FAILED = 2;
const int RC_CLI_FAILED = 9;
} // namespace

TarnWrapper::TarnWrapper()
    : m_tarnDeviceVector(nullptr), m_DebugLog(nullptr), m_returnCode(0), m_enumStatus(1),
      AtLeastOneDeviceUpdatedSuccessfully(false)
{
    m_tarnCliParser = std::make_unique<CLIParser>();
    m_TarnStoreLibTalker = std::make_unique<TarnStoreLibTalker>();
    m_tarnDeviceEnumerator = std::make_unique<DeviceEnumerator>(m_TarnStoreLibTalker.get());
    m_tarnXmlWriter = std::make_unique<XMLWriter>();
    m_DebugLog = DebugLog::getInstance();
}

TarnWrapper::~TarnWrapper()
{
    m_DebugLog->Log() << "TarnWrapper:~ started" << std::endl;
    m_tarnXmlWriter.reset(); // closes the output file
    m_tarnCliParser.reset();
    m_tarnDeviceEnumerator.reset(); // and with it every device and the device list
    m_tarnDeviceVector = nullptr;
    if (m_imageFiles != nullptr) {
        m_DebugLog->Log() << "TarnWrapper:deleting m_imageFiles" << std::endl;
        m_imageFiles.reset();
        m_DebugLog->Log() << "TarnWrapper:Finished deleting m_imageFiles" << std::endl;
    }
    releaseTalker();
    m_DebugLog->Log() << "TarnWrapper:~ finished" << std::endl;
    m_DebugLog->disable();
}

void TarnWrapper::releaseTalker()
{
    if (m_TarnStoreLibTalker != nullptr) {
        m_DebugLog->Log() << "TarnWrapper:deleting m_TarnStoreLibTalker" << std::endl;
        m_TarnStoreLibTalker.reset();
        m_DebugLog->Log() << "TarnWrapper:Finished deleting m_TarnStoreLibTalker" << std::endl;
    }
}

void TarnWrapper::runTarn(int argc, char** argv)
{
    if (m_tarnCliParser->parseCLI(argc, argv) != 0) {
        // No output file is set yet: the element follows the usage text on standard output.
        m_tarnXmlWriter->addError(TARNSTATUS_INVALID_CLI_ARGUMENTS);
        m_returnCode = RC_CLI_FAILED;
        return;
    }
    if (m_tarnCliParser->isDebug()) {
        m_DebugLog->enable(m_tarnCliParser->getDebugFilename());
        m_DebugLog->Log() << std::string(47, '=') << std::endl;
        m_DebugLog->LogTime();
        m_DebugLog->Log() << "TarnWrapper: Logging enabled\n\n" << std::endl;
    }
    m_imageDir = m_tarnCliParser->getImageFileDirectory();

    const int mode = m_tarnCliParser->getMode();
    if (mode != CLIParser::MODE_UPDATE && mode != CLIParser::MODE_INVENTORY)
        return;
    m_history = std::make_unique<UpdateHistory>(UpdateHistory::defaultPath(), m_DebugLog);
    m_history->nameInterruptedRuns();
    if (mode == CLIParser::MODE_UPDATE)
        m_history->beginRun(m_tarnCliParser->isCheckMode() ? "check" : "update", argc, argv, m_imageDir);

    if (!m_tarnCliParser->getOutputFileName().empty())
        m_tarnXmlWriter->setFileName(m_tarnCliParser->getOutputFileName());
    m_tarnXmlWriter->addXMLHeader();

    m_tarnDeviceVector = enumerateDevices(m_enumStatus);
    takeAction();
    m_DebugLog->Log() << "TarnWrapper: takeAction complete\n\n" << std::endl;
}

std::vector<TarnDevice*>* TarnWrapper::enumerateDevices(int& enumStatus)
{
    std::vector<TarnDevice*>* devices = m_tarnDeviceEnumerator->populateDeviceVector();
    enumStatus = m_tarnDeviceEnumerator->getEnumStatus();
    return devices;
}

void TarnWrapper::takeAction()
{
    m_DebugLog->Log("TarnWrapper: Begin takeAction +++++++++++\n");
    switch (m_tarnCliParser->getMode()) {
    case CLIParser::MODE_UPDATE: takeUpdateAction(); break;
    case CLIParser::MODE_INVENTORY: takeInventoryAction(); break;
    default: break;
    }
    m_DebugLog->Log("TarnWrapper: After takeAction +++++++++++\n");
}

void TarnWrapper::takeInventoryAction()
{
    m_DebugLog->Log("TarnWrapper: Inventory Mode\n");
    m_tarnXmlWriter->addInventoryHeader();

    if (m_enumStatus != 0) {
        m_tarnXmlWriter->addError(m_enumStatus);
        m_returnCode = RC_INVENTORY_FAILED;
    } else if (stoppedBySignal()) {
        // An inventory cut short lists nothing: a partial list would read as the machine's.
        m_tarnXmlWriter->addError(TARNSTATUS_ABORTED);
        m_returnCode = RC_INVENTORY_FAILED;
    } else {
        m_DebugLog->Log("TarnWrapper: No Error from Enumeration\n");
        if (m_tarnDeviceVector == nullptr) {
            m_DebugLog->Log("TarnWrapper: Inventory vector is NULL\n");
        } else {
            m_DebugLog->Log() << "TarnWrapper: DeviceVector size=" << std::dec << m_tarnDeviceVector->size()
                              << std::endl;
            int firstBadStatus = 0;
            for (TarnDevice* device : *m_tarnDeviceVector) {
                const unsigned int status = device->getUpdateStatus();
                if (status == TARNSTATUS_SUCCESS || status == TARNSTATUS_NOTUPDATED) {
                    m_tarnXmlWriter->addInventoryDeviceInfo(device);
                } else {
                    m_DebugLog->Log() << "TarnWrapper: Device status bad after enum rc=" << std::dec << status
                                      << std::endl;
                    if (firstBadStatus == 0)
                        firstBadStatus = static_cast<int>(status);
                }
            }
            if (firstBadStatus != 0)
                m_tarnXmlWriter->addError(firstBadStatus);
        }
    }

    m_tarnXmlWriter->addInventoryFooter();
    m_DebugLog->Log("TarnWrapper: After INVENTORY\n");
}

// True once a SIGTERM, SIGINT or SIGHUP has come; the first look after it is logged.
bool TarnWrapper::stoppedBySignal()
{
    const int number = Interruption::requested();
    if (number != 0 && !m_signalLogged) {
        m_signalLogged = true;
        m_DebugLog->Log() << "TarnWrapper: signal " << std::dec << number << " received, stopping" << std::endl;
    }
    return number != 0;
}

void TarnWrapper::sleepSeconds(unsigned int seconds, const std::string& why)
{
    Progress::wait(seconds, why);
}

TarnDevice* TarnWrapper::getFamilyDevice(int targetDeviceFamily)
{
    if (const FamilyRow* row = familyRow(targetDeviceFamily)) {
        m_DebugLog->Log(std::string("TarnWrapper: target device is ") + row->name + "\n");
        return row->makeImageLoader(m_TarnStoreLibTalker.get()).release();
    }
    m_DebugLog->Log("ERROR: TarnWrapper: unknown target device\n");
    return nullptr;
}

namespace {
// A failed step of the hand-off: the library's code is read before the object goes, the
// line is written after.
bool handOffFailed(DebugLog* log, std::unique_ptr<secureKarst>& kal, const char* text)
{
    const unsigned int code = kal->getKALError();
    kal.reset();
    log->Log() << text << std::dec << code << std::endl;
    return false;
}

// The copy is filed under the component ID of the package's package.xml; without one no copy
// is made, while the document and exit code stay those of the update. The code alone is
// easy to miss, so the reason goes to the debug log in words and to a person at a terminal.
void explainPackageXml(DebugLog* log, const std::string& packageXml)
{
    struct stat st {};
    const bool found = lstat(packageXml.c_str(), &st) == 0;
    const std::string why = found ? packageXml + " names no usable component ID"
                                  : "no package.xml in the image folder or the current folder";
    log->Log() << "TarnWrapper::UpdateRollBackRepository: KAL_PACKAGEXMLERROR (" << std::dec
               << unsigned(KAL_PACKAGEXMLERROR) << "): " << why << "; the rollback copy is not made" << std::endl;
    Progress::step("the rollback copy into the embedded store was not made: " + why + " (KAL error " +
                   std::to_string(unsigned(KAL_PACKAGEXMLERROR)) + ")");
}
} // namespace

bool TarnWrapper::UpdateRollBackRepository(ImageFiles* imageFiles)
{
    m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository:Attempting to update the rollback repository"
                      << std::endl;
    std::unique_ptr<secureKarst> kal = std::make_unique<secureKarst>();
    if (stoppedBySignal())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository: stopped by a signal rc:");
    if (!kal->m_libReady)
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository: KAL creation failed rc:");
    if (kal->IsKarstPresent() != fullKarstPresent) {
        kal.reset();
        m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository: System does not support system rollback"
                          << std::endl;
        return true;
    }
    if (!kal->secureKarstInit())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository: KAL init failed rc:");
    if (stoppedBySignal())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository: stopped by a signal rc:");
    if (!kal->StartCopyFile())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository: StartCopyFile failed rc:");

    std::vector<ImageFile*>* images = imageFiles ? imageFiles->getImageVector() : nullptr;
    const size_t count = images ? images->size() : 0;
    m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository: imagefilecount = " << std::dec << count
                      << std::endl;
    for (size_t i = 0; i < count; i++) {
        const std::string& path = (*images)[i]->getFullPath();
        m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository:AddNFile adding:" << path << std::endl;
        if (!kal->AddNFile(path)) {
            const bool noPackageXml = kal->getKALError() == KAL_PACKAGEXMLERROR;
            handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository:AddNFile failed rc:");
            if (noPackageXml)
                explainPackageXml(m_DebugLog, packageXmlFor(path));
            return false;
        }
        if (stoppedBySignal())
            return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository: stopped by a signal rc:");
    }
    if (!kal->CompleteCopyFile())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository:CompleteCopyFile failed rc:");
    if (!kal->EndCopyFile())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository:EndCopyFile failed rc:");
    kal.reset();
    return true;
}

// What the device walk of one update carries from device to device to the end of the action.
struct TarnWrapper::UpdateProgress {
    // What the checks decided for one device of the family, in list order.
    enum Decision { REPORT_ONLY, CURRENT, WANTED };
    struct Planned {
        TarnDevice* device;
        Decision decision;
    };
    std::vector<Planned> plan;
    bool abortSeen = false;  // a device reported an abort error: no further updates
    bool firstUpdate = true; // no wait before the first update
    U8 processWaitTime = 0;  // the longest processing time of the devices updated
    bool rebootRequired = false;
    int rollbackCopy = -1; // the hand-off: -1 not tried, 0 failed, 1 done
};

void TarnWrapper::takeUpdateAction()
{
    m_DebugLog->Log("TarnWrapper: Execution Mode\n");
    m_tarnXmlWriter->addUpdateHeader();

    UpdateProgress progress;
    if (m_enumStatus != 0) {
        reportError(m_enumStatus);
        m_returnCode = RC_UPDATE_FAILED;
    } else if (!updateFamily(progress)) {
        recordFinished(progress);
        return; // ended with its own footer
    }
    finishUpdate(progress);
    recordFinished(progress);
}

// The image folder's family, its images and the walk over its devices. False when the action
// ended early (no family recognised, or the family's own precondition failed): the footer is
// then written and the talker is left to the driver's destructor.
bool TarnWrapper::updateFamily(UpdateProgress& progress)
{
    // never its own output
    m_imageFiles = std::make_unique<ImageFiles>(m_imageDir, m_tarnXmlWriter->outputFiles());
    const int targetDeviceFamily = m_imageFiles->getTargetDeviceFromImageFiles();
    std::unique_ptr<TarnDevice> ImageLoader(getFamilyDevice(targetDeviceFamily));
    if (!ImageLoader) {
        // No family recognised: reported in the document only. A family this build has no
        // loader for counts as unrecognised images, so the document carries a status code
        // rather than a family code.
        reportError(targetDeviceFamily < 0 ? TARNSTATUS_IMAGE_NOT_FOUND : targetDeviceFamily);
        m_tarnXmlWriter->addUpdateFooter(false);
        return false;
    }
    if (ImageLoader->checkFamilySystemDep() != 0) {
        reportError(static_cast<int>(ImageLoader->getUpdateStatus()));
        m_tarnXmlWriter->addUpdateFooter(false);
        return false;
    }

    m_DebugLog->Log("TarnWrapper: getting FWImageFiles\n");
    const int imageLoadRC = ImageLoader->getFWImageFiles(m_imageFiles.get());
    if (imageLoadRC != 0) {
        reportError(imageLoadRC);
        m_returnCode = RC_UPDATE_FAILED;
    } else if (!imagesVerified()) {
        reportError(TARNSTATUS_IMAGES_NOT_VERIFIED);
        m_returnCode = RC_UPDATE_FAILED;
    } else if (m_tarnDeviceVector == nullptr) {
        m_DebugLog->Log("TarnWrapper:Enumeration did not find any devices\n");
    } else {
        m_DebugLog->Log("TarnWrapper: Begin loop thru SAS devices\n");
        planUpdates(targetDeviceFamily, progress);
        for (const UpdateProgress::Planned& planned : progress.plan)
            updateOneDevice(planned.device, planned.decision, progress);
    }
    handOverImages(ImageLoader.get(), progress);
    return true;
}

// The loaded images against the folder's manifest and signature and the host's policy,
// before any device is touched. A failure names the file and the reason in the debug log and,
// for a person watching, on the terminal.
bool TarnWrapper::imagesVerified()
{
    static const std::vector<ImageFile*> kNone;
    const std::vector<ImageFile*>* images = m_imageFiles->getImageVector();
    const ImageVerification result = verifyImages(m_imageDir, images != nullptr ? *images : kNone, tarnConfigDir(),
                                                  m_tarnCliParser->getVerifyPolicy());
    if (m_history)
        m_history->verification(result);
    if (result.verified) {
        m_DebugLog->Log() << "TarnWrapper: image files verified: " << result.level << std::endl;
        return true;
    }
    const std::string text = result.file + ": " + result.reason;
    m_DebugLog->Log() << "TarnWrapper: The image files could not be verified: " << text << std::endl;
    Progress::step("The image files could not be verified: " + text);
    if (m_history)
        m_history->started(m_imageFiles.get()); // with the digests of the images refused
    return false;
}

// Every device is checked before the first one is flashed, so that the history's "started"
// record names the devices the run is about to flash, and is on the disk before the first
// flash command goes out. The document keeps the list order.
void TarnWrapper::planUpdates(int targetDeviceFamily, UpdateProgress& progress)
{
    for (TarnDevice* currDevice : *m_tarnDeviceVector)
        planOneDevice(currDevice, targetDeviceFamily, progress);
    if (!m_history)
        return;
    for (const UpdateProgress::Planned& planned : progress.plan)
        if (planned.decision == UpdateProgress::WANTED)
            m_history->addPlannedDevice(planned.device);
    m_history->started(m_imageFiles.get());
}

void TarnWrapper::planOneDevice(TarnDevice* currDevice, int targetDeviceFamily, UpdateProgress& progress)
{
    m_DebugLog->Log("TarnWrapper: Begin Device update ------------------\n");
    m_DebugLog->LogTime();
    if (!currDevice->isFamilyDeviceType(targetDeviceFamily)) {
        m_DebugLog->Log("TarnWrapper: Wrong Device Class. This is not the target device.\n");
        return;
    }
    m_DebugLog->Log() << "TarnWrapper: CtrlId=" << std::hex << currDevice->getCtrlId()
                      << " DeviceId=" << currDevice->getDeviceId() << std::dec << std::endl;
    currDevice->setDeviceID(m_tarnCliParser->getDeviceId());
    switch (checkDevice(currDevice)) {
    case CHECK_SKIPPED: return;
    case CHECK_FAILED: progress.plan.push_back({currDevice, UpdateProgress::REPORT_ONLY}); return;
    case CHECK_PASSED: break;
    }
    if (!m_tarnCliParser->isForceMode() && !currDevice->isOutOfDate()) {
        m_DebugLog->Log("TarnWrapper: No update needed\n");
        progress.plan.push_back({currDevice, UpdateProgress::CURRENT});
    } else {
        progress.plan.push_back({currDevice, UpdateProgress::WANTED});
    }
}

void TarnWrapper::updateOneDevice(TarnDevice* currDevice, int decision, UpdateProgress& progress)
{
    if (decision == UpdateProgress::WANTED) {
        if (progress.abortSeen || stoppedBySignal())
            currDevice->setAbortedState();
        else if (m_tarnCliParser->isCheckMode())
            markWouldUpdate(currDevice);
        else
            flashDevice(currDevice, progress);
    }
    reportDevice(currDevice);
    if (decision != UpdateProgress::REPORT_ONLY && currDevice->getRebootRequired())
        progress.rebootRequired = true;
}

// The image versions and the device's dependencies: passed; failed (reported with its
// status); or skipped as not a target of this package.
TarnWrapper::CheckResult TarnWrapper::checkDevice(TarnDevice* currDevice)
{
    const int status = currDevice->populateFileVersion(m_imageFiles.get());
    if (status != TARNSTATUS_SUCCESS && status != TARNSTATUS_NOTUPDATED) {
        m_DebugLog->Log("TarnWrapper: error from populateFileVersion\n");
        m_returnCode = RC_UPDATE_FAILED;
        return CHECK_FAILED;
    }
    if (!currDevice->depCheck()) {
        if (currDevice->getUpdateStatus() == TARNSTATUS_NOTPRESENT)
            return CHECK_SKIPPED;
        m_DebugLog->Log() << "TarnWrapper: error from depCheck:" << std::dec << currDevice->getUpdateStatus()
                          << std::endl;
        m_returnCode = RC_UPDATE_FAILED;
        return CHECK_FAILED;
    }
    return CHECK_PASSED;
}

// What the document says of a device, and the history with it.
void TarnWrapper::reportDevice(TarnDevice* currDevice)
{
    m_tarnXmlWriter->addUpdateDeviceInfo(currDevice);
    if (m_history)
        m_history->addReportedDevice(currDevice, *m_tarnXmlWriter);
}

void TarnWrapper::reportError(int status)
{
    m_tarnXmlWriter->addError(status);
    if (m_history)
        m_history->addError(status, *m_tarnXmlWriter);
}

// One update: the wait between devices (never before the first), the flash, and what its
// outcome means for the rest of the run.
// A check run sends nothing and waits for nothing: no device is updated in it.
void TarnWrapper::markWouldUpdate(TarnDevice* currDevice)
{
    m_DebugLog->Log("TarnWrapper: Check run, the device would be updated\n");
    currDevice->setWouldUpdateState();
}

void TarnWrapper::flashDevice(TarnDevice* currDevice, UpdateProgress& progress)
{
    if (progress.firstUpdate) {
        progress.firstUpdate = false;
    } else {
        const int delay = currDevice->getMultipleDeviceDelay();
        if (delay > 0) {
            m_DebugLog->Log() << "TarnWrapper: TakeUpdateAction: Waiting between devices for " << std::dec
                              << delay << " seconds" << std::endl;
            sleepSeconds(static_cast<unsigned int>(delay), "Waiting before the next device");
        }
    }
    if (stoppedBySignal()) {
        currDevice->setAbortedState(); // the signal came during the wait
        return;
    }
    Progress::step("Updating " + currDevice->getDeviceName());
    {
        // A flash cut off half-way can leave the device without firmware: a signal waits.
        Interruption::FlashInProgress flashing;
        currDevice->updateDevice(m_imageFiles.get());
    }
    Progress::step(currDevice->getDeviceName() +
                   (currDevice->getUpdateStatus() == TARNSTATUS_SUCCESS
                        ? ": updated"
                        : ": failed, status " + std::to_string(currDevice->getUpdateStatus())));
    progress.abortSeen = currDevice->isAbortError();
    if (currDevice->getUpdateStatus() != TARNSTATUS_SUCCESS) {
        m_DebugLog->Log("TarnWrapper:Device failed to update successfully\n");
        m_returnCode = RC_UPDATE_FAILED;
    } else {
        m_DebugLog->Log("TarnWrapper:Device updated successfully\n");
        AtLeastOneDeviceUpdatedSuccessfully = true;
        if (currDevice->getProcessTime() > progress.processWaitTime)
            progress.processWaitTime = currDevice->getProcessTime();
    }
}

// After the walk: the applied images go to the rollback repository when the family keeps one.
void TarnWrapper::handOverImages(TarnDevice* imageLoader, UpdateProgress& progress)
{
    if (!AtLeastOneDeviceUpdatedSuccessfully) {
        m_DebugLog->Log("TarnWrapper:No devicea updated.\n");
        return;
    }
    m_DebugLog->Log("TarnWrapper:At least one device updated.\n");
    if (stoppedBySignal())
        return; // the rollback copy is not started
    if (imageLoader->KarstRoolbackSupported()) {
        m_DebugLog->Log("TarnWrapper:Device supports rolback.\n");
        const bool copied = UpdateRollBackRepository(m_imageFiles.get());
        progress.rollbackCopy = copied ? 1 : 0;
        if (!copied)
            m_DebugLog->Log("TarnWrapper: IE failed to update rollback repository\n");
    }
}

// The library is released before the one wait for the longest processing time, and both
// come before the footer.
void TarnWrapper::finishUpdate(const UpdateProgress& progress)
{
    if (stoppedBySignal())
        m_returnCode = RC_UPDATE_FAILED;
    releaseTalker();
    if (progress.processWaitTime != 0 && AtLeastOneDeviceUpdatedSuccessfully) {
        m_DebugLog->Log("TarnWrapper: Waiting for Process Time\n");
        sleepSeconds(progress.processWaitTime, "Waiting for the updated devices to settle");
    }
    m_tarnXmlWriter->addUpdateFooter(progress.rebootRequired);
}

// The run's "finished" record, once the document is complete.
void TarnWrapper::recordFinished(const UpdateProgress& progress)
{
    if (m_history)
        m_history->finished(progress.rebootRequired, progress.rollbackCopy, m_returnCode);
}
