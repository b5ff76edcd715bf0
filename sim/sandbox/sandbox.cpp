// tarn-sandbox: runs one command against a simulated server without touching the machine.
//
//   tarn-sandbox [--world DIR] [--cwd DIR] [--keep PATH]... [--] PROGRAM [ARG]...
//
// The command runs in a private mount namespace (root) or a user plus mount namespace
// (anyone else) with:
//   - a fresh /tmp (paths under /tmp that the run needs, such as the world, the working
//     folder and --keep paths, are carried over as bind mounts);
//   - private overlays on /etc and /usr (and on /sbin, /lib, /bin where these are real
//     folders), so the run may install files there; the upper layers vanish with the run;
//   - a private overlay (or, where none can be made, a read-only view) on every other folder
//     of the root (/var, /root, /home, /srv, /opt, /mnt, /media, ...), so that nothing the
//     run writes reaches the machine; only the world, the working folder and --keep paths
//     stay the machine's own, writable as they are; /sys is read-only;
//   - a warning for each argument that names a path under the machine's /tmp that the fresh
//     /tmp hides (give it with --keep to carry it over);
//   - a private /dev on tmpfs with the usual character devices, pts and shm;
//   - the host interposer preloaded for processes of either word size;
//   - the simulated storage libraries at /lib, in the working folder, or absent, as the
//     world's storage.json "libraries" says; /sbin/modprobe, /bin/mknod and /bin/uname
//     replaced by the sim's stand-ins;
//   - TARN_SIM_WORLD naming the world;
//   - when the world has a management.json: the installer stand-in tarnmosaicinstall.sh in
//     the working folder, TARN_SIM_IPMI_LIB naming this build's driver library, and the
//     library made loadable by its bare name ("prepare") when the world says it starts
//     out installed.
//   - its own PID namespace (with its own /proc), so that no signal of the run, not even a
//     killall, reaches a process of the machine; what the run leaves running ends with it;
//   - journalled stand-ins for the daemon tools the program restarts: killall (first on
//     PATH and at /usr/bin/killall), udevd, udevstart and /etc/init.d/haldaemon;
//   - no release file of the machine's own (/etc/redhat-release, ...): the world's
//     sandbox*.json says which system the run sees ("/VERSION" and "/VER_INFO" are kept in
//     a private folder that the interposer answers those paths from).
// Further files, folders and links come from every sandbox*.json of the world (see
// sim/README.md). The exit status is the command's (128 + signal when it was killed).
#include "sim/common/World.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARN_SIM_PRELOAD
#error "TARN_SIM_PRELOAD must name the interposer path"
#endif
#ifndef TARN_SIM_LIBDIR
#error "TARN_SIM_LIBDIR must name the folder of the simulated storage libraries"
#endif
#ifndef TARN_SIM_STUB
#error "TARN_SIM_STUB must name the stand-in tool"
#endif
#ifndef TARN_SIM_IPMI_DIR
#error "TARN_SIM_IPMI_DIR must name the folder of the simulated driver library and its installer"
#endif

namespace {

using tarnsim::json;

// In a user namespace the machine's folders belong to an unmapped owner, and the kernel
// checks an overlay's folders against that owner: the overlays cannot be written there.
bool g_rootless = false;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "tarn-sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(125);
}

// Removes a file, link or folder with everything in it; links are not followed.
void removeTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
            for (const auto& name : names)
                removeTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void usage() {
    std::fprintf(stderr, "usage: tarn-sandbox [--world DIR] [--cwd DIR] [--keep PATH]... [--] PROGRAM [ARG]...\n");
    std::exit(125);
}

std::string absolute(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf))
        return buf;
    return p;
}

// The pieces of the simulation lie at fixed places below the sandbox's own root: the
// sandbox is ROOT/sim/tarn-sandbox, in a build tree and in an installed copy alike, and it
// names its pieces by their paths below ROOT, so that a copy moved elsewhere (the tarn-sim
// package) uses its own pieces.
const std::string& sandboxRoot() {
    static const std::string root = [] {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            die("readlink /proc/self/exe");
        std::string self(buf, static_cast<size_t>(n));
        for (int up = 0; up < 2 && self.rfind('/') != std::string::npos; up++)
            self.erase(self.rfind('/'));
        return self;
    }();
    return root;
}

