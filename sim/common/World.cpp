/*
 * Turns the folder named by an environment variable into topology documents, stored state, a
 * journal and a clock offset that several processes can share. State and clock changes take the
 * same path: lock a side file, read the current value, write a temporary file and rename it over
 * the old one, so readers need no lock. matchFault builds on updateState to keep its hit counts,
 * and journal lines are stamped from the clock. g_mutex covers the topology cache and the sequence
 * counter between threads, while FileLock covers the files. With no folder selected, state changes
 * are discarded, the journal stays silent and the offset lives in memory.
 */
#include "sim/common/World.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnsim {

namespace {

std::mutex g_mutex; // the sim libraries may be called from more than one thread of a test

// Real clocks, read with the system call so that the host interposer's own clock functions
// (which add the virtual offset) are never involved.
int64_t realNs(clockid_t id) {
    struct timespec ts {};
    syscall(SYS_clock_gettime, id, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// An exclusive flock on a file, released on destruction.
class FileLock {
public:
    // Blocks until the lock is free. An flock belongs to the open file, not to the process, so two
    // FileLock objects on one path exclude each other even inside one process. Taking the same
    // path twice in nested calls would therefore wait for ever.
    explicit FileLock(const std::string& path, int flags = O_RDWR | O_CREAT) {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (fd_ >= 0)
            ::close(fd_); // closing releases the lock
    }
    // Negative when the open failed; journal tests this before it writes.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Rewinds first, so the descriptor must be seekable. On failure `out` may hold the part read so
// far.
bool readWhole(int fd, std::string& out) {
    out.clear();
    char buf[8192];
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return false;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, size_t(n));
    }
}

// A write may accept only part of the data, so the loop goes on from `done`. A return of 0 counts
// as failure, since retrying it could loop without end.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The state folder, created when missing (a test may remove it between runs).
std::string stateDir() {
    // mkdir makes only the last level, so the world folder itself must exist. Its result is
    // ignored because the folder is normally there already; a real failure shows up when a file in
    // it is opened.
    std::string dir = worldPath("state");
    if (!dir.empty())
        ::mkdir(dir.c_str(), 0755);
    return dir;
}

int64_t g_localOffsetNs = 0; // clock offset when no world is selected
// Guarded by g_mutex; the first journal line of a process gets 1.
unsigned long g_seq = 0;

} // namespace

std::string worldDir() {
    const char* w = std::getenv(WORLD_ENV);
    if (!w || !*w)
        return {};
    std::string dir(w);
    // "/tmp/w//" becomes "/tmp/w"; the size test keeps a lone "/" from turning into an empty name,
    // which would mean that no world is selected.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string worldPath(const std::string& name) {
    std::string dir = worldDir();
    return dir.empty() ? std::string() : dir + "/" + name;
}

bool readJsonFile(const std::string& path, json& out, std::string* error) {
    out = nullptr;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    bool ok = readWhole(fd, text);
    ::close(fd);
    if (!ok) {
        if (error)
            *error = path + ": read failed";
        return false;
    }
    // With exceptions off, a syntax error or an empty file gives a discarded value, which is
    // replaced by null below so that callers don't have to know about that special state.
    out = json::parse(text, nullptr, false);
    if (out.is_discarded()) {
        out = nullptr;
        if (error)
            *error = path + ": not valid JSON";
        return false;
    }
    return true;
}

namespace {
std::map<std::string, json>& topologyCache() {
    // Allocated once and not deleted, so references into it stay usable while static objects are
    // being destroyed at exit.
    static std::map<std::string, json>* cache = new std::map<std::string, json>;
    return *cache;
}
} // namespace

// The reference stays valid while other names are added, because map nodes do not move;
// resetTopologyCache invalidates it. A failed read is cached as null too, so a file created later
// is seen only after a reset.
const json& topology(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& cache = topologyCache();
    auto it = cache.find(name);
    if (it != cache.end())
        return it->second;
    json doc;
    std::string path = worldPath(name);
    if (!path.empty()) {
        std::string err;
        // A missing file is normal and stays quiet; one that exists but can't be read or parsed is
        // reported once, as the null is then cached.
        if (!readJsonFile(path, doc, &err) && access(path.c_str(), F_OK) == 0)
            std::fprintf(stderr, "tarnsim: %s\n", err.c_str());
    }
    return cache.emplace(name, std::move(doc)).first->second;
}

void resetTopologyCache() {
    std::lock_guard<std::mutex> lock(g_mutex);
    topologyCache().clear();
}

namespace {
bool parseNumberText(const std::string& s, uint64_t& out) {
    // "0x1F" is read from index 2 in base 16 and gives 31. A bare "0x" is too short to count as
    // hexadecimal and is then refused for its leading zero, as "010" is, while "0" passes.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const size_t start = hex ? 2 : 0;
    if (s.size() == start || (!hex && s.size() > 1 && s[0] == '0'))
        return false;
    // strtoull would accept leading blanks, a sign or trailing text, so each character is checked
    // beforehand. The cast matters because the ctype functions are undefined for negative char
    // values.
    for (size_t i = start; i < s.size(); ++i)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(s[i])) : std::isdigit(static_cast<unsigned char>(s[i]))))
            return false;
    // strtoull reports overflow only through errno and leaves it alone on success, so an old value
    // has to be cleared first.
    errno = 0;
    out = std::strtoull(s.c_str() + start, nullptr, hex ? 16 : 10);
    return errno == 0;
}
} // namespace

