// The update and inventory actions of the run driver over scripted devices: which devices are
// reported with which status, the exit code, and when the run flashes, waits and releases the
// storage library relative to the document's footer.
#include "Common/TarnControllerDevice.h"
#include "Common/TarnWrapper.h"
#include "base/Interruption.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one scripted controller answers when the action asks it.
struct Script {
    explicit Script(const char* n) : name(n) {}
    Script current() const {
        return with([](Script& s) { s.outOfDate = false; });
    }
    Script fails(unsigned status, bool abortError = false) const {
        return with([=](Script& s) {
            s.updateStatus = status;
            s.abort = abortError;
        });
    }
    Script delay(int seconds) const {
        return with([=](Script& s) { s.delaySeconds = seconds; });
    }
    Script processing(U8 seconds) const {
        return with([=](Script& s) { s.processTime = seconds; });
    }
    Script reboot() const {
        return with([](Script& s) { s.rebootAfterUpdate = true; });
    }
    Script badImage(int status) const {
        return with([=](Script& s) { s.populate = status; });
    }
    Script depFails(unsigned status) const {
        return with([=](Script& s) { s.depStatus = status; });
    }
    Script otherFamily() const {
        return with([](Script& s) { s.family = SAS_FAMILY; });
    }
    // A SIGTERM arrives while the device is flashed (or, with `atWait`, while the run waits
    // before flashing it).
    Script signalled(bool atWait = false) const {
        return with([=](Script& s) { (atWait ? s.signalAtWait : s.signalAtUpdate) = true; });
    }
    Script state(unsigned status) const {
        return with([=](Script& s) { s.initialStatus = status; });
    }

    template <typename F> Script with(F change) const {
        Script s = *this;
        change(s);
        return s;
    }

    const char* name;
    int family = VIREO_FAMILY;
    unsigned initialStatus = TARNSTATUS_NOTUPDATED; // as a device object starts
    int populate = TARNSTATUS_SUCCESS;              // result of populateFileVersion
    unsigned depStatus = 0;                         // non-zero: depCheck fails with it
    bool outOfDate = true;
    unsigned updateStatus = TARNSTATUS_SUCCESS;
    bool abort = false;
    bool rebootAfterUpdate = false;
    int delaySeconds = 0;
    U8 processTime = 0;
    int imageLoad = 0; // the family object's getFWImageFiles result
    bool signalAtUpdate = false;
    bool signalAtWait = false;
};

// Records what happened, in order, with the state of the run at that moment.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void note(const std::string& what) = 0;
};

class ScriptedController : public TarnControllerDevice {
public:
    ScriptedController(const Script& script, Observer& observer) : m_script(script), m_observer(observer) {
        m_DeviceName = script.name;
        m_myDeviceType = script.family;
        m_UpdateStatus = script.initialStatus;
        m_ProcessTime = script.processTime;
    }
    int populateFileVersion(ImageFiles*) override {
        if (m_script.populate != TARNSTATUS_SUCCESS)
            m_UpdateStatus = static_cast<unsigned>(m_script.populate);
        return m_script.populate;
    }
    bool depCheck() override {
        if (m_script.depStatus == 0)
            return true;
        m_UpdateStatus = m_script.depStatus;
        return false;
    }
    bool isOutOfDate() override { return m_script.outOfDate; }
    int updateDevice(ImageFiles*) override {
        m_observer.note(std::string("update ") + m_script.name);
        if (m_script.signalAtUpdate)
            raise(SIGTERM);
        m_UpdateStatus = m_script.updateStatus;
        m_AbortErrorOccured = m_script.abort;
        m_RebootRequired = m_script.rebootAfterUpdate;
        return 0;
    }
    int getMultipleDeviceDelay() override {
        if (m_script.signalAtWait)
            raise(SIGTERM);
        return m_script.delaySeconds;
    }
    int getFWImageFiles(ImageFiles*) override { return m_script.imageLoad; }

private:
    Script m_script;
    Observer& m_observer;
};