std::string fromRoot(const std::string& relative) { return sandboxRoot() + "/" + relative; }

bool isRealDir(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool underTmp(const std::string& p) { return p == "/tmp" || p.compare(0, 5, "/tmp/") == 0; }

void mkdirs(const std::string& path, mode_t mode = 0755) {
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty())
            mkdir(cur.c_str(), mode);
        i = j + 1;
    }
}

void doMount(const char* src, const std::string& dst, const char* type, unsigned long flags, const std::string& data = "") {
    if (mount(src, dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        die(std::string("mount ") + (type ? type : "bind") + " on " + dst);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        die("create " + path);
    if (write(fd, content.data(), content.size()) != ssize_t(content.size()))
        die("write " + path);
    close(fd);
}

// A world's file takes the place of whatever is at its path: a link there (for example the
// sandbox's own link to a stand-in) is replaced, never written through.
void placeFile(const std::string& path, const std::string& content) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        removeTree(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        die("create " + path);
    if (write(fd, content.data(), content.size()) != ssize_t(content.size()))
        die("write " + path);
    close(fd);
}

void replaceWithLink(const std::string& target, const std::string& path) {
    unlink(path.c_str());
    if (symlink(target.c_str(), path.c_str()) == 0)
        return;
    if (!g_rootless)
        die("link " + path);
    std::fprintf(stderr, "tarn-sandbox: %s not replaced (%s); run as root for writable system folders\n", path.c_str(),
                 std::strerror(errno));
}

struct Options {
    std::string world, cwd;
    std::vector<std::string> keep;
    std::vector<char*> argv;
};

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if ((a == "--world" || a == "--cwd" || a == "--keep") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--world")
                o.world = v;
            else if (a == "--cwd")
                o.cwd = v;
            else
                o.keep.push_back(absolute(v));
            continue;
        }
        if (a.size() > 1 && a[0] == '-' && a.compare(0, 2, "--") == 0)
            usage();
        break;
    }
    for (; i < argc; ++i)
        o.argv.push_back(argv[i]);
    if (o.argv.empty())
        usage();
    o.argv.push_back(nullptr);
    if (o.world.empty() && getenv(tarnsim::WORLD_ENV))
        o.world = getenv(tarnsim::WORLD_ENV);
    if (!o.world.empty())
        o.world = absolute(o.world);
    char buf[PATH_MAX];
    o.cwd = absolute(o.cwd.empty() ? (getcwd(buf, sizeof buf) ? buf : "/") : o.cwd);
    return o;
}

void enterNamespaces() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            die("unshare mount namespace");
    } else {
        g_rootless = true;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            die("unshare user namespace");
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    // Nothing mounted from here on may reach the machine's mount table.
    doMount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
}

void overlay(const std::string& scratch, const std::string& dir) {
    std::string name = dir.substr(1);
    std::string upper = scratch + "/upper/" + name, work = scratch + "/work/" + name;
    mkdirs(upper);
    mkdirs(work);
    doMount("overlay", dir, "overlay", 0, "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work);
}

// The folders of the root the sandbox sets up itself, or that hold no files of the machine.
bool ownLayer(const std::string& name) {
    for (const char* dir : {"proc", "sys", "dev", "tmp", "etc", "usr", "sbin", "lib", "bin"})
        if (name == dir)
            return true;
    return false;
}

bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Makes the mount at `dir` (a bind of itself first) read-only.
void readOnlyView(const std::string& dir) {
    doMount(dir.c_str(), dir, nullptr, MS_BIND | MS_REC);
    doMount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
}

// Every other folder of the root becomes a private overlay, so that a write anywhere stays in
// the run (/var/tmp, /root, /home, /srv, ...). The paths the run is given to write (the world,
// the working folder, --keep paths) are the machine's own: they are held open before the
// overlays and bound back over them. The top folder holding the scratch folder cannot be the
// lower layer of an overlay whose upper layer lies inside it: it is shown read-only instead,
// as is any folder an overlay cannot be made on.
void privateRoot(const std::string& scratch, const std::vector<std::string>& writable) {
    std::vector<std::pair<std::string, int>> held;
    for (const auto& path : writable) {
        const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0)
            held.emplace_back(path, fd);
    }
    std::vector<std::string> tops;
    if (DIR* d = opendir("/")) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && !ownLayer(name) && isRealDir("/" + name))
                tops.push_back("/" + name);
        }
        closedir(d);
    }
    for (const auto& top : tops) {
        const std::string name = top.substr(1);
        const std::string upper = scratch + "/upper/" + name, work = scratch + "/work/" + name;
        mkdirs(upper);
        mkdirs(work);
        const std::string data = "lowerdir=" + top + ",upperdir=" + upper + ",workdir=" + work;
        if (under(scratch, top) || mount("overlay", top.c_str(), "overlay", 0, data.c_str()) != 0)
            readOnlyView(top);
    }
    for (const auto& [path, fd] : held) {
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        // A top folder given whole: its own overlay now lies beneath the held mount, and a
        // recursive bind would carry it back over the folder.
        const bool top = std::find(tops.begin(), tops.end(), path) != tops.end();
        if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND | (top ? 0 : MS_REC), nullptr) != 0)
            die("bind " + path + " back into the sandbox");
        close(fd);
    }
    // Kernel and device settings stay the machine's and are not the run's to change.
    if (mount("/sys", "/sys", nullptr, MS_BIND | MS_REC, nullptr) == 0)
        mount(nullptr, "/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
}

