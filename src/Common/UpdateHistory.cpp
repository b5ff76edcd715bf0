#include "Common/UpdateHistory.h"

#include "Common/CLIParser.h"
#include "Common/DebugLog.h"
#include "Common/ImageFile.h"
#include "Common/ImageFiles.h"
#include "Common/ImageVerification.h"
#include "Common/TarnControllerDevice.h"
#include "Common/TarnEnclosureDevice.h"
#include "Common/TarnHardDriveDevice.h"
#include "Common/TarnStatus.h"
#include "Common/XmlWriter.h"
#include "base/Progress.h"
#include "base/SafeFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {
const char* const DEFAULT_PATH = "/var/lib/tarn/history.jsonl";
// At most this much of the end of the history is read back: a planted or runaway file
// cannot make a run read or hold more.
const off_t READ_LIMIT = 8 * 1024 * 1024;

// Device and image texts are bytes from outside; a byte that is not UTF-8 becomes U+FFFD
// rather than failing the record.
std::string line(const Json& record) {
    return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string utcNow() {
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// 128 random bits in hexadecimal; the time and process ID when the kernel has no randomness
// to give, which still tells the runs of one host apart.
std::string newRunId() {
    unsigned char bytes[16] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        const unsigned long long mix = static_cast<unsigned long long>(time(nullptr)) << 20 ^ getpid();
        std::memcpy(bytes, &mix, sizeof mix);
    }
    std::string id;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The end of the file, from the first whole line within the read limit.
bool readTail(int fd, std::string& text) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    const off_t from = st.st_size > READ_LIMIT ? st.st_size - READ_LIMIT : 0;
    text.assign(static_cast<size_t>(st.st_size - from), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pread(fd, &text[done], text.size() - done, from + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    if (from > 0) {
        const size_t eol = text.find('\n');
        text.erase(0, eol == std::string::npos ? text.size() : eol + 1);
    }
    return true;
}

// The records of the text, each with its line; lines that are not a JSON object with a run
// (a record cut short by a full disk, a line of something else) are passed over.
struct Line {
    std::string text;
    Json record;
};
std::vector<Line> records(const std::string& text) {
    std::vector<Line> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        std::string one = text.substr(at, eol - at);
        at = eol + 1;
        Json record = Json::parse(one, nullptr, false);
        if (record.is_object() && record.contains("run") && record["run"].is_string() && record.contains("event"))
            out.push_back({std::move(one), std::move(record)});
    }
    return out;
}

// One entry per record the document has for the device: an enclosure has one per present
// module, a controller and a drive one each. `parts` receives the part each entry is for, as
// the device names its read-back versions.
std::vector<Json> entriesOf(TarnDevice* device, std::vector<std::string>* parts = nullptr) {
    std::vector<Json> out;
    std::vector<std::string> names;
    if (auto* enclosure = dynamic_cast<TarnEnclosureDevice*>(device)) {
        for (int i = 0; i < enclosure->getnumberOfSims(); i++) {
            if (enclosure->getUpdateStatus_Sim(i) == TARNSTATUS_NOTPRESENT)
                continue;
            const std::string& module = enclosure->getSIM_Names(i);
            names.push_back(module);
            Json e;
            e["display"] = enclosure->getDeviceName() + " " + module;
            e["enum"] = enclosure->getstrEnumId() + " " + module;
            e["component_id"] = enclosure->getstrIDriveId();
            e["installed"] = enclosure->getFw_Sim_Initial(i);
            e["status"] = enclosure->getUpdateStatus_Sim(i);
            out.push_back(std::move(e));
        }
    } else if (auto* controller = dynamic_cast<TarnControllerDevice*>(device)) {
        Json e;
        e["display"] = controller->getDeviceName();
        e["installed"] = controller->getFirmwareLevel();
        e["status"] = controller->getUpdateStatus();
        out.push_back(std::move(e));
    } else if (auto* drive = dynamic_cast<TarnHardDriveDevice*>(device)) {
        Json e;
        e["display"] = drive->getProductID();
        e["enum"] = drive->getstrEnumId();
        e["component_id"] = drive->getIDriveID();
        e["installed"] = drive->getFirmwareVersion();
        e["status"] = drive->getUpdateStatus();
        out.push_back(std::move(e));
    }
    for (Json& e : out)
        e["image_version"] = device->getImageVersion();
    names.resize(out.size());
    if (parts != nullptr)
        *parts = std::move(names);
    return out;
}

bool isSuccess(unsigned status) {
    return status == TARNSTATUS_SUCCESS || status == TARNSTATUS_NOTUPDATED || status == TARNSTATUS_WOULD_UPDATE;
}
} // namespace

struct UpdateHistory::Records {
    Json start = Json::object();
    Json planned = Json::array();
    Json reported = Json::array();
    Json errors = Json::array();
};

std::string UpdateHistory::defaultPath() {
    const char* path = std::getenv("TARN_HISTORY");
    return path != nullptr && *path != '\0' ? path : DEFAULT_PATH;
}

UpdateHistory::UpdateHistory(const std::string& path, DebugLog* log)
    : m_path(path), m_log(log), m_run(newRunId()), m_records(std::make_unique<Records>()) {
    const size_t slash = path.rfind('/');
    m_folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    m_name = slash == std::string::npos ? path : path.substr(slash + 1);
}

UpdateHistory::~UpdateHistory() = default;

void UpdateHistory::fail(const std::string& what, int error) {
    const std::string text = "the update history cannot be " + what + " " + m_path + ": " + std::strerror(error);
    m_log->Log() << "UpdateHistory: " << text << std::endl;
    if (!m_toldTerminal && isatty(STDERR_FILENO)) {
        m_toldTerminal = true;
        Progress::done();
        const std::string out = "sastarnie: " + text + "\n";
        (void)!write(STDERR_FILENO, out.data(), out.size());
    }
}

int UpdateHistory::openFolder(bool create) {
    int fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create && mkdir(m_folder.c_str(), 0750) == 0)
        fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

bool UpdateHistory::readHistory(std::string& text) {
    const int folderFd = openFolder(false);
    if (folderFd < 0) {
        if (errno != ENOENT)
            fail("read from", errno);
        return false;
    }
    const int fd = openRegularAt(folderFd, m_name, O_RDONLY);
    const int openError = errno;
    close(folderFd);
    if (fd < 0) {
        if (openError != ENOENT)
            fail("read from", openError);
        return false;
    }
    const bool ok = readTail(fd, text);
    const int readError = errno;
    close(fd);
    if (!ok)
        fail("read from", readError);
    return ok;
}

namespace {

// The "started" records of the runs in the order they started, of those after the last run
// that finished: the ones nobody has been told about by a later run.
std::vector<Json> unfinishedRuns(const std::string& text) {
    std::vector<std::string> order;
    std::map<std::string, Json> startedOf;
    std::map<std::string, bool> finishedOf;
    size_t lastFinished = 0; // one past the position of the last finished run
    for (Line& l : records(text)) {
        const std::string run = l.record["run"].get<std::string>();
        if (l.record["event"] == "started" && !startedOf.count(run)) {
            order.push_back(run);
            startedOf[run] = std::move(l.record);
        } else if (l.record["event"] == "finished") {
            finishedOf[run] = true;
            for (size_t i = 0; i < order.size(); i++)
                if (order[i] == run && i + 1 > lastFinished)
                    lastFinished = i + 1;
        }
    }
    std::vector<Json> unfinished;
    for (size_t i = lastFinished; i < order.size(); i++)
        if (!finishedOf.count(order[i]))
            unfinished.push_back(std::move(startedOf[order[i]]));
    return unfinished;
}

// What is said of one run that did not finish: each device an update had planned to flash,
// or else the run itself.
std::vector<std::string> interruptionTexts(const Json& s) {
    const std::string time = s.value("time", std::string("an unknown time"));
    std::vector<std::string> texts;
    if (s.value("mode", std::string()) == "update" && s.contains("devices") && s["devices"].is_array())
        for (const Json& d : s["devices"])
            if (d.is_object() && d.contains("display") && d["display"].is_string())
                texts.push_back("the update of " + d["display"].get<std::string>() + " started at " + time +
                                " did not finish; check the device");
    if (texts.empty())
        texts.push_back("the " + s.value("mode", std::string("update")) + " run started at " + time +
                        " did not finish");
    return texts;
}

} // namespace

void UpdateHistory::nameInterruptedRuns() {
    std::string text;
    if (!readHistory(text))
        return;
    for (const Json& run : unfinishedRuns(text))
        for (const std::string& t : interruptionTexts(run)) {
            m_log->Log() << "UpdateHistory: " << t << std::endl;
            if (isatty(STDERR_FILENO)) {
                const std::string out = t + "\n";
                (void)!write(STDERR_FILENO, out.data(), out.size());
            }
        }
}

void UpdateHistory::beginRun(const std::string& mode, int argc, char** argv, const std::string& imageFolder) {
    m_begun = true;
    Json& s = m_records->start;
    s["event"] = "started";
    s["run"] = m_run;
    s["time"] = utcNow();
    s["mode"] = mode;
    s["version"] = PROGRAM_VERSION;
    s["pid"] = static_cast<long long>(getpid());
    Json args = Json::array();
    for (int i = 0; i < argc; i++)
        args.push_back(argv[i] != nullptr ? argv[i] : "");
    s["command_line"] = std::move(args);
    char* absolute = realpath(imageFolder.empty() ? "." : imageFolder.c_str(), nullptr);
    s["image_folder"] = absolute != nullptr ? std::string(absolute) : imageFolder;
    std::free(absolute);
}

void UpdateHistory::addPlannedDevice(TarnDevice* device) {
    for (Json& e : entriesOf(device)) {
        e.erase("status");
        m_records->planned.push_back(std::move(e));
    }
}

void UpdateHistory::started(ImageFiles* images) {
    if (!m_begun || m_startedWritten)
        return;
    m_startedWritten = true;
    Json& s = m_records->start;
    s["time"] = utcNow();
    Json list = Json::array();
    std::vector<ImageFile*>* loaded = images != nullptr ? images->getImageVector() : nullptr;
    if (loaded != nullptr)
        for (ImageFile* image : *loaded) {
            Json i;
            i["name"] = image->getName();
            i["size"] = static_cast<long long>(image->getSize());
            i["sha256"] = image->getSha256();
            list.push_back(std::move(i));
        }
    s["images"] = std::move(list);
    s["devices"] = m_records->planned;
    if (append(line(s), true))
        m_log->Log() << "UpdateHistory: run " << m_run << " started" << std::endl;
}

void UpdateHistory::verification(const ImageVerification& result) {
    Json v;
    v["verified"] = result.verified;
    v["level"] = result.level;
    if (!result.verified) {
        v["file"] = result.file;
        v["reason"] = result.reason;
    }
    m_records->start["verification"] = std::move(v);
}

void UpdateHistory::addReportedDevice(TarnDevice* device, const XMLWriter& writer) {
    std::vector<std::string> parts;
    std::vector<Json> entries = entriesOf(device, &parts);
    const std::map<std::string, std::string>& readBack = device->getReadBackVersions();
    for (size_t i = 0; i < entries.size(); i++) {
        Json& e = entries[i];
        const unsigned status = e["status"].get<unsigned>();
        e["result"] = isSuccess(status);
        e["message"] = writer.statusMessage(static_cast<int>(status));
        // Only where the family read the version back after the flash; null when the part
        // was asked and reported none.
        const auto found = readBack.find(parts[i]);
        if (found != readBack.end())
            e["read_back"] = found->second.empty() ? Json(nullptr) : Json(found->second);
        m_records->reported.push_back(std::move(e));
    }
}

void UpdateHistory::addError(int status, const XMLWriter& writer) {
    Json e;
    e["id"] = status;
    e["message"] = writer.statusMessage(status);
    m_records->errors.push_back(std::move(e));
}

void UpdateHistory::finished(bool rebootRequired, int rollbackCopy, int exitCode) {
    if (!m_begun)
        return;
    started(nullptr);
    Json f;
    f["event"] = "finished";
    f["run"] = m_run;
    f["time"] = utcNow();
    f["mode"] = m_records->start["mode"];
    f["devices"] = m_records->reported;
    if (!m_records->errors.empty())
        f["errors"] = m_records->errors;
    f["reboot_required"] = rebootRequired;
    f["rollback_copy"] = rollbackCopy < 0 ? Json(nullptr) : Json(rollbackCopy == 1);
    f["exit_code"] = exitCode;
    if (append(line(f), false))
        m_log->Log() << "UpdateHistory: run " << m_run << " finished" << std::endl;
}

// One record at the end of the file, on the disk before this returns: a run that dies right
// after (in the flash that follows) still leaves it.
bool UpdateHistory::append(const std::string& text, bool mayRotate) {
    const int folderFd = openFolder(true);
    if (folderFd < 0) {
        fail("written to", errno);
        return false;
    }
    struct stat st {};
    const bool existed = fstatat(folderFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    int fd = openRegularAt(folderFd, m_name, O_RDWR | O_APPEND | O_CREAT, 0640);
    if (fd < 0) {
        fail("written to", errno);
        close(folderFd);
        return false;
    }
    if (mayRotate)
        rotateIfLarge(folderFd, fd);
    bool ok = fstat(fd, &st) == 0;
    const off_t before = st.st_size;
    if (ok && !writeAll(fd, text)) {
        // A record cut short would run into the next one: the file goes back to where it was.
        const int error = errno;
        if (ftruncate(fd, before) != 0)
            m_log->Log() << "UpdateHistory: a part of a record is left at the end of " << m_path << std::endl;
        errno = error;
        ok = false;
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    if (ok && !existed)
        fsync(folderFd); // the new file's name is on the disk too
    if (!ok)
        fail("written to", errno);
    close(fd);
    close(folderFd);
    return ok;
}

// Past its size limit, the file is replaced by one with the records of the last runs: a new
// file written beside it and renamed over it, so that a run cut short in between leaves the
// old file whole.
void UpdateHistory::rotateIfLarge(int folderFd, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= ROTATE_BYTES)
        return;
    std::string text;
    if (!readTail(fd, text)) {
        fail("rotated at", errno);
        return;
    }
    const std::vector<Line> all = records(text);
    std::map<std::string, bool> kept;
    size_t from = all.size();
    while (from > 0) {
        const std::string& run = all[from - 1].record["run"].get_ref<const std::string&>();
        if (!kept.count(run)) {
            if (static_cast<int>(kept.size()) == KEEP_RUNS - 1)
                break;
            kept[run] = true;
        }
        from--;
    }
    std::string keep;
    for (size_t i = from; i < all.size(); i++)
        keep += all[i].text + "\n";

    const std::string temporary = "." + m_name + "." + m_run;
    const int out = openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        fail("rotated at", errno);
        return;
    }
    const bool ok = writeAll(out, keep) && fsync(out) == 0;
    const int error = errno;
    close(out);
    if (!ok || renameat(folderFd, temporary.c_str(), folderFd, m_name.c_str()) != 0) {
        const int why = ok ? errno : error;
        unlinkat(folderFd, temporary.c_str(), 0);
        fail("rotated at", why);
        return;
    }
    fsync(folderFd);
    // The descriptor still names the old file; the record goes to the new one.
    const int rotated = openRegularAt(folderFd, m_name, O_WRONLY | O_APPEND);
    if (rotated < 0 || dup3(rotated, fd, O_CLOEXEC) < 0) {
        fail("reopened after rotation at", errno);
        if (rotated >= 0)
            close(rotated);
        return;
    }
    close(rotated);
    m_log->Log() << "UpdateHistory: kept the records of the last " << kept.size() << " runs" << std::endl;
}
