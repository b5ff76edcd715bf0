/*
 * Checks a detached signature by running gpgv on private copies of the data and the signature,
 * then judging the status lines it wrote. verifyDetachedSignature fills a PrivateFolder, points
 * gpgv's standard output at a file in it, reads that file back and passes the text with the exit
 * status to judgeGpgvStatus. The folder object must outlive both the run and the reading, since
 * its destructor deletes the files. The judgement needs positive evidence, so empty or cut-off
 * output that lacks a good signature is a refusal.
 */
#include "Common/SignatureCheck.h"

#include "base/OpenFolder.h"
#include "base/RunProgram.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kGpgv[] = "/usr/bin/gpgv";
constexpr size_t kMaxStatusSize = 1024 * 1024;

struct StatusCount {
    int signatures = 0; // NEWSIG
    int good = 0;       // GOODSIG
    int valid = 0;      // VALIDSIG
    std::string problem;
};

// The first keyword that makes a signature unusable, in words a person acts on.
std::string problemOf(const std::string& keyword, const std::string& args)
{
    // The key is the first word of the arguments: "0123456789ABCDEF Release key" gives
    // "0123456789ABCDEF". Without a space the whole text is taken.
    const std::string key = args.substr(0, args.find(' '));
    if (keyword == "BADSIG")
        return "bad signature (key " + key + ")";
    if (keyword == "NO_PUBKEY")
        return "signed with a key that is not in the trusted keyrings (key " + key + ")";
    if (keyword == "ERRSIG")
        return "the signature cannot be checked (key " + key + ")";
    if (keyword == "EXPKEYSIG")
        return "the signing key has expired (key " + key + ")";
    if (keyword == "REVKEYSIG")
        return "the signing key is revoked (key " + key + ")";
    if (keyword == "EXPSIG")
        return "the signature has expired (key " + key + ")";
    if (keyword == "NODATA")
        return "no signature in the file";
    if (keyword == "FAILURE")
        return "gpgv failed (" + args + ")";
    // An empty result means that the keyword is no problem, which lets countStatus pass over
    // keywords it does not know.
    return std::string();
}

// Tallies the status lines. For NEWSIG, EXPKEYSIG and VALIDSIG it gives one signature, none good,
// one valid, and the expired key as the problem.
StatusCount countStatus(const std::string& status)
{
    static const std::string kPrefix = "[GNUPG:] ";
    StatusCount count;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines without the prefix are not status lines and must not count.
        if (line.compare(0, kPrefix.size(), kPrefix) != 0)
            continue;
        const std::string rest = line.substr(kPrefix.size());
        const size_t space = rest.find(' ');
        const std::string keyword = rest.substr(0, space);
        const std::string args = space == std::string::npos ? std::string() : rest.substr(space + 1);
        if (keyword == "NEWSIG")
            ++count.signatures;
        else if (keyword == "GOODSIG")
            ++count.good;
        else if (keyword == "VALIDSIG")
            ++count.valid;
        else if (count.problem.empty() || keyword == "NO_PUBKEY") // says what the ERRSIG before it means
            count.problem = problemOf(keyword, args);
    }
    return count;
}

// A folder only this process can reach, removed with what it holds when the object goes.
class PrivateFolder {
public:
    // If mkdtemp fails the path stays empty; callers test for that before using the folder, and
    // the destructor then has nothing to remove.
    PrivateFolder()
    {
        const char* tmp = secure_getenv("TMPDIR");
        // A relative or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X in place,
        // hence the writable string.
        std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/tarn-gpgv-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr)
            m_path = pattern;
    }
    // Everything in it goes, also what gpgv may have made there.
    ~PrivateFolder()
    {
        if (m_path.empty())
            return;
        if (const OpenFolder dir = openFolder(m_path)) {
            while (const struct dirent* entry = readdir(dir.get()))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    unlink((m_path + "/" + entry->d_name).c_str());
        }
        rmdir(m_path.c_str());
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    bool write(const std::string& name, const std::string& bytes)
    {
        // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 keeps
        // the copy to its owner.
        const int fd = open(file(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        size_t done = 0;
        while (done < bytes.size()) {
            // A write may take only part of the bytes, so the loop goes on from where the last one
            // stopped.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The descriptor is closed on success and failure alike, and an error reported only at
        // close also fails the write.
        return close(fd) == 0 && done == bytes.size();
    }

private:
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    std::string m_path;
};

bool readStatus(const std::string& path, std::string& status)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char piece[4096];
    ssize_t n;
    // The size is tested before each read, so the text can pass the limit by less than one piece.
    // An interrupted read is tried again.
    while (status.size() < kMaxStatusSize && ((n = read(fd, piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            status.append(piece, static_cast<size_t>(n));
    close(fd);
    return true;
}

} // namespace

bool judgeGpgvStatus(const std::string& status, int exitStatus, std::string& why)
{
    const StatusCount count = countStatus(status);
    // A named problem outweighs the counts. After that at least one signature must be good, and
    // good, valid and, where NEWSIG lines were seen, announced signatures must agree: two
    // announced with one good is refused.
    if (!count.problem.empty())
        why = count.problem;
    else if (count.good == 0)
        why = "no good signature";
    else if (count.good != count.valid || (count.signatures != 0 && count.good != count.signatures))
        why = "not every signature in the file is good";
    else if (exitStatus != 0)
        why = "gpgv exited with " + std::to_string(exitStatus);
    else
        return true;
    return false;
}

std::vector<std::string> trustedKeyrings(const std::string& folder)
{
    std::vector<std::string> keyrings;
    const OpenFolder dir = openFolder(folder);
    if (!dir)
        return keyrings;
    while (const struct dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // A file called just ".gpg" has no name before the ending and is skipped.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".gpg") != 0)
            continue;
        struct stat st;
        const std::string path = folder + "/" + name;
        // stat follows symbolic links, so a link to a regular file counts as a keyring.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            keyrings.push_back(path);
    }
    // readdir gives no particular order; sorting makes the order of the keyrings repeatable.
    std::sort(keyrings.begin(), keyrings.end());
    return keyrings;
}

bool verifyDetachedSignature(const std::string& data, const std::string& signature,
                             const std::vector<std::string>& keyrings, std::string& why)
{
    if (keyrings.empty()) {
        why = "no trusted keyring";
        return false;
    }
    PrivateFolder folder;
    if (folder.path().empty() || !folder.write("data", data) || !folder.write("signature", signature)) {
        why = std::string("no private temporary folder for gpgv: ") + std::strerror(errno);
        return false;
    }
    // gpgv's home is the private folder too: nothing of root's own keys or settings counts.
    std::vector<std::string> argv = {kGpgv, "--homedir", folder.path(), "--status-fd", "1"};
    for (const std::string& keyring : keyrings) {
        argv.push_back("--keyring");
        argv.push_back(keyring);
    }
    // gpgv takes the signature file first and the signed data after it.
    argv.push_back(folder.path() + "/signature");
    argv.push_back(folder.path() + "/data");
    const std::string statusPath = folder.file("status");
    ProgramOptions options;
    // Only the pointer is stored, so statusPath has to live until runProgram returns.
    options.stdoutPath = statusPath.c_str();
    const int rc = runProgram(kGpgv, argv, options);
    std::string status;
    // These cases mean there is no verdict to judge; other exit statuses go on to judgeGpgvStatus
    // with the text.
    if (rc == kProgramNotStarted || rc == 127 || !readStatus(statusPath, status)) {
        why = std::string(kGpgv) + " could not be run (exit status " + std::to_string(rc) + ")";
        return false;
    }
    return judgeGpgvStatus(status, rc, why);
}