// Paths under the machine's /tmp that the command's arguments name but the fresh /tmp hides:
// a run told of a folder it cannot see would only say "not found".
void warnHiddenTmpPaths(const Options& o, const std::vector<std::string>& carried) {
    for (char* const* a = o.argv.data(); *a; ++a) {
        const std::string arg = *a;
        struct stat st {};
        if (!underTmp(arg) || arg == "/tmp" || stat(arg.c_str(), &st) != 0)
            continue;
        bool seen = false;
        for (const auto& c : carried)
            seen = seen || under(absolute(arg), c);
        if (!seen)
            std::fprintf(stderr,
                         "tarn-sandbox: %s is hidden by the run's fresh /tmp; give --keep %s to carry it over\n",
                         arg.c_str(), arg.c_str());
    }
}

// A private /dev: tmpfs with the machine's harmless character devices bound in.
void privateDev(const std::string& scratch) {
    std::string keepPts = scratch + "/keep-pts";
    mkdirs(keepPts);
    bool havePts = mount("/dev/pts", keepPts.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    doMount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755");
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string path = std::string("/dev/") + node;
        writeFile(path, "");
        if (mount((scratch + "/hostdev/" + node).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            die("bind " + path);
    }
    mkdirs("/dev/pts");
    if (havePts && mount(keepPts.c_str(), "/dev/pts", nullptr, MS_MOVE, nullptr) != 0)
        die("move /dev/pts");
    mkdirs("/dev/shm", 01777);
    doMount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    symlink("pts/ptmx", "/dev/ptmx");
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
}

void placeLibraries(const Options& o, std::vector<std::string>& cwdLinks) {
    const json& topo = tarnsim::topology("storage.json");
    json libs = topo.is_object() ? topo.value("libraries", json::object()) : json::object();
    for (const char* name : {"storelib", "storelibir"}) {
        std::string file = std::string("lib") + name + ".so";
        std::string where = libs.is_object() ? libs.value(name, std::string("lib")) : "lib";
        std::string built = fromRoot(TARN_SIM_LIBDIR) + "/" + file;
        unlink(("/lib/" + file).c_str()); // the machine's copy, if any, must not answer
        if (where == "lib") {
            replaceWithLink(built, "/lib/" + file);
        } else if (where == "cwd") {
            std::string path = o.cwd + "/" + file;
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) {
                replaceWithLink(built, path);
                cwdLinks.push_back(path);
            }
        } else if (where != "absent") {
            errno = EINVAL;
            die("storage.json libraries." + std::string(name) + " must be lib, cwd or absent");
        }
    }
}

// The folder of the stand-ins that go first on PATH, and of the world's root-level files;
// both inside the /usr overlay, so they vanish with the run.
constexpr const char* kStandInDir = "/usr/lib/tarn-sim/bin";
constexpr const char* kRootFilesDir = "/usr/lib/tarn-sim/root";

// Daemon tools the program may restart: stand-ins that journal and act on nothing real.
void placeStandIns() {
    mkdirs(kStandInDir);
    for (const char* tool : {"killall", "udevd", "udevstart"})
        replaceWithLink(fromRoot(TARN_SIM_STUB), std::string(kStandInDir) + "/" + tool);
    mkdirs("/etc/init.d");
    for (const char* path : {"/usr/bin/killall", "/sbin/udevd", "/sbin/udevstart", "/etc/init.d/haldaemon"})
        replaceWithLink(fromRoot(TARN_SIM_STUB), path);
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    setenv("PATH", (std::string(kStandInDir) + ":" + path).c_str(), 1);
}

bool placeablePath(const std::string& path, std::string& where);

// A world's "udevd": "absent" leaves no udevd in any folder of PATH (nor at /sbin/udevd);
// "unrunnable" leaves one on PATH whose exec fails (its interpreter is missing), so that
// starting it gives 127.
void placeUdevd(const std::string& how) {
    if (how == "absent") {
        std::string path = getenv("PATH") ? getenv("PATH") : "";
        size_t at = 0;
        while (at <= path.size()) {
            size_t colon = path.find(':', at);
            if (colon == std::string::npos)
                colon = path.size();
            std::string where;
            // Only inside the private layers: a folder of the machine is never touched (and
            // a udevd found there would not be the sandbox's to hide, so say so).
            if (colon > at && placeablePath(path.substr(at, colon - at) + "/udevd", where))
                unlink(where.c_str());
            else if (colon > at && access((path.substr(at, colon - at) + "/udevd").c_str(), F_OK) == 0)
                std::fprintf(stderr, "tarn-sandbox: %s/udevd is outside the sandbox's private folders; left on PATH\n",
                             path.substr(at, colon - at).c_str());
            at = colon + 1;
        }
        unlink("/sbin/udevd");
    } else if (how == "unrunnable") {
        const std::string standIn = std::string(kStandInDir) + "/udevd";
        unlink(standIn.c_str());
        writeFile(standIn, "#!/no/such/interpreter\n", 0755);
    } else {
        errno = EINVAL;
        die("sandbox.json udevd must be absent or unrunnable");
    }
}

// The world decides which system the run sees: the machine's own release files go.
void hideReleaseFiles() {
    for (const char* f : {"/etc/redhat-release", "/etc/SuSE-release", "/etc/vmware-release"})
        unlink(f);
    mkdirs(kRootFilesDir);
    setenv("TARN_SIM_ROOTFILES", kRootFilesDir, 1);
}

// Where a world's file may go: inside the private layers only, never onto the machine.
// Root-level files go to the private folder the interposer answers them from.
bool placeablePath(const std::string& path, std::string& where) {
    where = path;
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos)
        return false;
    size_t second = path.find('/', 1);
    if (second == std::string::npos) {
        where = std::string(kRootFilesDir) + path;
        return true;
    }
    // /sbin, /lib and /bin are overlays themselves or links into the /usr overlay.
    std::string top = path.substr(0, second);
    for (const char* dir : {"/etc", "/usr", "/sbin", "/lib", "/bin", "/dev", "/tmp"})
        if (top == dir)
            return true;
    return false;
}