uint64_t toU64(const json& v, uint64_t fallback) {
    // Must come before the signed test, which is also true for unsigned values; reading those as
    // int64_t would spoil the ones above its range. A negative number wraps, so -1 becomes the
    // largest uint64_t.
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    if (v.is_number_integer())
        return uint64_t(v.get<int64_t>());
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        uint64_t x = 0;
        if (!parseNumberText(s, x))
            throw BadNumber("\"" + s + "\" is not a number (hexadecimal needs \"0x\", decimal no leading zero)");
        return x;
    }
    // Fractions, arrays and objects end up here as well as null.
    return fallback;
}

uint64_t number(const json& obj, const std::string& key, uint64_t fallback) {
    if (!obj.is_object() || !obj.contains(key))
        return fallback;
    try {
        // operator[] on a const object needs an existing key, which the contains test above
        // ensures.
        return toU64(obj[key], fallback);
    } catch (const BadNumber& e) {
        throw BadNumber("key \"" + key + "\": " + e.what());
    }
}

// The result is an object in every case, empty when the file is missing, malformed or holds
// another JSON type. No lock is taken: the rename in updateState means a reader finds either the
// old document or the new one, not a mixture.
json readState(const std::string& name) {
    std::string dir = stateDir();
    if (dir.empty())
        return json::object();
    json doc;
    if (!readJsonFile(dir + "/" + name + ".json", doc) || !doc.is_object())
        return json::object();
    return doc;
}

