/*
 * Starts host programs and does file work by direct system calls. The program functions only add
 * the library's settings, a PATH lookup and its log, and hand over to the shared runner. The file
 * functions keep no state between calls and report failure by their result, two of them also with
 * a text.
 */
#include "HostCommand.h"

#include "SecureKarst.h"
#include "base/Descriptors.h"
#include "base/OpenFolder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The library's programs are named as a shell would find them, and its log receives every run.
ProgramOptions kalOptions(const char* stdoutPath) {
    ProgramOptions options;
    options.lookup = ProgramLookup::SearchPath;
    options.stdoutPath = stdoutPath;
    options.log = [](const std::string& line) { KAL_LOG(line); };
    return options;
}

} // namespace

int runProgram(const std::vector<std::string>& argv, const char* stdoutPath) {
    // The third argument selects the runner's own overload, so this is not a recursion. An empty
    // argv passes an empty name instead of reading a missing first element.
    return ::runProgram(argv.empty() ? std::string() : argv[0], argv, kalOptions(stdoutPath));
}

int startDaemon(const std::vector<std::string>& argv) {
    return ::startDaemon(argv.empty() ? std::string() : argv[0], argv, kalOptions(nullptr));
}

int startDaemonAt(const std::string& file, const std::vector<std::string>& argv) {
    if (file.empty())
        return startDaemon(argv);
    return ::startDaemon(file, argv, kalOptions(nullptr));
}

// ---- file steps ----

bool makeDirs(const std::string& path, unsigned mode) {
    std::string sofar;
    size_t at = 0;
    // Creates one prefix per slash: "/a/b" gives "", "/a" and "/a/b", and the empty one is
    // skipped.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        sofar = path.substr(0, slash);
        if (!sofar.empty() && mkdir(sofar.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return false;
        at = slash + 1;
    }
    struct stat st;
    // EEXIST was accepted above, but mkdir also gives it for a plain file, so the end of the path
    // is checked to be a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool copyFile(const std::string& from, const std::string& to, std::string* why) {
    // Takes its text from errno, so it has to be called before another system call can change it.
    auto fail = [&](const std::string& what) {
        if (why)
            *why = what + ": " + std::strerror(errno);
        return false;
    };
    Descriptors fds;
    int in = fds.keep(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        return fail("cannot read " + from);
    if (!S_ISREG(st.st_mode)) {
        // The calls before this succeeded, so errno is set by hand to give the message a reason.
        errno = EINVAL;
        return fail(from + " is not a regular file");
    }
    // Like "cp -f": an existing destination is replaced, a link there is replaced and not followed.
    struct stat old;
    if (lstat(to.c_str(), &old) == 0 && !S_ISDIR(old.st_mode))
        unlink(to.c_str());
    // O_NOFOLLOW makes the open fail if a link stands at the destination after the unlink; O_TRUNC
    // empties an old file that could not be unlinked.
    int out =
        fds.keep(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (out < 0)
        return fail("cannot create " + to);
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("cannot read " + from);
        if (n == 0)
            break;
        // A write may take less than it was given: if 40000 of 65536 bytes went out, the next
        // round sends the other 25536 from that offset.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return fail("cannot write " + to);
            done += w;
        }
    }
    return true;
}

bool removeTree(const std::string& path, std::string* why) {
    std::error_code ec;
    // This overload reports errors through ec instead of throwing.
    std::filesystem::remove_all(path, ec);
    if (ec && why)
        *why = "cannot remove " + path + ": " + ec.message();
    return !ec;
}

int removeByPrefix(const std::string& folder, const std::string& prefix) {
    // Names are collected first and unlinked afterwards, because it is unspecified what readdir
    // returns for entries removed while the folder is being read.
    std::vector<std::string> names;
    {
        const OpenFolder dir = openFolder(folder);
        if (!dir)
            return -1;
        while (dirent* e = readdir(dir.get())) {
            std::string name = e->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0)
                names.push_back(name);
        }
    }
    int removed = 0;
    for (const std::string& name : names)
        if (unlink((folder + "/" + name).c_str()) == 0)
            removed++;
    return removed;
}