constexpr const char* kInstaller = "tarnmosaicinstall.sh";
constexpr const char* kIpmiLibrary = "libjoltipm32.so";

// The installer stand-in's settings as the world gives them, read here once, so that each
// start of the script (two or three per controller update) needs no JSON reader of its own.
void exportInstallerSettings(const json& installer) {
    auto flag = [&](const char* key) { return installer.is_object() && installer.value(key, false) == true; };
    std::string library;
    if (installer.is_object() && installer.contains("library") && installer["library"].is_string())
        library = installer["library"].get<std::string>();
    setenv("TARN_SIM_INSTALLER_SETTINGS", "world", 1);
    setenv("TARN_SIM_INSTALLER_PREINSTALLED", flag("preinstalled") ? "true" : "", 1);
    setenv("TARN_SIM_INSTALLER_INSTALL_FAILS", flag("install_fails") ? "true" : "", 1);
    setenv("TARN_SIM_INSTALLER_UNINSTALL_FAILS", flag("uninstall_fails") ? "true" : "", 1);
    setenv("TARN_SIM_INSTALLER_LIBRARY", library.c_str(), 1);
}

// The management side, for a world with a management.json. The program looks for the
// installer in its working folder and loads the driver library by its bare name, so the
// installer is copied there (unless the world says "script": "absent" or the folder
// already has one) and told where this build's library is; "prepare" then installs the
// library when the world says it is there from the start. Copies placed in the working
// folder are added to `cwdFiles`, to be removed after the run.
void prepareManagement(const Options& o, std::vector<std::string>& cwdFiles) {
    struct stat st {};
    if (o.world.empty() || stat((o.world + "/management.json").c_str(), &st) != 0)
        return;
    const std::string dir = fromRoot(TARN_SIM_IPMI_DIR);
    const std::string script = dir + "/" + kInstaller;
    if (const char* lib = getenv("TARN_SIM_IPMI_LIB"); !lib || !*lib)
        setenv("TARN_SIM_IPMI_LIB", (dir + "/" + kIpmiLibrary).c_str(), 1);

    const json& topo = tarnsim::topology("management.json"); // a broken file says why itself
    json installer = topo.is_object() ? topo.value("installer", json::object()) : json::object();
    std::string where = installer.is_object() ? installer.value("script", std::string("cwd")) : "cwd";
    exportInstallerSettings(installer);
    if (where == "cwd") {
        std::string path = o.cwd + "/" + kInstaller;
        if (lstat(path.c_str(), &st) != 0) {
            std::string text;
            int in = open(script.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0)
                die("open " + script);
            char buf[8192];
            for (ssize_t n; (n = read(in, buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    die("read " + script);
                text.append(buf, size_t(n));
            }
            close(in);
            writeFile(path, text, 0755);
            chmod(path.c_str(), 0755); // whatever the umask
            cwdFiles.push_back(path);
        }
    } else if (where != "absent") {
        errno = EINVAL;
        die("management.json installer.script must be cwd or absent");
    }

    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDOUT_FILENO);
        execl(script.c_str(), kInstaller, "prepare", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    errno = EIO;
    if (!g_rootless)
        die(script + " prepare failed");
    std::fprintf(stderr, "tarn-sandbox: %s prepare failed; run as root for writable system folders\n",
                 script.c_str());
}

// An owner of the world's "owners": a user ID, or "UID:GID"; false for anything else.
bool parseOwner(const json& value, uid_t& uid, gid_t& gid) {
    const std::string text = value.is_number_unsigned() ? std::to_string(value.get<unsigned long>())
                             : value.is_string()        ? value.get<std::string>()
                                                        : std::string();
    char* end = nullptr;
    const unsigned long u = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || (*end != '\0' && *end != ':'))
        return false;
    unsigned long g = u;
    if (*end == ':') {
        const char* start = end + 1;
        g = std::strtoul(start, &end, 10);
        if (end == start || *end != '\0')
            return false;
    }
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
    return true;
}

// The sandbox*.json files of the world folder, in the folder's order.
std::vector<std::string> sandboxFileNames(const std::string& world) {
    std::vector<std::string> names;
    DIR* d = opendir(world.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, 7, "sandbox") == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
            names.push_back(n);
    }
    closedir(d);
    return names;
}

