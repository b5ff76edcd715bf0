// The package's udev and HAL rules: in place while a secureKarst object exists, so that each
// volume of the embedded store gets the device name /dev/seckrsupd-LABEL and HAL leaves it
// alone. Each OS family has its own list of steps; a step runs as a direct file-system call
// or as a program started without a shell. A guarded step ends the operation when its
// program cannot be started at all; the outcome of a step that ran is logged, not judged.
#include "HostCommand.h"
#include "base/SafeFile.h"
#include "SecureKarst.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind {
    CopyInto,     // a: package file, b: folder (created when missing)
    CopyAs,       // a: file, b: copy
    Remove,       // a: path
    Restore,      // a: the file, b: the copy to put back ("rm -f a; mv b a")
    Edit,         // a: sed script, b: the file, edited in place through b + ".new"
    Append,       // a: the file, b: the text to add at its end (through a + ".new")
    MakeRunnable, // a: path ("chmod +x")
    Run,          // argv: a program, waited for
    Daemon,       // argv: a daemon, not waited for ("cmd &")
    Pause,        // five seconds between stopping and starting udev
    Log,          // a: text
    RemoveNames,  // the device names of the store's volumes
};

struct Step {
    Kind kind;
    const char* a;
    const char* b;
    const char* guard; // message of a guarded step, else nullptr
    std::vector<std::string> argv;
    // A step that stops this daemon: the daemon is found on PATH first, and stays running
    // when it is not there (nothing could start it again).
    const char* stops = nullptr;
};

Step copyInto(const char* file, const char* folder, const char* guard = nullptr) {
    return {Kind::CopyInto, file, folder, guard, {}};
}
Step copyAs(const char* file, const char* copy) {
    return {Kind::CopyAs, file, copy, nullptr, {}};
}
Step remove(const char* path, const char* guard = nullptr) {
    return {Kind::Remove, path, nullptr, guard, {}};
}
Step restore(const char* file, const char* copy) {
    return {Kind::Restore, file, copy, nullptr, {}};
}
Step edit(const char* script, const char* file) {
    return {Kind::Edit, script, file, nullptr, {}};
}
Step append(const char* file, const char* text) {
    return {Kind::Append, file, text, nullptr, {}};
}
Step makeRunnable(const char* path) {
    return {Kind::MakeRunnable, path, nullptr, nullptr, {}};
}
Step run(std::vector<std::string> argv, const char* guard = nullptr) {
    return {Kind::Run, nullptr, nullptr, guard, std::move(argv)};
}
Step daemon(std::vector<std::string> argv, const char* guard) {
    return {Kind::Daemon, nullptr, nullptr, guard, std::move(argv)};
}
Step pause() {
    return {Kind::Pause, nullptr, nullptr, nullptr, {}};
}
Step log(const char* text) {
    return {Kind::Log, text, nullptr, nullptr, {}};
}
Step removeNames(const char* guard) {
    return {Kind::RemoveNames, nullptr, nullptr, guard, {}};
}

const char* const kUdevRulesDir = "/etc/udev/rules.d/";
const char* const kHalPolicyDir = "/usr/share/hal/fdi/policy/20thirdparty";
const char* const kHalPolicyDirRhel4 = "/usr/share/hal/fdi/95userpolicy/";

void restartHal(std::vector<Step>& steps) {
    steps.push_back(run({"killall", "-9", "hald"}, "failed to stop the haldaemon"));
    steps.push_back(run({"/etc/init.d/haldaemon", "start"}, "failed to start the haldaemon"));
}

const char* const kUdevStartFailed = "failed start udev rules";

void restartUdev(std::vector<Step>& steps, bool udevstart) {
    Step stop = run({"killall", "-9", "udevd"}, "failed stop udev rules");
    if (!udevstart)
        stop.stops = "udevd";
    steps.push_back(stop);
    steps.push_back(pause());
    if (udevstart)
        steps.push_back(run({"/sbin/udevstart"}, kUdevStartFailed));
    else
        steps.push_back(daemon({"udevd"}, kUdevStartFailed));
}

