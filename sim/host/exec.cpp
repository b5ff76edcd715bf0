// Every program started in the sandbox is journalled ("op": "run"): the function used, the
// path, the arguments, and the image that started it, so that tests can see the exact
// commands a program ran and that it started no shell. system() and popen() always start a
// shell and are journalled as such.
#include "sim/common/World.h"
#include "sim/host/Host.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

template <typename Fn> Fn real(const char* name) {
    return reinterpret_cast<Fn>(tarnhost::realSymbol(name));
}

std::string selfImage() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// A daemon is running once its process is: the start is recorded here, before the exec, and
// not by the stand-in when its own code gets to run. A program that starts udevd without
// waiting for it ("udevd &") and goes on at once would otherwise race the stand-in, and
// find udevd stopped whenever the machine is slow to schedule it.
void recordDaemonStart(const char* path) {
    if (!path || tarnsim::worldDir().empty())
        return;
    std::string name(path);
    name = name.substr(name.rfind('/') + 1);
    if (name != "udevd")
        return;
    int saved = errno;
    tarnsim::updateState("host", [](tarnsim::json& st) {
        st["daemons"]["udevd"] = true;
        return true;
    });
    errno = saved;
}

void journalRun(const char* fn, const char* path, char* const* argv, bool startsNow = true) {
    if (tarnsim::worldDir().empty())
        return;
    int saved = errno;
    std::vector<std::string> args;
    for (size_t i = 0; argv && argv[i]; ++i)
        args.push_back(argv[i]);
    tarnsim::journal("host", {{"op", "run"},
                              {"fn", fn},
                              {"path", path ? path : ""},
                              {"args", args},
                              {"by", selfImage()},
                              {"ppid", ::getppid()}});
    errno = saved;
    if (startsNow)
        recordDaemonStart(path);
}

std::vector<char*> collect(const char* first, va_list ap, char*** envp) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(first));
    while (char* a = va_arg(ap, char*))
        argv.push_back(a);
    argv.push_back(nullptr);
    if (envp)
        *envp = va_arg(ap, char**);
    return argv;
}

} // namespace

TARN_HOST_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    journalRun("execve", path, argv);
    static auto fn = real<int (*)(const char*, char* const*, char* const*)>("execve");
    return fn(path, argv, envp);
}

TARN_HOST_EXPORT int execv(const char* path, char* const argv[]) {
    journalRun("execv", path, argv);
    static auto fn = real<int (*)(const char*, char* const*)>("execv");
    return fn(path, argv);
}

TARN_HOST_EXPORT int execvp(const char* file, char* const argv[]) {
    journalRun("execvp", file, argv);
    static auto fn = real<int (*)(const char*, char* const*)>("execvp");
    return fn(file, argv);
}

TARN_HOST_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    journalRun("execvpe", file, argv);
    static auto fn = real<int (*)(const char*, char* const*, char* const*)>("execvpe");
    return fn(file, argv, envp);
}

TARN_HOST_EXPORT int execl(const char* path, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> argv = collect(arg, ap, nullptr);
    va_end(ap);
    journalRun("execl", path, argv.data());
    static auto fn = real<int (*)(const char*, char* const*)>("execv");
    return fn(path, argv.data());
}

TARN_HOST_EXPORT int execlp(const char* file, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> argv = collect(arg, ap, nullptr);
    va_end(ap);
    journalRun("execlp", file, argv.data());
    static auto fn = real<int (*)(const char*, char* const*)>("execvp");
    return fn(file, argv.data());
}

TARN_HOST_EXPORT int execle(const char* path, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    char** envp = nullptr;
    std::vector<char*> argv = collect(arg, ap, &envp);
    va_end(ap);
    journalRun("execle", path, argv.data());
    static auto fn = real<int (*)(const char*, char* const*, char* const*)>("execve");
    return fn(path, argv.data(), envp);
}

TARN_HOST_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    // A spawn reports an exec that fails, so the daemon counts as started only once the
    // spawn has gone through (and still before the caller's next step).
    journalRun("posix_spawn", path, argv, false);
    static auto fn = real<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                  const posix_spawnattr_t*, char* const*, char* const*)>("posix_spawn");
    const int rc = fn(pid, path, actions, attr, argv, envp);
    if (rc == 0)
        recordDaemonStart(path);
    return rc;
}

TARN_HOST_EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                                  const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    // A spawn reports an exec that fails, so the daemon counts as started only once the
    // spawn has gone through (and still before the caller's next step).
    journalRun("posix_spawnp", file, argv, false);
    static auto fn = real<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                  const posix_spawnattr_t*, char* const*, char* const*)>("posix_spawnp");
    const int rc = fn(pid, file, actions, attr, argv, envp);
    if (rc == 0)
        recordDaemonStart(file);
    return rc;
}

TARN_HOST_EXPORT int system(const char* command) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(command ? command : ""), nullptr};
    journalRun("system", "/bin/sh", argv);
    static auto fn = real<int (*)(const char*)>("system");
    return fn(command);
}

TARN_HOST_EXPORT FILE* popen(const char* command, const char* mode) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(command ? command : ""), nullptr};
    journalRun("popen", "/bin/sh", argv);
    static auto fn = real<FILE* (*)(const char*, const char*)>("popen");
    return fn(command, mode);
}
