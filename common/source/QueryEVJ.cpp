// Host integration: which operating system the program runs on (from the release files the
// supported systems install), and mounting the embedded store's volumes under /tmp/.
#include "base/Interruption.h"
#include "HostCommand.h"
#include "SecureKarst.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Release files, probed in this order; only the first that exists is examined.
const char* const ESXRel = "/etc/vmware-release";
const char* const BZKRel = "/VERSION";
const char* const WMURel = "/VER_INFO";
const char* const RedHatRel = "/etc/redhat-release";
const char* const SuseRel = "/etc/SuSE-release";
const char* const RHatUdevRulesDir = "/etc/udev/rules.d";

const char* const RHatPartDir = "/tmp/";
const char* const StatSecKrsDev = "/dev/seckrsupd-";
const char* const DynSecKrsDev = "/dev/seckrsupd-SECUPD";
const char* const DynMountPoint = "/tmp/SECUPD";

const int MAX_STAT_COUNT = 120; // one look, then up to MAX_STAT_COUNT + 1 one-second waits
const int UMOUNT_WAIT_TIME = 7; // retries of a busy drop box unmount: UMOUNT_WAIT_TIME + 1
const char* const kVfatOptions = "shortname=mixed";
const size_t kReleaseLineMax = 255;

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool contains(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// The first line of a file, at most 255 characters; empty when it cannot be read.
std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (line.size() > kReleaseLineMax)
        line.resize(kReleaseLineMax);
    return line;
}

// True when some line (each read as at most 255 characters) contains `marker`.
bool anyLineContains(const char* path, const char* marker) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > kReleaseLineMax)
            line.resize(kReleaseLineMax);
        if (contains(line, marker))
            return true;
    }
    return false;
}

int32_t esxType(const std::string& line) {
    if (contains(line, "VMware ESX Server 3")) {
        KAL_LOG("getLinuxOSVer: ESX Found");
        return ESX;
    }
    if (contains(line, "VMware ESX 4")) {
        KAL_LOG("getLinuxOSVer: ESX 4 Found");
        return ESX4;
    }
    return UNSUPPORTED_OS;
}

// A deployment environment: with a udev rules folder it is the newer kind.
int32_t deploymentType(const char* path, const char* marker, const char* foundText) {
    if (!anyLineContains(path, marker))
        return UNSUPPORTED_OS;
    KAL_LOG(foundText);
    return exists(RHatUdevRulesDir) ? ELI_NEW : ELI;
}

int32_t redHatType(const std::string& line) {
    if (contains(line, "Red Hat")) {
        if (contains(line, "release 4"))
            return REDHAT4;
        if (contains(line, "release 5"))
            return REDHAT5;
        return UNSUPPORTED_OS;
    }
    return contains(line, "XenServer") ? XENSERVER : UNSUPPORTED_OS;
}

// In this order: any "9" in the line wins, even in an architecture or patch level.
int32_t suseType(const std::string& line) {
    if (contains(line, "9"))
        return SUSE9;
    if (contains(line, "10"))
        return SUSE10;
    if (contains(line, "SUSE Linux Enterprise Server 11"))
        return SUSE11;
    return UNSUPPORTED_OS;
}

std::string lowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A label becomes a path component: it must be a plain name.
bool plainName(const std::string& label) {
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
           label.find('\0') == std::string::npos;
}

// The mount point under /tmp/, made with mode 0700 when it is new. One that exists already
// must be a folder of root's (not a link, nor another user's folder): /tmp is writable by
// every local user, and nobody else may choose where a volume gets mounted.
// The mount points this run made: only those are removed again, and only when empty.
std::set<std::string>& madeMountPoints() {
    static std::set<std::string> made;
    return made;
}

bool makeMountPoint(const std::string& path, std::string* why) {
    if (mkdir(path.c_str(), 0700) == 0) {
        madeMountPoints().insert(path);
        return true;
    }
    if (errno != EEXIST) {
        *why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        *why = path + " exists and is not a folder owned by root";
        return false;
    }
    return true;
}

// Waits for the device name that udev gives the volume: one look, then up to 121 waits of a
// second, each followed by a look for the name and then for its alternative. Returns the
// name found, or an empty text.
std::string waitForDevice(const std::string& name, const std::string& alternative) {
    if (exists(name.c_str()))
        return name;
    for (int wait = 0; wait <= MAX_STAT_COUNT; wait++) {
        // A run asked to stop does not wait two minutes for a name first.
        if (Interruption::requested())
            return std::string();
        cm_sleep(1);
        if (exists(name.c_str()))
            return name;
        if (!alternative.empty() && exists(alternative.c_str()))
            return alternative;
    }
    return std::string();
}

// True while `path` is still the root of a mount: its device differs from its parent's, or
// the mount table lists it (a bind mount keeps the device of its source).
bool stillMounted(const std::string& path) {
    struct stat self, parent;
    if (lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return false;
    std::string up = path.substr(0, path.rfind('/'));
    if (up.empty())
        up = "/";
    if (stat(up.c_str(), &parent) == 0 && parent.st_dev != self.st_dev)
        return true;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // fields: mount ID, parent ID, major:minor, root, mount point, ...
        std::istringstream fields(line);
        std::string id, parentId, device, root, mountPoint;
        fields >> id >> parentId >> device >> root >> mountPoint;
        if (mountPoint == path)
            return true;
    }
    return false;
}