std::vector<Step> installSteps(int32_t os) {
    std::vector<Step> s;
    switch (os) {
    case REDHAT5:
    case ESX4:
    case SUSE10:
    case SUSE11:
    case XENSERVER:
        s.push_back(copyInto("10-ignore-secupd.fdi", kHalPolicyDir, "copying fdi file failed"));
        s.push_back(copyInto("09-local-secupd.rules", kUdevRulesDir, "copying udev file failed"));
        restartHal(s);
        restartUdev(s, false);
        break;
    case REDHAT4:
        s.push_back(copyInto("10-ignore-secupd-rhel4.fdi", kHalPolicyDirRhel4, "copying fdi file failed"));
        s.push_back(copyInto("09-local-secupd-rhel4.rules", kUdevRulesDir, "copying udev file failed"));
        restartHal(s);
        restartUdev(s, true);
        break;
    case ELI_NEW:
        s.push_back(copyInto("09-local-secupd.rules", kUdevRulesDir, "copying udev file failed"));
        restartUdev(s, false);
        break;
    case SUSE9:
        s.push_back(copyAs("/sbin/udev.get_persistent_device_name.sh",
                           "/sbin/udev.get_persistent_device_name.sh.orig"));
        s.push_back(
            edit("secupd_udev.get_persistent_device_name.sh", "/sbin/udev.get_persistent_device_name.sh"));
        s.push_back(copyAs("/etc/hotplug/scsi_generic.agent", "/etc/hotplug/scsi_generic.agent.orig"));
        s.push_back(edit("secupd_scsi_generic.agent", "/etc/hotplug/scsi_generic.agent"));
        s.push_back(copyAs("/etc/udev/udev.rules", "/etc/udev/udev.rules.orig"));
        s.push_back(edit("secupd_udev.rules", "/etc/udev/udev.rules"));
        s.push_back(run({"/sbin/udevstart"}, "failed start udev rules"));
        break;
    case ELI:
        s.push_back(copyAs("/sbin/hotplug", "/sbin/hotplug.orig"));
        s.push_back(append("/sbin/hotplug", "./secupd-hotplug"));
        s.push_back(makeRunnable("/sbin/hotplug"));
        break;
    case ESX:
        s.push_back(log("VMware ESX Server 3"));
        s.push_back(copyInto("./getLbl", "/etc/hotplug"));
        s.push_back(copyAs("/etc/hotplug/usb.agent", "/etc/hotplug/usb.agent.orig"));
        s.push_back(edit("secupd-usb.agent", "/etc/hotplug/usb.agent"));
        s.push_back(makeRunnable("/etc/hotplug/usb.agent"));
        break;
    default:
        break;
    }
    return s;
}

