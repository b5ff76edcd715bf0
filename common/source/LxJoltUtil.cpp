#include "LxJoltUtil.h"

#include "HostCommand.h"
#include "base/SafeFile.h"
#include "SecureKarst.h"

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>

void* joltipmiLib = nullptr;
JOLTIPMCommandFn pfnCommand = nullptr;
bool JOLTAlreadyInstalled = false;

const char* const kJoltLibraryName = "libjoltipm32.so";
const char* const kJoltInstallScript = "tarnmosaicinstall.sh";

namespace {

// Runs ./tarnmosaicinstall.sh with one argument, without a shell, and returns its exit
// status (128 + signal when it was killed, -1 when it could not be started).
int runInstaller(const char* argument) {
    const std::string path = std::string("./") + kJoltInstallScript;
    // It runs as root: only when nobody but its owner and root could have put it there.
    const std::string refused = untrustedReason(path);
    if (!refused.empty()) {
        KAL_LOG("not running " + refused);
        return -1;
    }
    return runProgram({path, argument});
}

void* loadJoltLibrary() {
    return dlopen(kJoltLibraryName, RTLD_NOW);
}

} // namespace

int InstallIPMI() {
    // A handle left from an earlier object is dropped so the reference counts stay even.
    if (joltipmiLib)
        FreeIPMILibrary();
    JOLTAlreadyInstalled = false;

    joltipmiLib = loadJoltLibrary();
    if (joltipmiLib) {
        KAL_LOG("JOLT was already installed");
        JOLTAlreadyInstalled = true;
    } else {
        struct stat st;
        if (stat(kJoltInstallScript, &st) != 0) {
            KAL_LOG("Error! Unable to execute mosaicinstall install");
            return 3;
        }
        KAL_LOG("JOLT not present, installing...");
        int status = runInstaller("install");
        if (status != 0) {
            KAL_LOG("Error! Unable to execute mosaicinstall install");
            KAL_LOG("installer exit status " + std::to_string(status));
            return 1;
        }
        KAL_LOG("mosaicinstall install successful");
        joltipmiLib = loadJoltLibrary();
        if (!joltipmiLib) {
            const char* why = dlerror();
            KAL_LOG("Error! Unable to load library libjoltipm32.so");
            if (why)
                KAL_LOG(why);
            return 1;
        }
        KAL_LOG("libjoltipm32 library load successful");
    }

    dlerror();
    pfnCommand = reinterpret_cast<JOLTIPMCommandFn>(dlsym(joltipmiLib, "JOLTIPMCommand"));
    if (!pfnCommand) {
        KAL_LOG("Error! Unable to bind pfnCommand");
        FreeIPMILibrary();
        return 1;
    }
    return 0;
}

int FreeIPMILibrary() {
    pfnCommand = nullptr;
    if (!joltipmiLib)
        return -1;
    int rc = dlclose(joltipmiLib);
    joltipmiLib = nullptr;
    return rc;
}

int UnInstallIPMI() {
    if (FreeIPMILibrary() != 0)
        KAL_LOG("Error unloading joltipm32");
    else
        KAL_LOG("joltipm32 unloaded successfully");
    if (JOLTAlreadyInstalled)
        return 0;
    int status = runInstaller("uninstall");
    KAL_LOG("mosaicinstall uninstall exit status " + std::to_string(status));
    return status;
}

int rstOstler() {
    IPMICmdIoctlReq rec;
    std::memset(&rec, 0, sizeof rec);
    rec.data[0] = 0x18; // application network function, LUN 0
    rec.data[1] = 0x02; // Cold Reset
    rec.reqType = KARST_REQTYPE;
    rec.rsSA = KARST_BMC_ADD;
    rec.rsLUN = 0;
    rec.reqLength = 2;
    rec.rspLength = 0;
    if (!pfnCommand || pfnCommand(&rec, &rec) == 0) {
        KAL_LOG("JOLTIPMCommand ERROR\n");
        return 1;
    }
    KAL_LOG("Ostler reset sent");
    return 0;
}
