// The run driver: owns every top-level object of a run, dispatches to the inventory or the
// update action and turns what happened into the process exit code.
#ifndef TARN_TARNWRAPPER_H
#define TARN_TARNWRAPPER_H

#include <string>
#include <vector>

class CLIParser;
class DebugLog;
class DeviceEnumerator;
class ImageFiles;
class TarnDevice;
class TarnStoreLibTalker;
class XMLWriter;

class TarnWrapper {
public:
    TarnWrapper();
    virtual ~TarnWrapper();

    void runTarn(int argc, char** argv);
    void takeAction();
    void takeInventoryAction();
    void takeUpdateAction();
    // The image loader object of a family; null for an unknown family or one not in this build.
    TarnDevice* getFamilyDevice(int targetDeviceFamily);
    bool UpdateRollBackRepository(ImageFiles* imageFiles);
    int getRC() const { return m_returnCode; }

private:
    // Deletes the storage library talker if it is still held (the update action releases it
    // before its final wait, the destructor otherwise).
    void releaseTalker();

    XMLWriter* m_tarnXmlWriter;
    CLIParser* m_tarnCliParser;
    DeviceEnumerator* m_tarnDeviceEnumerator;
    std::vector<TarnDevice*>* m_tarnDeviceVector; // borrowed from the enumerator
    DebugLog* m_DebugLog;
    ImageFiles* m_imageFiles;
    std::string m_imageDir;
    int m_returnCode;
    TarnStoreLibTalker* m_TarnStoreLibTalker;
    bool AtLeastOneDeviceUpdatedSuccessfully;
};

#endif