std::vector<Step> uninstallSteps(int32_t os) {
    std::vector<Step> s;
    switch (os) {
    case REDHAT5:
    case ESX4:
    case SUSE10:
    case SUSE11:
    case XENSERVER:
        s.push_back(remove("/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi",
                           "removing fdi file failed"));
        s.push_back(remove("/etc/udev/rules.d/09-local-secupd.rules", "removing udev file failed"));
        restartHal(s);
        restartUdev(s, false);
        if (os == REDHAT5 || os == ESX4) {
            s.push_back(log("removing link "));
            s.push_back(removeNames("removing link failed"));
        }
        break;
    case REDHAT4:
        s.push_back(
            remove("/usr/share/hal/fdi/95userpolicy/10-ignore-secupd-rhel4.fdi", "removing fdi file failed"));
        s.push_back(remove("/etc/udev/rules.d/09-local-secupd-rhel4.rules", "removing udev file failed"));
        restartHal(s);
        restartUdev(s, true);
        break;
    case ELI_NEW:
        s.push_back(remove("/etc/udev/rules.d/09-local-secupd.rules", "removing udev file failed"));
        restartUdev(s, false);
        break;
    case SUSE9:
        s.push_back(restore("/sbin/udev.get_persistent_device_name.sh",
                            "/sbin/udev.get_persistent_device_name.sh.orig"));
        s.push_back(restore("/etc/hotplug/scsi_generic.agent", "/etc/hotplug/scsi_generic.agent.orig"));
        s.push_back(restore("/etc/udev/udev.rules", "/etc/udev/udev.rules.orig"));
        s.push_back(run({"/sbin/udevstart"}, "failed start udev rules"));
        break;
    case ELI:
        s.push_back(restore("/sbin/hotplug", "/sbin/hotplug.orig"));
        break;
    case ESX:
        s.push_back(remove("/etc/hotplug/getLbl"));
        s.push_back(restore("/etc/hotplug/usb.agent", "/etc/hotplug/usb.agent.orig"));
        break;
    default:
        break;
    }
    return s;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// "cp -rf FILE FOLDER": a folder that is missing is created (copying onto its name would
// make a file of it, which the uninstall would then not find).
void doCopyInto(const Step& step) {
    std::string folder = step.b;
    std::string why;
    if (!makeDirs(folder, 0755)) {
        KAL_LOG("cannot create folder " + folder + ": " + std::strerror(errno));
        return;
    }
    if (folder.back() != '/')
        folder += '/';
    if (!copyFile(step.a, folder + baseName(step.a), &why))
        KAL_LOG(why);
}

void doCopyAs(const Step& step) {
    std::string why;
    if (!copyFile(step.a, step.b, &why))
        KAL_LOG(why);
}

// Puts the saved copy back. Without a saved copy the file stays: removing it would lose
// the system's own file for good.
void doRestore(const Step& step) {
    if (!exists(step.b)) {
        KAL_LOG(std::string(step.b) + " not found; " + step.a + " left as it is");
        return;
    }
    if (rename(step.b, step.a) != 0)
        KAL_LOG(std::string("cannot move ") + step.b + " to " + step.a + ": " + std::strerror(errno));
}

// Replaces `file` with `replacement` only when the new content is complete, so a failed
// edit never leaves the system with an empty or cut-off file.
void replaceWhenComplete(const std::string& file, const std::string& replacement, bool complete) {
    if (!complete) {
        unlink(replacement.c_str());
        KAL_LOG(file + " left unchanged");
        return;
    }
    if (rename(replacement.c_str(), file.c_str()) != 0)
        KAL_LOG("cannot move " + replacement + " to " + file + ": " + std::strerror(errno));
}

// "sed -f SCRIPT FILE > FILE.new; mv FILE.new FILE", sed started without a shell.
int doEdit(const Step& step) {
    std::string file = step.b, edited = file + ".new";
    if (!exists(file)) {
        KAL_LOG(file + " not found; not edited");
        return 0;
    }
    int rc = runProgram({"sed", "-f", step.a, file}, edited.c_str());
    if (rc == kProgramNotStarted)
        return rc;
    replaceWhenComplete(file, edited, rc == 0);
    return rc;
}

bool appendFile(std::ofstream& out, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out << in.rdbuf();
    return true;
}

// "cat FILE TEXT > FILE.new; mv FILE.new FILE" as direct file calls.
void doAppend(const Step& step) {
    std::string file = step.a, joined = file + ".new";
    bool complete;
    {
        std::ofstream out(joined, std::ios::binary | std::ios::trunc);
        complete = out && appendFile(out, file) && appendFile(out, step.b);
        out.flush();
        complete = complete && bool(out);
    }
    if (!complete)
        KAL_LOG("cannot join " + file + " and " + step.b);
    replaceWhenComplete(file, joined, complete);
}

void doMakeRunnable(const Step& step) {
    struct stat st;
    mode_t mask = umask(0);
    umask(mask);
    if (stat(step.a, &st) != 0 || chmod(step.a, (st.st_mode & 07777) | (0111 & ~mask)) != 0)
        KAL_LOG(std::string("chmod +x ") + step.a + ": " + std::strerror(errno));
}

std::string describe(const Step& step) {
    static const char* const verbs[] = {"cp",     "cp",      "rm -rf",   "restore",
                                        "sed -f", "append",  "chmod +x", "",
                                        "",       "sleep 5", "log",      "rm -f /dev/seckrsupd-*"};
    std::string text = verbs[static_cast<int>(step.kind)];
    for (const std::string& a : step.argv)
        text += (text.empty() ? "" : " ") + a;
    if (step.a)
        text += (text.empty() ? "" : " ") + std::string(step.a);
    if (step.b)
        text += " " + std::string(step.b);
    return text;
}

// The package file a step installs, copies into a system folder or hands to a program as
// its script; nullptr for a step that uses none.
const char* packageFile(const Step& step) {
    switch (step.kind) {
    case Kind::CopyInto:
    case Kind::Edit:
        return step.a;
    case Kind::Append:
        return step.b;
    default:
        return nullptr;
    }
}

enum class Outcome {
    Done,
    NotStarted,    // a guarded step's program could not be started
    Refused,       // a package file that may not be used
    DaemonMissing, // a daemon to restart is not there, or would not start
};

// These files end up in the system's rule folders or in scripts udev and hotplug run as
// root: a file someone other than its owner and root could have put there is never used.
Outcome checkPackageFile(const Step& step) {
    const char* file = packageFile(step);
    if (file == nullptr)
        return Outcome::Done;
    const std::string refused = untrustedReason(file);
    if (refused.empty())
        return Outcome::Done;
    KAL_LOG("not using " + refused);
    if (step.guard)
        KAL_LOG(step.guard);
    return Outcome::Refused;
}

// One step; NotStarted only when a guarded step's program could not be started. A daemon
// runs from `daemonFile`, the path its stop step found.
Outcome runStep(const Step& step, const std::string& daemonFile) {
    KAL_LOG("Executing command " + describe(step));
    if (checkPackageFile(step) == Outcome::Refused)
        return Outcome::Refused;
    int rc = 0;
    switch (step.kind) {
    case Kind::CopyInto:
        doCopyInto(step);
        break;
    case Kind::CopyAs:
        doCopyAs(step);
        break;
    case Kind::Remove: {
        std::string why;
        if (!removeTree(step.a, &why))
            KAL_LOG(why);
        break;
    }
    case Kind::Restore:
        doRestore(step);
        break;
    case Kind::Edit:
        rc = doEdit(step);
        break;
    case Kind::Append:
        doAppend(step);
        break;
    case Kind::MakeRunnable:
        doMakeRunnable(step);
        break;
    case Kind::Run:
        rc = runProgram(step.argv);
        break;
    case Kind::Daemon:
        rc = startDaemonAt(daemonFile, step.argv);
        if (rc == 127) {
            KAL_LOG(step.guard);
            return Outcome::DaemonMissing;
        }
        break;
    case Kind::Pause:
        cm_sleep(5);
        break;
    case Kind::Log:
        KAL_LOG(step.a);
        break;
    case Kind::RemoveNames:
        if (removeByPrefix("/dev", "seckrsupd-") < 0)
            rc = kProgramNotStarted;
        break;
    }
    if (rc == kProgramNotStarted && step.guard) {
        KAL_LOG(step.guard);
        return Outcome::NotStarted;
    }
    return Outcome::Done;
}

// The steps from `at` up to and including the start of the daemon stopped there.
size_t pastDaemonStart(const std::vector<Step>& steps, size_t at) {
    while (at < steps.size() && steps[at].kind != Kind::Daemon)
        at++;
    return at + 1;
}

// A daemon that cannot be started again is never stopped: its restart is left out, the
// steps after it still run (the uninstall must still take everything away) and the
// operation fails.
Outcome runSteps(const std::vector<Step>& steps) {
    Outcome result = Outcome::Done;
    std::string daemonFile;
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& step = steps[i];
        if (step.stops) {
            daemonFile = findOnPath(step.stops);
            if (daemonFile.empty()) {
                KAL_LOG(std::string(step.stops) + " not found on PATH: not stopped, it could not be started again");
                KAL_LOG(kUdevStartFailed);
                result = Outcome::DaemonMissing;
                i = pastDaemonStart(steps, i) - 1;
                continue;
            }
        }
        const Outcome outcome = runStep(step, daemonFile);
        if (outcome == Outcome::DaemonMissing)
            result = outcome;
        else if (outcome != Outcome::Done)
            return outcome;
    }
    return result;
}

} // namespace

bool secureKarst::udevhalInstall() {
    KAL_LOG("udevhalInstall: OS type " + std::to_string(m_osType));
    const Outcome outcome = runSteps(installSteps(m_osType));
    switch (outcome) {
    case Outcome::Done:
        break;
    case Outcome::Refused: // a package file that may not be used is as good as a missing one
        m_rulesError = KAL_NOSRCFILE;
        break;
    case Outcome::DaemonMissing: // as a shell that finds no such command
        m_rulesError = KAL_NOFILEFOUND;
        break;
    case Outcome::NotStarted:
        m_rulesError = KAL_INTERROR;
        break;
    }
    if (outcome != Outcome::Done) {
        storeErrorInfo(m_rulesError);
        return false;
    }
    KAL_LOG("Udev and Hal successfully Installed");
    return true;
}

bool secureKarst::udevhalUninstall() {
    KAL_LOG("udevhalUninstall: OS type " + std::to_string(m_osType));
    if (runSteps(uninstallSteps(m_osType)) != Outcome::Done)
        return false;
    KAL_LOG("Udev and Hal successfully Uninstalled");
    return true;
}
