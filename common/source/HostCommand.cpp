#include "HostCommand.h"

#include "SecureKarst.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// Everything the child needs, prepared before fork: between fork and exec only
// async-signal-safe calls are made.
struct ChildSetup {
    std::vector<char*> argv;
    int in = -1;
    int out = -1;
    int err = -1;
};

// Nothing of this process but standard input, output and error (and the exec report) goes
// to the program: a daemon must not keep the XML document or a log of this run open.
void closeOtherDescriptors(int keep) {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; fd++)
        if (fd != keep)
            close(fd);
}

// reportFd, when given, receives errno of a failed exec.
[[noreturn]] void execChild(const ChildSetup& c, int reportFd = -1) {
    if (c.in >= 0)
        dup2(c.in, STDIN_FILENO);
    if (c.out >= 0)
        dup2(c.out, STDOUT_FILENO);
    if (c.err >= 0)
        dup2(c.err, STDERR_FILENO);
    closeOtherDescriptors(reportFd);
    signal(SIGPIPE, SIG_DFL); // ignored by this program, not by the programs it starts
    if (std::strchr(c.argv[0], '/'))
        execv(c.argv[0], c.argv.data());
    else
        execvp(c.argv[0], c.argv.data());
    if (reportFd >= 0) {
        int err = errno;
        ssize_t ignored = write(reportFd, &err, sizeof err);
        (void)ignored;
    }
    _exit(127);
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return kProgramNotStarted;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kProgramNotStarted;
}

class Descriptors {
public:
    ~Descriptors() {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    int keep(int fd) {
        m_fds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> m_fds;
};

ChildSetup prepare(const std::vector<std::string>& argv, Descriptors& fds) {
    ChildSetup c;
    for (const std::string& a : argv)
        c.argv.push_back(const_cast<char*>(a.c_str()));
    c.argv.push_back(nullptr);
    c.in = fds.keep(open("/dev/null", O_RDONLY | O_CLOEXEC));
    c.out = c.err = fds.keep(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return c;
}

} // namespace

int runProgram(const std::vector<std::string>& argv, const char* stdoutPath) {
    if (argv.empty())
        return kProgramNotStarted;
    Descriptors fds;
    ChildSetup c = prepare(argv, fds);
    if (stdoutPath) {
        c.out = fds.keep(open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (c.out < 0) {
            KAL_LOG("cannot open " + std::string(stdoutPath) + ": " + std::strerror(errno));
            return kProgramNotStarted;
        }
    }
    pid_t pid = fork();
    if (pid < 0) {
        KAL_LOG("fork failed for " + describe(argv) + ": " + std::strerror(errno));
        return kProgramNotStarted;
    }
    if (pid == 0)
        execChild(c);
    int rc = waitFor(pid);
    KAL_LOG("Executing command " + describe(argv) + " exit status " + std::to_string(rc));
    return rc;
}

int startDaemon(const std::vector<std::string>& argv) {
    if (argv.empty())
        return kProgramNotStarted;
    Descriptors fds;
    ChildSetup c = prepare(argv, fds);
    // The daemon reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        KAL_LOG(std::string("pipe failed: ") + std::strerror(errno));
        return kProgramNotStarted;
    }
    fds.keep(report[0]);
    int writeEnd = report[1];
    pid_t pid = fork();
    if (pid < 0) {
        close(writeEnd);
        KAL_LOG("fork failed for " + describe(argv) + ": " + std::strerror(errno));
        return kProgramNotStarted;
    }
    if (pid == 0) {
        // The intermediate child leaves at once, so the daemon is nobody's child here.
        setsid();
        pid_t daemon = fork();
        if (daemon != 0)
            _exit(daemon < 0 ? 1 : 0);
        execChild(c, writeEnd);
    }
    close(writeEnd);
    int middle = waitFor(pid);
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    int rc = middle != 0 ? kProgramNotStarted : (n > 0 ? 127 : 0);
    KAL_LOG("Starting " + describe(argv) + (rc == 0 ? " succeeded" : " failed") +
            (n > 0 ? std::string(": ") + std::strerror(err) : std::string()));
    return rc;
}

// ---- file steps ----

bool makeDirs(const std::string& path, unsigned mode) {
    std::string sofar;
    size_t at = 0;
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
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool copyFile(const std::string& from, const std::string& to, std::string* why) {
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
        errno = EINVAL;
        return fail(from + " is not a regular file");
    }
    // Like "cp -f": an existing destination is replaced, a link there is replaced and not followed.
    struct stat old;
    if (lstat(to.c_str(), &old) == 0 && !S_ISDIR(old.st_mode))
        unlink(to.c_str());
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
    std::filesystem::remove_all(path, ec);
    if (ec && why)
        *why = "cannot remove " + path + ": " + ec.message();
    return !ec;
}

int removeByPrefix(const std::string& folder, const std::string& prefix) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return -1;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    closedir(dir);
    int removed = 0;
    for (const std::string& name : names)
        if (unlink((folder + "/" + name).c_str()) == 0)
            removed++;
    return removed;
}