// Where the sandbox file `file` may place `path`; false (and said) outside the private folders.
bool placeableFor(const std::string& file, const std::string& path, std::string& where) {
    if (placeablePath(path, where))
        return true;
    std::fprintf(stderr, "tarn-sandbox: %s: %s is outside the sandbox's private folders; ignored\n",
                 file.c_str(), path.c_str());
    return false;
}

// The folders, files and links a sandbox file makes, then what it takes away.
void placeSandboxEntries(const std::string& n, const json& doc) {
    const json dirs = doc.value("dirs", json::array());
    const json files = doc.value("files", json::object());
    const json links = doc.value("links", json::object());
    const json removals = doc.value("remove", json::array());
    std::string where;
    for (const auto& dir : dirs)
        if (dir.is_string() && placeableFor(n, dir.get<std::string>(), where))
            mkdirs(where);
    for (auto& [path, text] : files.items()) {
        if (!placeableFor(n, path, where))
            continue;
        mkdirs(where.substr(0, where.rfind('/')));
        placeFile(where, text.is_string() ? text.get<std::string>() : text.dump());
    }
    for (auto& [path, target] : links.items()) {
        if (!placeableFor(n, path, where))
            continue;
        mkdirs(where.substr(0, where.rfind('/')));
        replaceWithLink(target.get<std::string>(), where);
    }
    for (const auto& path : removals) {
        if (!path.is_string() || !placeableFor(n, path.get<std::string>(), where))
            continue;
        removeTree(where);
    }
}

