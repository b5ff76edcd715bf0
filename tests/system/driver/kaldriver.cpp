// tarn-kal-driver: runs KAL operations of the embedded store's host side, one per argument,
// and prints one JSON line per step, so that system tests can drive attach, mount, drop box
// and rules in the sandbox the way the rollback copy will, and look at the outcome.
//
//   tarn-kal-driver STEP...
//
// Steps: osver, install, uninstall, session (type, access, begin, partition table, detach
// all), end, attach:LABEL, detach:LABEL, attachbits:S:D:N, detachbits:S:D:N, create:BYTES,
// delete, attachdrop, detachdrop, write:PATH, read:PATH, exists:PATH, names (the
// /dev/seckrsupd- names), mounts (mount points of store volumes, with their options).
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

using json = nlohmann::json;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);)
        out.push_back(part);
    return out;
}

unsigned short num(const std::string& s) {
    return static_cast<unsigned short>(std::stoul(s, nullptr, 0));
}

json names() {
    json out = json::array();
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("seckrsupd-", 0) == 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Mount points under /tmp/ and their options, from the mount table.
json mounts() {
    json out = json::object();
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() > 5 && f[4].size() == 11 && f[4].rfind("/tmp/", 0) == 0)
            out[f[4]] = f[5]; // /tmp/ and a six-character volume label
    }
    return out;
}

bool session(secureKarst& k) {
    if (k.GetKarstType() == noKarstPresent || !k.IsKarstEnabled() ||
        !k.BeginKarstSession(KARST_SESSION_TIMEOUT))
        return false;
    k.getPartInfo(k.getPartIndexInfo());
    return k.DetachAll();
}

json step(secureKarst& k, const std::string& arg) {
    std::vector<std::string> a = split(arg, ':');
    const std::string& op = a[0];
    json r = {{"step", arg}};
    bool ok = false;
    if (op == "osver") {
        ok = k.getLinuxOSVer();
        r["os_type"] = k.m_osType;
    } else if (op == "install") {
        ok = k.udevhalInstall();
    } else if (op == "uninstall") {
        ok = k.udevhalUninstall();
    } else if (op == "session") {
        ok = session(k);
    } else if (op == "end") {
        ok = k.EndKarstSession();
    } else if (op == "attach") {
        ok = k.AttachKarstPartition(a.at(1));
    } else if (op == "detach") {
        ok = k.DetachKarstPartition(a.at(1));
    } else if (op == "attachbits") {
        ok = k.AttachPartition(num(a.at(1)), num(a.at(2)), num(a.at(3)));
    } else if (op == "detachbits") {
        ok = k.DetachPartition(num(a.at(1)), num(a.at(2)), num(a.at(3)));
    } else if (op == "create") {
        unsigned granted = 12345;
        ok = k.CreateDropBox("SECUPD", static_cast<unsigned>(std::stoul(a.at(1))), &granted);
        r["granted"] = granted;
        r["slot_bit"] = karstPartInfo[dynPartSlot].slotBit;
    } else if (op == "delete") {
        ok = k.DeleteDropBox();
    } else if (op == "attachdrop") {
        ok = k.AttachPartition(0, karstPartInfo[dynPartSlot].slotBit, 0);
    } else if (op == "detachdrop") {
        ok = k.DetachPartition(0, karstPartInfo[dynPartSlot].slotBit, 0);
    } else if (op == "write") {
        std::ofstream out(a.at(1), std::ios::binary);
        out << "written by the host\n";
        out.flush();
        ok = bool(out);
    } else if (op == "read") {
        std::ifstream in(a.at(1), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        ok = bool(in);
        r["text"] = ss.str();
    } else if (op == "exists") {
        struct stat st;
        ok = lstat(a.at(1).c_str(), &st) == 0;
    } else if (op == "names") {
        r["names"] = names();
        ok = true;
    } else if (op == "mounts") {
        r["mounts"] = mounts();
        ok = true;
    } else {
        r["unknown"] = true;
    }
    r["ok"] = ok;
    r["error"] = k.getKALError();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    secureKarst k;
    std::cout << json({{"step", "construct"}, {"ok", k.m_libReady}, {"error", k.getKALError()}}).dump()
              << std::endl;
    for (int i = 1; i < argc; i++)
        std::cout << step(k, argv[i]).dump() << std::endl;
    return 0;
}
