// The run driver: owns every top-level object of a run, dispatches to the inventory or the
// update action and turns what happened into the process exit code.
#ifndef TARN_TARNWRAPPER_H
#define TARN_TARNWRAPPER_H

#include <memory>
#include <string>
#include <vector>

class CLIParser;
class DebugLog;
class DeviceEnumerator;
class ImageFiles;
class TarnDevice;
class TarnStoreLibTalker;
class UpdateHistory;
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
    virtual TarnDevice* getFamilyDevice(int targetDeviceFamily);
    bool UpdateRollBackRepository(ImageFiles* imageFiles);
    int getRC() const { return m_returnCode; }

protected:
    // The run's devices and the enumeration status; by default the enumerator's. The tests
    // of the actions stand scripted devices in here.
    virtual std::vector<TarnDevice*>* enumerateDevices(int& enumStatus);
    // Sleeps the whole number of seconds, also when a signal cuts a sleep short; `why` is
    // shown while it counts down on a terminal.
    virtual void sleepSeconds(unsigned int seconds, const std::string& why);
    bool holdsTalker() const { return m_TarnStoreLibTalker != nullptr; }

private:
    struct UpdateProgress;
    enum CheckResult { CHECK_PASSED, CHECK_FAILED, CHECK_SKIPPED };

    // Deletes the storage library talker if it is still held (the update action releases it
    // before its final wait, the destructor otherwise).
    void releaseTalker();
    // The steps of the update action, in the order they run.
    bool updateFamily(UpdateProgress& progress);
    void planUpdates(int targetDeviceFamily, UpdateProgress& progress);
    void planOneDevice(TarnDevice* currDevice, int targetDeviceFamily, UpdateProgress& progress);
    void updateOneDevice(TarnDevice* currDevice, int decision, UpdateProgress& progress);
    CheckResult checkDevice(TarnDevice* currDevice);
    void reportDevice(TarnDevice* currDevice);
    void reportError(int status);
    bool imagesVerified();
    void markWouldUpdate(TarnDevice* currDevice);
    void flashDevice(TarnDevice* currDevice, UpdateProgress& progress);
    void handOverImages(TarnDevice* imageLoader, UpdateProgress& progress);
    void finishUpdate(const UpdateProgress& progress);
    void recordFinished(const UpdateProgress& progress);
    // True once a stop was asked for by a signal (the walk then ends as after an abort).
    bool stoppedBySignal();

    std::unique_ptr<XMLWriter> m_tarnXmlWriter;
    std::unique_ptr<CLIParser> m_tarnCliParser;
    std::unique_ptr<DeviceEnumerator> m_tarnDeviceEnumerator;
    std::vector<TarnDevice*>* m_tarnDeviceVector; // borrowed from the enumerator
    DebugLog* m_DebugLog;
    std::unique_ptr<ImageFiles> m_imageFiles;
    std::string m_imageDir;
    int m_returnCode;
    int m_enumStatus;
    std::unique_ptr<TarnStoreLibTalker> m_TarnStoreLibTalker;
    bool AtLeastOneDeviceUpdatedSuccessfully;
    std::unique_ptr<UpdateHistory> m_history; // the host's record of update and check runs
    bool m_signalLogged = false;
};

#endif