// The owners a sandbox file gives, set on what the entries made.
void setSandboxOwners(const std::string& n, const json& doc) {
    const json owners = doc.value("owners", json::object());
    std::string where;
    for (auto& [path, owner] : owners.items()) {
        uid_t uid = 0;
        gid_t gid = 0;
        if (!placeableFor(n, path, where))
            continue;
        if (!parseOwner(owner, uid, gid))
            std::fprintf(stderr, "tarn-sandbox: %s: owner of %s is no \"uid\" or \"uid:gid\"; ignored\n",
                         n.c_str(), path.c_str());
        else if (lchown(where.c_str(), uid, gid) != 0)
            std::fprintf(stderr, "tarn-sandbox: %s: cannot give %s to %s: %s\n", n.c_str(), path.c_str(),
                         owner.dump().c_str(), std::strerror(errno));
    }
}

// sandbox*.json of the world: {"dirs": [...], "files": {path: text}, "links": {path: target},
// "remove": [...], "owners": {path: uid or "uid:gid"}}; owners are set last, on what the
// others made (as root only: a planted folder of another user, say).
void applySandboxFiles(const std::string& world) {
    if (world.empty())
        return;
    for (const auto& n : sandboxFileNames(world)) {
        json doc;
        std::string err;
        if (!tarnsim::readJsonFile(world + "/" + n, doc, &err) || !doc.is_object()) {
            std::fprintf(stderr, "tarn-sandbox: %s\n", err.c_str());
            continue;
        }
        if (doc.contains("udevd"))
            placeUdevd(doc["udevd"].is_string() ? doc["udevd"].get<std::string>() : std::string());
        placeSandboxEntries(n, doc);
        setSandboxOwners(n, doc);
    }
}

std::string withAsanOption(const char* current) {
    std::string opts = current ? current : "";
    if (opts.find("verify_asan_link_order") == std::string::npos)
        opts += std::string(opts.empty() ? "" : ":") + "verify_asan_link_order=0";
    return opts;
}