void updateState(const std::string& name, const std::function<bool(json&)>& change) {
    std::string dir = stateDir();
    if (dir.empty()) {
        // The callback still runs, so results it passes out by capture reach the caller, but the
        // next call starts from an empty document again. A fault with "skip" 1 thus does not fire
        // without a world, as its hit number is 1 every time.
        json scratch = json::object();
        change(scratch);
        return;
    }
    std::string path = dir + "/" + name + ".json";
    // The lock sits on a side file because the rename below replaces the data file; a lock on that
    // would stay with the old file while others lock the new one. It is held while the callback
    // runs, so the callback must not update the same name.
    FileLock lock(path + ".lock");
    json doc;
    if (!readJsonFile(path, doc) || !doc.is_object())
        doc = json::object();
    if (!change(doc))
        return;
    // The temporary file is in the same folder, since rename can't cross file systems. O_TRUNC
    // clears what an interrupted run may have left under this name.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // Replacing rather than throwing: a simulated device must never abort the program that
    // loaded it (texts that are not UTF-8 are kept with storableText).
    bool ok = writeAll(fd, doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    ::close(fd);
    // Only a completely written file replaces the document; after a failed write the previous one
    // stays in force.
    if (ok)
        ::rename(tmp.c_str(), path.c_str());
    else
        ::unlink(tmp.c_str());
}

void journal(const std::string& src, json entry) {
    std::string path = worldPath("journal.jsonl");
    if (path.empty())
        return;
    json line = json::object();
    {
        // The mutex is released before the file lock is awaited, so lines of two threads can land
        // in the file in another order than their "seq".
        std::lock_guard<std::mutex> lock(g_mutex);
        line["seq"] = ++g_seq;
    }
    line["pid"] = long(getpid());
    // Each sandbox run has a PID namespace of its own, so process IDs repeat between runs.
    if (const char* run = std::getenv("TARN_SIM_RUN"); run && *run)
        line["run"] = run;
    line["src"] = src;
    line["vtime_ms"] = (realNs(CLOCK_REALTIME) + clockOffsetNs()) / 1000000;
    // Copied last, so a member of the entry replaces a standard one of the same name, such as
    // "src". The entry has to be an object or null, because key() throws for an array.
    for (auto it = entry.begin(); it != entry.end(); ++it)
        line[it.key()] = it.value();
    // An indent of -1 keeps the document on one line, and line breaks inside strings are escaped,
    // so the newline added here ends the record.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The journal is locked directly, without a side file, because it is appended to and not
    // replaced.
    FileLock lock(path, O_WRONLY | O_APPEND | O_CREAT);
    if (lock.fd() >= 0)
        writeAll(lock.fd(), text);
}

std::vector<json> readJournal() {
    std::vector<json> out;
    std::string path = worldPath("journal.jsonl");
    if (path.empty())
        return out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // Lines that do not parse are skipped, so one damaged record does not hide the others.
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded())
            out.push_back(std::move(j));
    }
    return out;
}

