#include "Common/TarnWrapper.h"

#include <string>

#include "Common/CLIParser.h"
#include "Common/DebugLog.h"
#include "Common/DeviceEnumerator.h"
#include "Common/ImageFiles.h"
#include "Common/TarnDevice.h"
#include "Common/TarnStoreLibTalker.h"
#include "Common/XmlWriter.h"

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
    if (m_TarnStoreLibTalker != nullptr) {
        m_DebugLog->Log() << "TarnWrapper:deleting m_TarnStoreLibTalker" << std::endl;
        delete m_TarnStoreLibTalker;
        m_TarnStoreLibTalker = nullptr;
        m_DebugLog->Log() << "TarnWrapper:Finished deleting m_TarnStoreLibTalker" << std::endl;
    }
    m_DebugLog->Log() << "TarnWrapper:~ finished" << std::endl;
    m_DebugLog->disable();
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

// The image families come with the device support; until then an update run reports the
// enumeration and closes the document without touching any device.
void TarnWrapper::takeUpdateAction()
{
    m_DebugLog->Log("TarnWrapper: Execution Mode\n");
    m_tarnXmlWriter->addUpdateHeader();

    const int enumStatus = m_tarnDeviceEnumerator->getEnumStatus();
    if (enumStatus != 0) {
        m_tarnXmlWriter->addError(enumStatus);
        m_returnCode = RC_UPDATE_FAILED;
    }

    if (m_TarnStoreLibTalker != nullptr) {
        m_DebugLog->Log() << "TarnWrapper:deleting m_TarnStoreLibTalker" << std::endl;
        delete m_TarnStoreLibTalker;
        m_TarnStoreLibTalker = nullptr;
        m_DebugLog->Log() << "TarnWrapper:Finished deleting m_TarnStoreLibTalker" << std::endl;
    }
    m_tarnXmlWriter->addUpdateFooter(false);
}
