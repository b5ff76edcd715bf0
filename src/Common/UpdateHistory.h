// The host's record of update and check runs: one JSON object per line, appended to
// /var/lib/tarn/history.jsonl (TARN_HISTORY names another file), so that a person or a
// framework can tell afterwards what was flashed, and a run cut short in a flash (power
// loss, SIGKILL) leaves its "started" record without a "finished" one for the next run to
// name.
//
// The history is beside the run, never part of its result: whatever goes wrong with it is
// said in the debug log (and on standard error when that is a terminal), and the document
// and the exit code stay as they would be without it.
#ifndef TARN_UPDATEHISTORY_H
#define TARN_UPDATEHISTORY_H

#include <memory>
#include <string>

class DebugLog;
class ImageFiles;
struct ImageVerification;
class TarnDevice;
class XMLWriter;

class UpdateHistory {
public:
    // Rotation: once the file has grown past ROTATE_BYTES, the next run keeps the records of
    // the last KEEP_RUNS runs, its own included.
    static const long long ROTATE_BYTES = 1024 * 1024;
    static const int KEEP_RUNS = 100;

    // The history file of this host: TARN_HISTORY when set and not empty, otherwise
    // /var/lib/tarn/history.jsonl.
    static std::string defaultPath();

    UpdateHistory(const std::string& path, DebugLog* log);
    ~UpdateHistory();

    // Names each run at the end of the history that started and did not finish, in the debug
    // log and on a terminal: the runs since the last one that finished.
    void nameInterruptedRuns();

    // What a run is: "update" or "check", the command line, the image folder.
    void beginRun(const std::string& mode, int argc, char** argv, const std::string& imageFolder);
    // One device that the run will flash (a check run: would flash); its document records.
    void addPlannedDevice(TarnDevice* device);
    // How the images were verified (or why they were not), for the "started" record.
    void verification(const ImageVerification& result);
    // The "started" record, written once and made durable before any flash is sent. Images
    // may be null (the run ended before they were loaded).
    void started(ImageFiles* images);
    // One device as the document reports it after the run.
    void addReportedDevice(TarnDevice* device, const XMLWriter& writer);
    // A failure before any device, as the document's error element carries it.
    void addError(int status, const XMLWriter& writer);
    // The "finished" record (after the "started" one, which is written now if it was not).
    // rollbackCopy: -1 not tried, 0 failed, 1 done (or the server keeps no rollback store).
    void finished(bool rebootRequired, int rollbackCopy, int exitCode);

    const std::string& runId() const { return m_run; }

private:
    struct Records;

    UpdateHistory(const UpdateHistory&) = delete;
    UpdateHistory& operator=(const UpdateHistory&) = delete;
    bool append(const std::string& line, bool mayRotate);
    int openFolder(bool create);
    // The end of the history file (what rotation keeps); false when there is none or it
    // cannot be read (said through fail).
    bool readHistory(std::string& text);
    void rotateIfLarge(int folderFd, int fd);
    void fail(const std::string& what, int error);

    std::string m_path;
    std::string m_folder;
    std::string m_name;
    DebugLog* m_log;
    std::string m_run;
    std::unique_ptr<Records> m_records;
    bool m_begun = false;
    bool m_startedWritten = false;
    bool m_toldTerminal = false; // standard error hears of a failure once per run
};

#endif