// Takes no lock, because advanceClockNs calls it while holding the clock lock and a second
// FileLock on that path would block for ever. A missing or empty clock file means that no time has
// been added.
int64_t clockOffsetNs() {
    std::string dir = stateDir();
    if (dir.empty())
        return g_localOffsetNs;
    int fd = ::open((dir + "/clock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The zeroed buffer and the spare byte guarantee the terminator strtoll needs.
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (n <= 0)
        return 0;
    return std::strtoll(buf, nullptr, 10);
}

void advanceClockNs(int64_t ns) {
    // Zero and negative steps are ignored, so the offset only grows.
    if (ns <= 0)
        return;
    std::string dir = stateDir();
    if (dir.empty()) {
        g_localOffsetNs += ns;
        return;
    }
    std::string path = dir + "/clock";
    FileLock lock(path + ".lock");
    // The offset must be read after the lock is taken. If two processes both read 10 and each
    // added 5, they would both store 15 and one step would be lost; under the lock the second
    // reads 15 and stores 20.
    int64_t now = clockOffsetNs() + ns;
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    bool ok = writeAll(fd, std::to_string(now) + "\n");
    ::close(fd);
    if (ok)
        ::rename(tmp.c_str(), path.c_str());
    else
        ::unlink(tmp.c_str());
}

int64_t virtualMonotonicMs() {
    // Adds before dividing so that fractions count: 1,600,000 ns and an offset of 700,000 ns give
    // 2 ms, where dividing each first would give 1.
    return (realNs(CLOCK_MONOTONIC) + clockOffsetNs()) / 1000000;
}

int64_t sleptMs() {
    return clockOffsetNs() / 1000000;
}

namespace {
// `want` comes from the fault and `have` from the command. An empty array matches nothing. Two
// strings are compared as text, so "0x3B" differs from "59", but a wanted "0x3B" equals the number
// 59. A wanted string that is no number throws BadNumber when the command's value is numeric.
bool fieldEquals(const json& want, const json& have) {
    if (want.is_array()) { // any of several values
        for (const auto& w : want)
            if (fieldEquals(w, have))
                return true;
        return false;
    }
    if (want.is_string() && have.is_string())
        return want == have;
    if ((want.is_number() || want.is_string() || want.is_boolean()) &&
        (have.is_number() || have.is_boolean())) {
        // The two sides get different fallbacks, so that two fractions, which toU64 can't convert,
        // do not come out as equal.
        const uint64_t none = ~uint64_t(0);
        uint64_t w = toU64(want, none);
        return w != none && w == toU64(have, none - 1);
    }
    return want == have;
}
} // namespace

// Works in two passes. The first only compares, so a BadNumber from a "match" leaves the stored
// counts untouched; the second counts the hits and picks the fault in one locked update.
json matchFault(const std::string& name, const json& faults, const json& fields) {
    if (!faults.is_array() || faults.empty())
        return nullptr;
    json fired = nullptr;
    std::vector<size_t> matching;
    for (size_t i = 0; i < faults.size(); ++i) {
        const json& f = faults[i];
        if (!f.is_object())
            continue;
        // A fault without "match" applies to every command; one whose "match" is not an object
        // applies to none.
        const json& m = f.contains("match") ? f["match"] : json::object();
        bool ok = m.is_object();
        for (auto it = m.begin(); ok && it != m.end(); ++it) {
            try {
                ok = fields.contains(it.key()) && fieldEquals(it.value(), fields[it.key()]);
            } catch (const BadNumber& e) {
                throw BadNumber("faults[" + std::to_string(i) + "].match key \"" + it.key() + "\": " + e.what());
            }
        }
        if (ok)
            matching.push_back(i);
    }
    if (matching.empty())
        return nullptr;
    updateState("faults-" + name, [&](json& hits) {
        for (size_t i : matching) {
            const json& f = faults[i];
            // Hits are stored under the fault's position in the array, so reordering the array
            // while the state is kept assigns old counts to other faults.
            std::string key = std::to_string(i);
            uint64_t n = toU64(hits.value(key, json(0))) + 1;
            hits[key] = n;
            uint64_t skip = number(f, "skip", 0);
            bool forever = !f.contains("count");
            uint64_t count = number(f, "count", 0);
            // With "skip" 1 and "count" 2, hit 1 passes, hits 2 and 3 fire and hit 4 passes again.
            // The first eligible fault in array order wins, yet the loop goes on so that later
            // matching faults count this command too.
            if (fired.is_null() && n > skip && (forever || n <= skip + count))
                fired = f;
        }
        return true;
    });
    // Raised only after updateState has stored the counts and released its lock, since the signal
    // may end the process.
    raiseFaultSignal(fired);
    return fired;
}

// Null, which matchFault passes when nothing fired, is ignored. A handler runs in the calling
// thread and finishes before raise returns.
void raiseFaultSignal(const json& fault) {
    // The simulated platform runs inside the program: a signal raised here reaches the
    // program while the command is being carried out, as one sent from outside would.
    if (fault.is_object() && fault.contains("signal"))
        ::raise(int(number(fault, "signal", 0)));
}

std::string hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Every character that is not a hex digit is skipped, even between the two halves of a byte:
// "3b:0a" gives 0x3B and 0x0A. A last digit without a partner is dropped, and the 0 of a "0x"
// prefix counts as a digit.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

json storableText(const std::string& text) {
    // The serializer is itself the UTF-8 test: in its default strict mode dump throws type_error
    // on an invalid sequence. The dumped text is thrown away.
    try {
        (void)json(text).dump();
        return text;
    } catch (const json::type_error&) {
        return json{{"hex", hex(text.data(), text.size())}};
    }
}

// Bytes from the hex form are returned as they are, including zero bytes, so use the string's size
// and not its C string length.
std::string textOf(const json& value, const std::string& fallback) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_object() && value.contains("hex") && value["hex"].is_string()) {
        std::vector<uint8_t> bytes = unhex(value["hex"].get<std::string>());
        return std::string(bytes.begin(), bytes.end());
    }
    return fallback;
}

// Works from the lowest bit up, so the polynomial is in bit-reversed form and the register shifts
// right. Entry 128 shows the table step: seven shifts bring its bit down to 1, and the eighth
// leaves the polynomial itself. Empty input gives 0.
uint32_t crc32Zlib(const void* data, size_t size) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The mirror image of crc32Zlib: bytes enter at the top of the register, which shifts left. Here
// entry 1 holds the plain polynomial, after its bit has moved from 24 to 31 and out. The results
// differ from crc32Zlib, so the two are not interchangeable.
uint32_t crc32Bzip2(const void* data, size_t size) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return ~crc;
}

} // namespace tarnsim
