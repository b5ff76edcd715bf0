#include "Common/TarnWrapper.h"

#include <string>

#include "Common/CLIParser.h"
#include "Common/DebugLog.h"
#include "Common/DeviceEnumerator.h"
#include "Common/ImageFiles.h"
#include "Common/TarnDevice.h"
#include "Common/TarnStoreLibTalker.h"
#include "Common/XmlWriter.h"
#include "Common/ImageFile.h"
#include "Vireo/VireoTarnDevice.h"
#include "SecureKarst.h"

#include <memory>
#include <unistd.h>

namespace {
// Exit codes of the process.
const int RC_INVENTORY_FAILED = 1;
const int RC_UPDATE_FAILED = 2;
const int RC_CLI_FAILED = 9;
} // namespace

TarnWrapper::TarnWrapper()
    : m_tarnXmlWriter(nullptr), m_tarnCliParser(nullptr), m_tarnDeviceEnumerator(nullptr),
      m_tarnDeviceVector(nullptr), m_DebugLog(nullptr), m_imageFiles(nullptr), m_returnCode(0),
      m_TarnStoreLibTalker(nullptr), AtLeastOneDeviceUpdatedSuccessfully(false)
{
    m_tarnCliParser = new CLIParser();
    m_TarnStoreLibTalker = new TarnStoreLibTalker();
    m_tarnDeviceEnumerator = new DeviceEnumerator(m_TarnStoreLibTalker);
    m_tarnXmlWriter = new XMLWriter();
    m_DebugLog = DebugLog::getInstance();
}