// Programs the command started in the background (a daemon stand-in it launched) get a short
// while to finish, so that their journal lines are there whenever the run is looked at; what
// still runs after that ends with the namespace.
void awaitStragglers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(-1, nullptr, WNOHANG);
        if (done < 0 && errno != EINTR)
            return; // no child left
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Process 1 of the run's PID namespace: a /proc of the namespace (so that tools like killall
// see only the run's processes), the command as its child, every orphan reaped, and the
// command's status as its own when the command ends. Leaving ends the namespace.
[[noreturn]] void runNamespaceInit(const Options& o) {
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        die("mount /proc of the PID namespace");
    pid_t command = fork();
    if (command < 0)
        die("fork");
    if (command == 0) {
        execvp(o.argv[0], o.argv.data());
        die(std::string("exec ") + o.argv[0]);
    }
    for (;;) {
        int status = 0;
        pid_t done = wait(&status);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            _exit(125);
        if (done == command) {
            awaitStragglers();
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
}

// The run's own mount namespace: private copies of the system folders, of the root (only
// what the run may write outside /tmp stays writable) and of /dev.
void privateSystem(const Options& o, const std::string& scratch) {
    enterNamespaces();
    doMount("tmpfs", scratch, "tmpfs", MS_NOSUID, "mode=700");
    mkdirs(scratch + "/hostdev");
    doMount("/dev", scratch + "/hostdev", nullptr, MS_BIND | MS_REC);
    for (const char* dir : {"/etc", "/usr", "/sbin", "/lib", "/bin"})
        if (isRealDir(dir))
            overlay(scratch, dir);
    // What the run is given to write outside /tmp and the system folders above.
    std::vector<std::string> writable;
    for (const auto& p : o.keep)
        writable.push_back(p);
    for (const auto& p : {o.world, o.cwd})
        if (!p.empty())
            writable.push_back(p);
    std::vector<std::string> outside;
    for (const auto& p : writable) {
        bool system = underTmp(p);
        for (const char* dir : {"/etc", "/usr", "/sbin", "/lib", "/bin", "/proc", "/sys", "/dev"})
            system = system || under(p, dir);
        if (!system && p != "/")
            outside.push_back(p);
    }
    privateRoot(scratch, outside);
    privateDev(scratch);
}

// The new /tmp is assembled beside the old one, with what the run needs from the
// machine's /tmp bound in at the same paths, and then moved over it.
// The build tree holds the interposer, the simulated libraries, the stand-ins and the
// program with its package files; a checkout under /tmp must stay visible.
void privateTmp(const Options& o, const std::string& scratch) {
    std::vector<std::string> keep = o.keep;
    for (const auto& p : {o.world, o.cwd, sandboxRoot()})
        if (!p.empty())
            keep.push_back(p);
    if (o.argv[0][0] == '/') {
        const std::string program = absolute(o.argv[0]);
        keep.push_back(program.substr(0, program.rfind('/')));
    }
    std::string newTmp = scratch + "/newtmp";
    mkdirs(newTmp);
    doMount("tmpfs", newTmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    for (const auto& path : keep) {
        struct stat st {};
        if (!underTmp(path) || path == "/tmp" || stat(path.c_str(), &st) != 0)
            continue;
        std::string slot = newTmp + path.substr(4);
        if (S_ISDIR(st.st_mode)) {
            mkdirs(slot);
        } else {
            mkdirs(slot.substr(0, slot.rfind('/')));
            writeFile(slot, "");
        }
        doMount(path.c_str(), slot, nullptr, MS_BIND | MS_REC);
    }
    warnHiddenTmpPaths(o, keep);
    doMount(newTmp.c_str(), "/tmp", nullptr, MS_MOVE);
}

// The simulated server in the private folders: stand-ins, libraries, the world's files
// and the management controller. cwdLinks gets what was placed in the working folder.
void furnish(const Options& o, std::vector<std::string>& cwdLinks) {
    mkdirs("/etc/udev/rules.d");
    hideReleaseFiles();
    placeStandIns();
    replaceWithLink(fromRoot(TARN_SIM_STUB), "/sbin/modprobe");
    replaceWithLink(fromRoot(TARN_SIM_STUB), "/bin/mknod");
    replaceWithLink(fromRoot(TARN_SIM_STUB), "/bin/uname");
    placeLibraries(o, cwdLinks);
    applySandboxFiles(o.world);
    if (!o.world.empty()) {
        setenv(tarnsim::WORLD_ENV, o.world.c_str(), 1);
        // The world is the host: its update history stays with it from run to run.
        setenv("TARN_HISTORY", (o.world + "/history.jsonl").c_str(), 0);
    }
    prepareManagement(o, cwdLinks);
}

// The command's environment (the interposer preloaded) and working folder.
void enterRun(const Options& o) {
    unsetenv("TMPDIR");
    std::string preload = fromRoot(TARN_SIM_PRELOAD);
    if (const char* cur = getenv("LD_PRELOAD"); cur && *cur)
        preload += std::string(":") + cur;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ASAN_OPTIONS", withAsanOption(getenv("ASAN_OPTIONS")).c_str(), 1);
    if (chdir(o.cwd.c_str()) != 0)
        die("chdir " + o.cwd);
}

[[noreturn]] void runChild(const Options& o, const std::string& scratch) {
    privateSystem(o, scratch);
    privateTmp(o, scratch);
    std::vector<std::string> cwdLinks;
    furnish(o, cwdLinks);
    enterRun(o);

    // The libraries and the installer placed in the working folder belong to this run
    // only; a helper that outlives the command removes them (the folder is the caller's).
    // The command runs in a PID namespace of its own, under a first process that ends the
    // namespace (and whatever the command left running in it) when the command ends.
    setenv("TARN_SIM_RUN", std::to_string(getpid()).c_str(), 1);
    if (unshare(CLONE_NEWPID) != 0)
        die("unshare PID namespace");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0)
        runNamespaceInit(o);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (const auto& l : cwdLinks)
        unlink(l.c_str());
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (!o.world.empty())
        setenv(tarnsim::WORLD_ENV, o.world.c_str(), 1);
    // The scratch folder (mount point of the run's private layers) lives in TMPDIR or /tmp
    // of the machine; the run itself gets a fresh /tmp and no TMPDIR.
    const char* tmpdir = getenv("TMPDIR");
    std::string scratchTemplate = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tarn-sandbox.XXXXXX";
    char* scratch = mkdtemp(&scratchTemplate[0]);
    if (!scratch)
        die("mkdtemp");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0)
        runChild(o, scratch);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    rmdir(scratch); // the mounts on it lived in the child's namespace only
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