// The run driver with the scripted devices as its enumeration, a scripted family object, and
// a clock that only records.
class ScriptedRun : public TarnWrapper, public Observer {
public:
    ScriptedRun(const std::vector<Script>& devices, int enumStatus, const Script& family,
                const std::string& output)
        : m_enumStatus(enumStatus), m_family(family), m_output(output) {
        for (const Script& s : devices)
            m_owned.push_back(std::make_unique<ScriptedController>(s, *this));
        for (auto& d : m_owned)
            m_devices.push_back(d.get());
    }

    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "sastarnie");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        runTarn(static_cast<int>(args.size()), argv.data());
        return getRC();
    }

    // Each event says whether the storage library was already released and the document's
    // footer already written when it happened.
    void note(const std::string& what) override {
        std::string event = what;
        if (!holdsTalker())
            event += " (library released)";
        if (document().find("<RebootRequired>") != std::string::npos)
            event += " (after footer)";
        events.push_back(event);
        historyAtEvents.push_back(historyText());
    }
    // The history file as it stands (the run's TARN_HISTORY).
    static std::string historyText() {
        std::ifstream in(std::getenv("TARN_HISTORY"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The document as written so far: while the run goes on it grows in a hidden replacement
    // beside the output file, which takes the output's name when the writer is done.
    std::string document() const {
        std::string path = m_output;
        const std::filesystem::path out(m_output);
        for (const auto& entry : std::filesystem::directory_iterator(out.parent_path()))
            if (entry.path().filename().string().rfind("." + out.filename().string() + ".", 0) == 0)
                path = entry.path().string();
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<std::string> events;
    std::vector<std::string> historyAtEvents;

protected:
    std::vector<TarnDevice*>* enumerateDevices(int& enumStatus) override {
        enumStatus = m_enumStatus;
        return &m_devices;
    }
    void sleepSeconds(unsigned int seconds, const std::string&) override { note("sleep " + std::to_string(seconds)); }
    TarnDevice* getFamilyDevice(int) override { return new ScriptedController(m_family, *this); }

private:
    int m_enumStatus;
    Script m_family;
    std::string m_output;
    std::vector<std::unique_ptr<ScriptedController>> m_owned;
    std::vector<TarnDevice*> m_devices;
};

// "A:0 B:24 error:4 reboot:1": the device records with their status ids, the error elements
// and the reboot flag, in document order. Inventory records carry no status: "A".
std::string summary(const std::string& doc) {
    static const std::regex token(
        R"re(<Device [^>]*display="([^"]*)"|<Message id="(\d+)"|</Device>|<RebootRequired>(\d)<)re");
    std::string out;
    bool inRecord = false;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), token); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const std::string sep = out.empty() ? "" : " ";
        if (m[1].matched) {
            out += sep + m[1].str();
            inRecord = true;
        } else if (m[2].matched) {
            out += inRecord ? ":" + m[2].str() : sep + "error:" + m[2].str();
        } else if (m[3].matched) {
            out += sep + "reboot:" + m[3].str();
        } else {
            inRecord = false;
        }
    }
    return out;
}

struct ActionCase {
    const char* what;
    const char* mode;
    std::vector<Script> devices;
    std::string document;
    int exitCode;
    std::vector<std::string> events;
    int enumStatus = 0;
    Script family = Script("loader");
};

// Every run of the action writes into a history of its own, never the host's.
class HistoryFile {
public:
    HistoryFile() : m_path(m_dir.file("history.jsonl")) { setenv("TARN_HISTORY", m_path.c_str(), 1); }
    ~HistoryFile() { unsetenv("TARN_HISTORY"); }
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_path);
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    TempDir m_dir;
    std::string m_path;
};

TEST(RunActions, ScriptedDevices) {
    HistoryFile history;
    const Script A("A"), B("B"), C("C"), D("D"), X("X");
    const ActionCase cases[] = {
        {"an abort error turns every later update into status 24; current devices stay 15",
         "-u",
         {A.fails(TARNSTATUS_RESET_TIMEOUT, true), B, C.current(), D},
         "A:8 B:24 C:15 D:24 reboot:0",
         2,
         {"update A"}},
        {"a failure without an abort error stops nothing",
         "-u",
         {A.fails(TARNSTATUS_UNSPECIFIED_ERROR), B.reboot()},
         "A:1 B:0 reboot:1",
         2,
         {"update A", "update B"}},
        {"no wait before the first update, then the delay of the device about to be updated",
         "-u",
         {X.otherFamily().delay(50), C.current().delay(40), A.delay(5), B.delay(20), D},
         "C:15 A:0 B:0 D:0 reboot:0",
         0,
         {"update A", "sleep 20", "update B", "update D"}},
        {"one final wait for the longest processing time of the devices updated, after the library "
         "is released and before the footer",
         "-u",
         {A.processing(60).reboot(), B.processing(90).fails(TARNSTATUS_FLASH_UTILITY_FAILED),
          C.processing(30)},
         "A:0 B:3 C:0 reboot:1",
         2,
         {"update A", "update B", "update C", "sleep 60 (library released)"}},
        {"no final wait when no device was updated",
         "-u",
         {A.processing(30).current(), B.processing(30).fails(TARNSTATUS_UNSPECIFIED_ERROR)},
         "A:15 B:1 reboot:0",
         2,
         {"update B"}},
        {"an image without a version fails the run; the next device is still updated",
         "-u",
         {A.badImage(TARNSTATUS_IMAGE_VERSION_NOT_FOUND), B},
         "A:17 B:0 reboot:0",
         2,
         {"update B"}},
        {"image version and dependency failures are reported, a device not present is left out",
         "-u",
         {A.badImage(TARNSTATUS_INVALID_IMAGE), B.depFails(TARNSTATUS_NOTPRESENT),
          C.depFails(TARNSTATUS_DEPENDENCY_NOT_MET), D},
         "A:2 C:5 D:0 reboot:0",
         2,
         {"update D"}},
        {"a failed enumeration is the only record of an update",
         "-u",
         {A},
         "error:4 reboot:0",
         2,
         {},
         TARNSTATUS_LIBRARY_PROBLEM},
        {"images the family cannot load end the update before any device",
         "-u",
         {A},
         "error:9 reboot:0",
         2,
         {},
         0,
         Script("loader").with([](Script& s) { s.imageLoad = TARNSTATUS_IMAGE_NOT_FOUND; })},
        // A signal never cuts a flash short: the walk stops after it as after an abort error.
        {"a signal during a flash: the flash ends, every later update reports 24",
         "-u",
         {A.signalled(), B, C.current(), D},
         "A:0 B:24 C:15 D:24 reboot:0",
         2,
         {"update A"}},
        {"a signal during the wait between devices: the next device is not flashed",
         "-u",
         {A, B.signalled(true).delay(20), C},
         "A:0 B:24 C:24 reboot:0",
         2,
         {"update A", "sleep 20"}},
        {"the inventory lists the devices in a good state, then the first bad status",
         "-i",
         {A.state(TARNSTATUS_SUCCESS), B.state(TARNSTATUS_RESET_TIMEOUT), C,
          D.state(TARNSTATUS_UNSPECIFIED_ERROR)},
         "A C error:8",
         0,
         {}},
        {"a failed enumeration is the whole inventory",
         "-i",
         {A},
         "error:4",
         1,
         {},
         TARNSTATUS_LIBRARY_PROBLEM},
    };
    Interruption::install();
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.what);
        Interruption::resetForTesting();
        TempDir dir;
        dir.write("FW1.rom", "image"); // names the family; the scripted family object loads nothing
        const std::string output = dir.file("out.xml");
        std::vector<std::string> events;
        int rc = 0;
        std::string document;
        {
            ScriptedRun run(c.devices, c.enumStatus, c.family, output);
            rc = run.run({c.mode, "-s", dir.path().string(), "-o", output});
            events = run.events;
        } // the document is complete once the run is over
        std::ifstream in(output);
        std::stringstream ss;
        ss << in.rdbuf();
        document = ss.str();
        EXPECT_EQ(summary(document), c.document) << document;
        EXPECT_EQ(rc, c.exitCode);
        EXPECT_EQ(events, c.events);
    }
    Interruption::resetForTesting();
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