TarnWrapper::~TarnWrapper()
{
    m_DebugLog->Log() << "TarnWrapper:~ started" << std::endl;
    delete m_tarnXmlWriter; // closes the output file
    m_tarnXmlWriter = nullptr;
    delete m_tarnCliParser;
    m_tarnCliParser = nullptr;
    delete m_tarnDeviceEnumerator; // and with it every device and the device list
    m_tarnDeviceEnumerator = nullptr;
    m_tarnDeviceVector = nullptr;
    if (m_imageFiles != nullptr) {
        m_DebugLog->Log() << "TarnWrapper:deleting m_imageFiles" << std::endl;
        delete m_imageFiles;
        m_imageFiles = nullptr;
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
        delete m_TarnStoreLibTalker;
        m_TarnStoreLibTalker = nullptr;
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

    if (!m_tarnCliParser->getOutputFileName().empty())
        m_tarnXmlWriter->setFileName(m_tarnCliParser->getOutputFileName());
    m_tarnXmlWriter->addXMLHeader();

    m_tarnDeviceVector = m_tarnDeviceEnumerator->populateDeviceVector();
    takeAction();
    m_DebugLog->Log() << "TarnWrapper: takeAction complete\n\n" << std::endl;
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

    const int enumStatus = m_tarnDeviceEnumerator->getEnumStatus();
    if (enumStatus != 0) {
        m_tarnXmlWriter->addError(enumStatus);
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

namespace {
// A whole wait, also when a signal cuts a sleep short.
void sleepSeconds(unsigned int seconds)
{
    while (seconds > 0)
        seconds = sleep(seconds);
}
} // namespace

TarnDevice* TarnWrapper::getFamilyDevice(int targetDeviceFamily)
{
    switch (targetDeviceFamily) {
    case VIREO_FAMILY:
        m_DebugLog->Log("TarnWrapper: target device is VIREO_FAMILY\n");
        return new VireoTarnDevice();
    case SAS_FAMILY:
    case BP_FAMILY:
    case QUOKKA_FAMILY:
    case SASHDD_FAMILY:
        // Families not part of this build are treated like an unknown one.
        m_DebugLog->Log() << "TarnWrapper: target device family " << std::dec << targetDeviceFamily
                          << " is not supported in this build" << std::endl;
        break;
    default: break;
    }
    m_DebugLog->Log("ERROR: TarnWrapper: unknown target device\n");
    return nullptr;
}

#if TARN_KAL_HOST_OPS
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
} // namespace

bool TarnWrapper::UpdateRollBackRepository(ImageFiles* imageFiles)
{
    m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository:Attempting to update the rollback repository"
                      << std::endl;
    std::unique_ptr<secureKarst> kal(new secureKarst());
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
    if (!kal->StartCopyFile())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository: StartCopyFile failed rc:");

    std::vector<ImageFile*>* images = imageFiles ? imageFiles->getImageVector() : nullptr;
    const size_t count = images ? images->size() : 0;
    m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository: imagefilecount = " << std::dec << count
                      << std::endl;
    for (size_t i = 0; i < count; i++) {
        const std::string& path = (*images)[i]->getFullPath();
        m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository:AddNFile adding:" << path << std::endl;
        if (!kal->AddNFile(path))
            return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository:AddNFile failed rc:");
    }
    if (!kal->CompleteCopyFile())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository:CompleteCopyFile failed rc:");
    if (!kal->EndCopyFile())
        return handOffFailed(m_DebugLog, kal, "TarnWrapper::UpdateRollBackRepository:EndCopyFile failed rc:");
    kal.reset();
    return true;
}
#else
// This build has no host integration for the embedded store; a successful update is not
// affected by it.
bool TarnWrapper::UpdateRollBackRepository(ImageFiles*)
{
    m_DebugLog->Log() << "TarnWrapper::UpdateRollBackRepository:Attempting to update the rollback repository"
                      << std::endl;
    return false;
}
#endif

void TarnWrapper::takeUpdateAction()
{
    m_DebugLog->Log("TarnWrapper: Execution Mode\n");
    m_tarnXmlWriter->addUpdateHeader();

    U8 deviceProcessWaitTime = 0;
    bool blRebootRequired = false;

    const int enumStatus = m_tarnDeviceEnumerator->getEnumStatus();
    if (enumStatus != 0) {
        m_tarnXmlWriter->addError(enumStatus);
        m_returnCode = RC_UPDATE_FAILED;
    } else {
        m_imageFiles = new ImageFiles(m_imageDir);
        const int targetDeviceFamily = m_imageFiles->getTargetDeviceFromImageFiles();
        TarnDevice* ImageLoader = getFamilyDevice(targetDeviceFamily);
        if (ImageLoader == nullptr) {
            // No family recognised: reported in the document only, the talker goes with the driver.
            // A family this build has no loader for counts as unrecognised images, so the
            // document carries a status code rather than a family code.
            m_tarnXmlWriter->addError(targetDeviceFamily < 0 ? TARNSTATUS_IMAGE_NOT_FOUND : targetDeviceFamily);
            m_tarnXmlWriter->addUpdateFooter(false);
            return;
        }
        if (ImageLoader->checkFamilySystemDep() != 0) {
            m_tarnXmlWriter->addError(static_cast<int>(ImageLoader->getUpdateStatus()));
            m_tarnXmlWriter->addUpdateFooter(false);
            delete ImageLoader;
            return;
        }

        m_DebugLog->Log("TarnWrapper: getting FWImageFiles\n");
        const int imageLoadRC = ImageLoader->getFWImageFiles(m_imageFiles);
        if (imageLoadRC != 0) {
            m_tarnXmlWriter->addError(imageLoadRC);
            m_returnCode = RC_UPDATE_FAILED;
        } else if (m_tarnDeviceVector == nullptr) {
            m_DebugLog->Log("TarnWrapper:Enumeration did not find any devices\n");
        } else {
            m_DebugLog->Log("TarnWrapper: Begin loop thru SAS devices\n");
            bool abortSeen = false;
            bool firstUpdate = true;
            for (TarnDevice* currDevice : *m_tarnDeviceVector) {
                m_DebugLog->Log("TarnWrapper: Begin Device update ------------------\n");
                m_DebugLog->LogTime();
                if (!currDevice->isFamilyDeviceType(targetDeviceFamily)) {
                    m_DebugLog->Log("TarnWrapper: Wrong Device Class. This is not the target device.\n");
                    continue;
                }
                m_DebugLog->Log() << "TarnWrapper: CtrlId=" << std::hex << currDevice->getCtrlId()
                                  << " DeviceId=" << currDevice->getDeviceId() << std::dec << std::endl;
                currDevice->setDeviceID(m_tarnCliParser->getDeviceId());

                const int status = currDevice->populateFileVersion(m_imageFiles);
                if (status != TARNSTATUS_SUCCESS && status != TARNSTATUS_NOTUPDATED) {
                    m_DebugLog->Log("TarnWrapper: error from populateFileVersion\n");
                    m_tarnXmlWriter->addUpdateDeviceInfo(currDevice);
                    m_returnCode = RC_UPDATE_FAILED;
                    continue;
                }
                if (!currDevice->depCheck()) {
                    if (currDevice->getUpdateStatus() == TARNSTATUS_NOTPRESENT)
                        continue; // not a target of this package
                    m_DebugLog->Log() << "TarnWrapper: error from depCheck:" << std::dec
                                      << currDevice->getUpdateStatus() << std::endl;
                    m_tarnXmlWriter->addUpdateDeviceInfo(currDevice);
                    m_returnCode = RC_UPDATE_FAILED;
                    continue;
                }

                if (!m_tarnCliParser->isForceMode() && !currDevice->isOutOfDate()) {
                    m_DebugLog->Log("TarnWrapper: No update needed\n");
                } else if (abortSeen) {
                    currDevice->setAbortedState();
                } else {
                    if (firstUpdate) {
                        firstUpdate = false;
                    } else {
                        const int delay = currDevice->getMultipleDeviceDelay();
                        if (delay > 0) {
                            m_DebugLog->Log() << "TarnWrapper: TakeUpdateAction: Waiting between devices for "
                                              << std::dec << delay << " seconds" << std::endl;
                            sleepSeconds(static_cast<unsigned int>(delay));
                        }
                    }
                    currDevice->updateDevice(m_imageFiles);
                    abortSeen = currDevice->isAbortError();
                    if (currDevice->getUpdateStatus() != TARNSTATUS_SUCCESS) {
                        m_DebugLog->Log("TarnWrapper:Device failed to update successfully\n");
                        m_returnCode = RC_UPDATE_FAILED;
                    } else {
                        m_DebugLog->Log("TarnWrapper:Device updated successfully\n");
                        AtLeastOneDeviceUpdatedSuccessfully = true;
                        if (currDevice->getProcessTime() > deviceProcessWaitTime)
                            deviceProcessWaitTime = currDevice->getProcessTime();
                    }
                }
                m_tarnXmlWriter->addUpdateDeviceInfo(currDevice);
                if (currDevice->getRebootRequired())
                    blRebootRequired = true;
            }
        }

        if (AtLeastOneDeviceUpdatedSuccessfully) {
            m_DebugLog->Log("TarnWrapper:At least one device updated.\n");
            if (ImageLoader->KarstRoolbackSupported()) {
                m_DebugLog->Log("TarnWrapper:Device supports rolback.\n");
                if (!UpdateRollBackRepository(m_imageFiles))
                    m_DebugLog->Log("TarnWrapper: IE failed to update rollback repository\n");
            }
        } else {
            m_DebugLog->Log("TarnWrapper:No devicea updated.\n");
        }
        delete ImageLoader;
    }

    // The library is released before the final wait.
    releaseTalker();
    if (deviceProcessWaitTime != 0 && AtLeastOneDeviceUpdatedSuccessfully) {
        m_DebugLog->Log("TarnWrapper: Waiting for Process Time\n");
        sleepSeconds(deviceProcessWaitTime);
    }
    m_tarnXmlWriter->addUpdateFooter(blRebootRequired);
}
