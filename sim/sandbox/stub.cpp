// tarn-sim-stub: the sandbox's stand-ins for system tools that would act on the real
// kernel. Installed as /sbin/modprobe and /bin/mknod; the name it is run under picks the
// tool. Each use is journalled.
//
// modprobe MODULE: "mptctl" loads the simulated MPT control driver unless the world's
//   storage.json "mpt.node" is "absent"; with "modprobe" as the policy that is what makes
//   /dev/mptctl appear. Other modules are not known to the simulated machine.
// mknod PATH TYPE [MAJOR MINOR]: creates PATH as an empty file standing for the node
//   (a real node cannot be made in a user namespace, and no real driver would answer) and
//   records TYPE MAJOR MINOR in the world's host state, where the simulated MPT driver
//   checks that /dev/mptctl is its own character device (c 10 220).
// uname [-a|-s|-n|-r|-v|-m]: the machine's answers, except that storage.json
//   "host": {"kernel_release": TEXT} replaces the release and "uname_fails": true makes
//   it fail (as a broken host would).
// killall [-SIGNAL] NAME...: signals nothing (the run has its own PID namespace, and the
//   daemons here are stand-ins); a known daemon (udevd, hald) is recorded as stopped.
// udevd, udevstart, haldaemon start (as /etc/init.d/haldaemon): return at once; udevstart
//   and haldaemon record the daemon as started (udevstart: udev ran over the devices once).
//   A started udevd is recorded by the host interposer at the exec that starts it, before
//   this code runs: a program that does not wait for the daemon must find it running.
// The journal line also lists the descriptors beyond 0 to 2 that the tool was started with
// ("fds": what each one leads to): a program must not hand its own files to the tools it
// runs.
#include "sim/common/World.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

using tarnsim::json;

namespace {

int modprobe(const std::vector<std::string>& args) {
    std::vector<std::string> modules;
    for (const auto& a : args)
        if (!a.empty() && a[0] != '-')
            modules.push_back(a);
    if (modules.empty()) {
        std::fprintf(stderr, "modprobe: ERROR: missing module name\n");
        return 1;
    }
    const json& topo = tarnsim::topology("storage.json");
    std::string policy = "present";
    if (topo.is_object() && topo.contains("mpt") && topo["mpt"].is_object())
        policy = topo["mpt"].value("node", policy);
    const std::string& name = modules[0];
    bool ok = name == "mptctl" && policy != "absent";
    if (ok)
        tarnsim::updateState("host", [](json& st) {
            st["mptctl_loaded"] = true;
            return true;
        });
    if (!ok)
        std::fprintf(stderr, "modprobe: FATAL: Module %s not found in directory /lib/modules\n", name.c_str());
    return ok ? 0 : 1;
}

int mknod(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 4) {
        std::fprintf(stderr, "mknod: wrong number of operands\n");
        return 1;
    }
    int fd = open(args[0].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "mknod: %s: %s\n", args[0].c_str(), std::strerror(errno));
        return 1;
    }
    close(fd);
    // What kind of node it stands for, for the simulated drivers to check.
    std::string kind;
    for (size_t i = 1; i < args.size(); ++i)
        kind += (i > 1 ? " " : "") + args[i];
    tarnsim::updateState("host", [&](json& st) {
        st["nodes"][args[0]] = kind;
        return true;
    });
    return 0;
}

int uname(const std::vector<std::string>& args) {
    const json& topo = tarnsim::topology("storage.json");
    json host = topo.is_object() ? topo.value("host", json::object()) : json::object();
    if (host.value("uname_fails", false)) {
        std::fprintf(stderr, "uname: cannot get system name\n");
        return 1;
    }
    struct utsname u {};
    if (::uname(&u) != 0)
        return 1;
    std::string release = host.value("kernel_release", std::string(u.release));
    std::vector<std::string> out;
    std::string flags;
    for (const auto& a : args) {
        if (a.size() < 2 || a[0] != '-') {
            std::fprintf(stderr, "uname: extra operand '%s'\n", a.c_str());
            return 1;
        }
        flags += a.substr(1);
    }
    if (flags.empty())
        flags = "s";
    if (flags.find('a') != std::string::npos)
        flags = "snrvm";
    for (char f : std::string("snrvm"))
        if (flags.find(f) != std::string::npos)
            out.push_back(f == 's' ? u.sysname : f == 'n' ? u.nodename : f == 'r' ? release : f == 'v' ? u.version : u.machine);
    for (size_t i = 0; i < out.size(); ++i)
        std::printf("%s%s", i ? " " : "", out[i].c_str());
    std::printf("\n");
    return 0;
}

// Descriptors above 2 open at start, with their targets. Read before anything of ours opens
// a file; the folder listing's own descriptor is left out.
json inheritedDescriptors() {
    json out = json::array();
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return out;
    const int own = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd <= 2 || fd == own)
            continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        out.push_back({{"fd", fd}, {"target", std::string(target)}});
    }
    closedir(dir);
    return out;
}

void daemonState(const char* key, bool running) {
    tarnsim::updateState("host", [&](json& st) {
        st["daemons"][key] = running;
        return true;
    });
}

int killall(const std::vector<std::string>& args) {
    bool any = false;
    for (const auto& a : args) {
        if (a.empty() || a[0] == '-')
            continue;
        any = true;
        if (a == "udevd" || a == "hald")
            daemonState(a.c_str(), false);
    }
    if (!any)
        std::fprintf(stderr, "Usage: killall [-SIGNAL] NAME...\n");
    return any ? 0 : 1;
}

int haldaemon(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "start" && args[0] != "stop")) {
        std::fprintf(stderr, "Usage: haldaemon {start|stop}\n");
        return 2;
    }
    daemonState("hald", args[0] == "start");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    json fds = inheritedDescriptors();
    std::string tool = argv[0];
    if (tool.rfind('/') != std::string::npos)
        tool = tool.substr(tool.rfind('/') + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc;
    if (tool == "modprobe")
        rc = modprobe(args);
    else if (tool == "mknod")
        rc = mknod(args);
    else if (tool == "uname")
        rc = uname(args);
    else if (tool == "killall")
        rc = killall(args);
    else if (tool == "udevd") {
        rc = 0;
    } else if (tool == "udevstart") {
        daemonState("udevd", true);
        rc = 0;
    } else if (tool == "haldaemon")
        rc = haldaemon(args);
    else {
        std::fprintf(stderr, "tarn-sim-stub: run as modprobe, mknod, uname, killall, udevd, udevstart or haldaemon\n");
        return 2;
    }
    tarnsim::journal("host", {{"op", "exec"}, {"tool", tool}, {"args", args}, {"exit", rc}, {"fds", fds}});
    return rc;
}