// Removes a mount point this run made, when it is empty: never the files of a volume still
// mounted on it, nor a folder (and its files) that was there before.
void removeMountPoint(const std::string& path) {
    if (!madeMountPoints().count(path)) {
        KAL_LOG(path + " was there before this run; left in place");
        return;
    }
    if (stillMounted(path)) {
        KAL_LOG(path + " is still mounted; left in place");
        return;
    }
    if (rmdir(path.c_str()) != 0) {
        KAL_LOG(path + " not removed: " + std::strerror(errno));
        return;
    }
    madeMountPoints().erase(path);
}

} // namespace

bool secureKarst::getLinuxOSVer() {
    if (m_osType != UNSUPPORTED_OS)
        return true;
    if (setuid(0) != 0) {
        KAL_LOG("getLinuxOSVer:user is not root");
        return false;
    }
    int32_t type = UNSUPPORTED_OS;
    if (exists(ESXRel)) {
        type = esxType(firstLine(ESXRel));
    } else if (exists(BZKRel)) {
        type = deploymentType(BZKRel, "BZK_MAJOR_VERSION", "getLinuxOSVer: BZK Found");
    } else if (exists(WMURel)) {
        type = deploymentType(WMURel, "WMU_MAJOR_VERSION", "getLinuxOSVer: WMU Found");
    } else if (exists(RedHatRel)) {
        type = redHatType(firstLine(RedHatRel));
    } else if (exists(SuseRel)) {
        type = suseType(firstLine(SuseRel));
    } else {
        storeErrorInfo(KAL_UNSUPPORTEDOS);
        KAL_LOG("getLinuxOSVer: no version file found");
        return false;
    }
    if (type == UNSUPPORTED_OS) {
        storeErrorInfo(KAL_UNSUPPORTEDOS);
        KAL_LOG("getLinuxOSVer: Unsupported OS");
    } else {
        KAL_LOG("getLinuxOSVer: OS type " + std::to_string(type));
    }
    m_osType = type;
    return true;
}

bool secureKarst::mountStatPartition(std::string label) {
    KAL_LOG("-- mountStatPartition Entry");
    if (!getLinuxOSVer())
        return false;
    if (!plainName(label)) {
        KAL_LOG("mountStatPartition volumeLabel [" + label + "] is not a volume label");
        return false;
    }
    std::string device = StatSecKrsDev + label;
    std::string mountPoint = RHatPartDir + label;
    std::string why;
    if (!makeMountPoint(mountPoint, &why)) {
        KAL_LOG("mountStatPartition mkdir failed");
        KAL_LOG(why);
        return false;
    }
    std::string found = waitForDevice(device, StatSecKrsDev + lowerCase(label));
    if (found.empty()) {
        KAL_LOG("static partition sym link not found");
        return false;
    }
    if (mount(found.c_str(), mountPoint.c_str(), "vfat", MS_RDONLY, kVfatOptions) != 0) {
        KAL_LOG("mountStatPartition mount failed");
        KAL_LOG(found + " on " + mountPoint + ": " + std::strerror(errno));
        return false;
    }
    KAL_LOG("static partition mounted");
    return true;
}

bool secureKarst::mountDynPartition() {
    KAL_LOG("-- mountDynPartition Entry");
    if (!getLinuxOSVer())
        return false;
    std::string why;
    if (!makeMountPoint(DynMountPoint, &why)) {
        KAL_LOG("mountDynPartition mkdir failed");
        KAL_LOG(why);
        return false;
    }
    std::string found = waitForDevice(DynSecKrsDev, std::string());
    if (found.empty()) {
        KAL_LOG("dynamic partition sym link not found");
        return false;
    }
    if (mount(found.c_str(), DynMountPoint, "vfat", 0, kVfatOptions) != 0) {
        KAL_LOG("mountDynPartition mount failed");
        KAL_LOG(found + " on " + DynMountPoint + ": " + std::strerror(errno));
        return false;
    }
    KAL_LOG("dyanmic partition mounted");
    return true;
}

bool secureKarst::unmountStatPartition(std::string label) {
    KAL_LOG("-- umountStatPartition Entry");
    if (!getLinuxOSVer())
        return false;
    if (!plainName(label)) {
        KAL_LOG("umountStatPartition volumeLabel [" + label + "] is not a volume label");
        return false;
    }
    std::string mountPoint = RHatPartDir + label;
    if (umount(mountPoint.c_str()) != 0)
        KAL_LOG("umount " + mountPoint + ": " + std::strerror(errno));
    KAL_LOG("static partition umounted.");
    removeMountPoint(mountPoint);
    return true;
}

bool secureKarst::unmountDynPartition() {
    KAL_LOG("-- umountDynPartition Entry");
    if (!getLinuxOSVer())
        return false;
    int rc = umount(DynMountPoint);
    for (int retry = 0; rc != 0 && errno == EBUSY; retry++) {
        if (retry == UMOUNT_WAIT_TIME + 1) {
            KAL_LOG("unmountDynPartition:umount timed out");
            return false;
        }
        cm_sleep(2);
        rc = umount(DynMountPoint);
    }
    if (rc != 0)
        KAL_LOG(std::string("umount ") + DynMountPoint + ": " + std::strerror(errno));
    removeMountPoint(DynMountPoint);
    // The next drop box must get a fresh name.
    std::string why;
    if (!removeTree(DynSecKrsDev, &why))
        KAL_LOG(why);
    KAL_LOG("dynamic partition umounted.");
    return true;
}