// The history's "started" record is on the disk before the first flash and names the devices
// the run is about to flash; the "finished" record follows the document with every record of
// it. Devices of other families and devices not present are in neither.
TEST(RunActions, HistoryRecordsTheRun) {
    HistoryFile history;
    const Script A("A"), B("B"), C("C"), D("D"), X("X");
    TempDir dir;
    dir.write("FW1.rom", "image");
    const std::string output = dir.file("out.xml");
    std::vector<std::string> events, historyAtEvents;
    int rc = 0;
    {
        ScriptedRun run({X.otherFamily(), A.current(), B.fails(TARNSTATUS_RESET_TIMEOUT, true),
                         C.depFails(TARNSTATUS_DEPENDENCY_NOT_MET), D.depFails(TARNSTATUS_NOTPRESENT), D},
                        0, Script("loader"), output);
        rc = run.run({"-u", "-s", dir.path().string(), "-o", output});
        events = run.events;
        historyAtEvents = run.historyAtEvents;
    }
    ASSERT_EQ(events, std::vector<std::string>{"update B"});
    const auto atFirstFlash = nlohmann::json::parse(historyAtEvents[0]);
    EXPECT_EQ(atFirstFlash["event"], "started");
    EXPECT_EQ(atFirstFlash["mode"], "update");
    std::vector<std::string> planned;
    for (const auto& d : atFirstFlash["devices"])
        planned.push_back(d["display"]);
    EXPECT_EQ(planned, (std::vector<std::string>{"B", "D"}));

    const auto records = history.records();
    ASSERT_EQ(records.size(), 2u);
    const auto& finished = records[1];
    EXPECT_EQ(finished["event"], "finished");
    EXPECT_EQ(finished["run"], records[0]["run"]);
    std::vector<std::string> reported;
    for (const auto& d : finished["devices"])
        reported.push_back(d["display"].get<std::string>() + ":" + std::to_string(d["status"].get<int>()) +
                           (d["result"].get<bool>() ? "+" : "-"));
    EXPECT_EQ(reported, (std::vector<std::string>{"A:15+", "B:8-", "C:5-", "D:24-"}));
    EXPECT_EQ(finished["exit_code"], rc);
    EXPECT_EQ(finished["exit_code"], 2);
    EXPECT_TRUE(finished["rollback_copy"].is_null()); // nothing was updated
}

} // namespace
