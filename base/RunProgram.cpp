#include "base/RunProgram.h"

#include "base/Descriptors.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

void note(const ProgramOptions& options, const std::string& line) {
    if (options.log)
        options.log(line);
}

// What posix_spawn needs: the argument vector, the child's descriptors, its signal
// dispositions and session. Everything is released when the start is over.
class Spawn {
public:
    explicit Spawn(const std::vector<std::string>& argv) {
        for (const std::string& a : argv)
            m_argv.push_back(const_cast<char*>(a.c_str()));
        m_argv.push_back(nullptr);
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attr);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attr);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // Standard input, output and error, then nothing else: a daemon must not keep the XML
    // document or a log of this run open.
    void descriptors(int in, int out, int err) {
        posix_spawn_file_actions_adddup2(&m_actions, in, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&m_actions, out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&m_actions, err, STDERR_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
    }
    // SIGPIPE is ignored by this program, not by the programs it starts.
    void attributes(bool ownSession) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&m_attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (ownSession)
            flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&m_attr, flags);
    }
    // 0 with the process id, else the errno of the failed start.
    int start(const std::string& file, ProgramLookup lookup, pid_t& pid) {
        return lookup == ProgramLookup::SearchPath
                   ? posix_spawnp(&pid, file.c_str(), &m_actions, &m_attr, m_argv.data(), environ)
                   : posix_spawn(&pid, file.c_str(), &m_actions, &m_attr, m_argv.data(), environ);
    }

private:
    std::vector<char*> m_argv;
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attr;
};

// No process could be made (as a failed fork); any other failure is one of the program's
// execution, which a shell reports as 127.
bool notCreated(int error) {
    return error == EAGAIN || error == ENOMEM || error == ENOSYS;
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

// Daemons started and not yet collected.
std::vector<pid_t>& daemons() {
    static std::vector<pid_t> pids;
    return pids;
}

void collectEndedDaemons() {
    std::vector<pid_t>& pids = daemons();
    for (size_t i = 0; i < pids.size();) {
        int status;
        const pid_t done = waitpid(pids[i], &status, WNOHANG);
        if (done == pids[i] || (done < 0 && errno == ECHILD))
            pids.erase(pids.begin() + static_cast<long>(i));
        else
            i++;
    }
}

// Starts argv with the given standard descriptors (a daemon in a session of its own): the
// start's error (0, or an exec failure that the child reports as 127), or kProgramNotStarted
// when no process could be made.
int spawnProgram(const std::string& file, const std::vector<std::string>& argv, const ProgramOptions& options,
                 int in, int out, int err, bool ownSession, pid_t& pid) {
    Spawn spawn(argv);
    spawn.descriptors(in, out, err);
    spawn.attributes(ownSession);
    const int error = spawn.start(file, options.lookup, pid);
    if (error != 0 && notCreated(error)) {
        note(options, "fork failed for " + describe(argv) + ": " + std::strerror(error));
        return kProgramNotStarted;
    }
    return error;
}

} // namespace

int runProgram(const std::string& file, const std::vector<std::string>& argv, const ProgramOptions& options) {
    collectEndedDaemons();
    if (argv.empty())
        return kProgramNotStarted;
    Descriptors fds;
    const int in = fds.keep(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int null = fds.keep(open("/dev/null", O_WRONLY | O_CLOEXEC));
    int out = null;
    if (options.stdoutPath) {
        out = fds.keep(open(options.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (out < 0) {
            note(options, "cannot open " + std::string(options.stdoutPath) + ": " + std::strerror(errno));
            return kProgramNotStarted;
        }
    }
    pid_t pid = -1;
    const int error = spawnProgram(file, argv, options, in, out, null, false, pid);
    if (error == kProgramNotStarted)
        return kProgramNotStarted;
    const int rc = error != 0 ? 127 : waitFor(pid);
    note(options, "Executing command " + describe(argv) + " exit status " + std::to_string(rc));
    return rc;
}

int startDaemon(const std::string& file, const std::vector<std::string>& argv, const ProgramOptions& options) {
    collectEndedDaemons();
    if (argv.empty())
        return kProgramNotStarted;
    Descriptors fds;
    const int in = fds.keep(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int null = fds.keep(open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_t pid = -1;
    const int error = spawnProgram(file, argv, options, in, null, null, true, pid);
    if (error == kProgramNotStarted)
        return kProgramNotStarted;
    if (error == 0)
        daemons().push_back(pid);
    note(options, "Starting " + describe(argv) + (error == 0 ? " succeeded" : " failed") +
                      (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    return error == 0 ? 0 : 127;
}

std::string findOnPath(const std::string& name) {
    auto runnable = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return std::string();
    if (name.find('/') != std::string::npos)
        return runnable(name) ? name : std::string();
    const char* env = getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    size_t at = 0;
    while (at <= path.size()) {
        size_t colon = path.find(':', at);
        if (colon == std::string::npos)
            colon = path.size();
        const std::string folder = colon == at ? "." : path.substr(at, colon - at);
        const std::string candidate = folder + "/" + name;
        if (runnable(candidate))
            return candidate;
        at = colon + 1;
    }
    return std::string();
}
