// tarn-sim capture: describes the storage of the machine it runs on as a world.
//
//   tarn-sim-capture [--out DIR] [--force]
//
// Loads the storage libraries the way the update package does (/lib/, then the current
// folder), asks them what they know with reading commands only (controller list and
// information, PCI location, driver version, logical drives, physical devices with their
// inquiry data, VPD pages 0x00, 0x83 and 0xDC, READ LOG EXT of log 0x99 of SATA drives,
// RECEIVE DIAGNOSTIC RESULTS page 4 of enclosure-services devices), and writes
// DIR/storage.json (default ./world) in the form sim/README.md describes, so that an
// update can be rehearsed against the same topology. Nothing that changes a device is
// ever sent. Replies are read within their records only; a device that does not answer
// a command is captured without what that command would have told.
#include "platform/StoreLib.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

std::string hexBytes(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string hexNumber(uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

// A fixed-width text field: up to its first NUL, without blanks at either end.
std::string text(const void* p, size_t width) {
    const char* c = static_cast<const char*>(p);
    size_t n = strnlen(c, width);
    std::string s(c, n);
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Who besides the owner and root may change a file or folder; empty when nobody.
std::string writableBy(const struct stat& st) {
    if (st.st_mode & S_IWOTH)
        return "writable by others";
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        return "writable by group " + std::to_string(st.st_gid);
    return "";
}

std::string folderReason(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return "its folder " + folder + " cannot be examined";
    const std::string who = writableBy(st);
    return who.empty() ? who : "its folder " + folder + " is " + who;
}

// Why a library of the current folder must not be loaded (the capture runs as root, like the
// update package): the file, its folder or, for a link, its target's folder can be changed by
// someone other than the owner and root. Empty when it may be loaded or is not there.
std::string untrusted(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "";
    std::string why = writableBy(st);
    if (!why.empty())
        return path + " is " + why;
    why = folderReason(path);
    struct stat link {};
    if (why.empty() && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = realpath(path.c_str(), nullptr);
        if (!target)
            return path + " is a link whose target cannot be resolved";
        why = folderReason(target);
        std::free(target);
    }
    return why.empty() ? why : path + ": " + why;
}

class Library {
public:
    Library(const char* file, const char* entry, U32 idBit) : m_idBit(idBit) {
        for (std::string dir : {"/lib/", "./"}) {
            const std::string path = dir + file;
            const std::string refused = dir == "./" ? untrusted(path) : "";
            if (!refused.empty()) {
                std::fprintf(stderr, "tarn-sim capture: not loading %s\n", refused.c_str());
                m_refused = true;
                break;
            }
            m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (m_handle)
                break;
        }
        if (m_handle)
            m_entry = reinterpret_cast<ProcessLibCommandFn>(dlsym(m_handle, entry));
    }
    ~Library() {
        if (m_entry && m_initialised) {
            SL_LIB_CMD_PARAM_T p{};
            p.cmdType = SL_CMD_TYPE_SYSTEM;
            p.cmd = SL_EXIT_LIB;
            m_entry(&p);
        }
        if (m_handle)
            dlclose(m_handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return m_entry != nullptr; }
    bool refused() const { return m_refused; }
    U32 idBit() const { return m_idBit; }

    U32 command(U8 type, U8 cmd, U32 ctrl, const void* ref, void* data, U32 size) {
        if (!m_entry)
            return SL_ERR_LIBRARY_NOT_LOADED;
        SL_LIB_CMD_PARAM_T p{};
        p.cmdType = type;
        p.cmd = cmd;
        p.ctrlId = ctrl;
        if (ref)
            std::memcpy(p.ref, ref, sizeof p.ref);
        p.pData = data;
        p.dataSize = size;
        U32 rc = m_entry(&p);
        if (type == SL_CMD_TYPE_SYSTEM && cmd == SL_INIT_LIB && rc == 0)
            m_initialised = true;
        return rc;
    }
    U32 device(U8 type, U8 cmd, U32 ctrl, U16 deviceId, void* data, U32 size) {
        SL_PD_REF ref{};
        ref.deviceId = deviceId;
        return command(type, cmd, ctrl, &ref, data, size);
    }

    // A SCSI command that reads: the data area on success, empty otherwise.
    std::vector<uint8_t> scsiIn(U32 ctrl, U16 deviceId, std::initializer_list<uint8_t> cdb, U32 length) {
        std::vector<uint8_t> block(SL_SCSI_PASSTHRU_HEAD + length + 1, 0);
        auto* pt = reinterpret_cast<SL_SCSI_PASSTHRU_T*>(block.data());
        pt->targetId = deviceId;
        pt->cmd = 1;
        pt->dir = SL_DIR_IN;
        pt->timeout = 30;
        pt->cdbLength = static_cast<U8>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), pt->cdb);
        pt->dataSize = length;
        U32 rc = device(SL_CMD_TYPE_PASSTHRU, SL_SCSI_PASSTHRU, ctrl, deviceId, block.data(),
                        static_cast<U32>(block.size()));
        if (rc != 0 || pt->scsiStatus != 0)
            return {};
        return std::vector<uint8_t>(block.begin() + SL_SCSI_PASSTHRU_HEAD,
                                    block.begin() + SL_SCSI_PASSTHRU_HEAD + length);
    }

private:
    void* m_handle = nullptr;
    ProcessLibCommandFn m_entry = nullptr;
    U32 m_idBit;
    bool m_initialised = false;
    bool m_refused = false;
};

std::vector<uint8_t> vpd(Library& lib, U32 ctrl, U16 dev, uint8_t page) {
    std::vector<uint8_t> head = lib.scsiIn(ctrl, dev, {0x12, 0x01, page, 0x00, 0xFF, 0x00}, 255);
    if (head.size() < 4 || head[1] != page)
        return {};
    size_t length = std::min<size_t>(4 + (head[2] << 8 | head[3]), 0xFFFF);
    if (length <= head.size())
        return std::vector<uint8_t>(head.begin(), head.begin() + static_cast<long>(length));
    return lib.scsiIn(ctrl, dev, {0x12, 0x01, page, uint8_t(length >> 8), uint8_t(length), 0x00},
                      static_cast<U32>(length));
}

std::vector<uint8_t> diagPage4(Library& lib, U32 ctrl, U16 dev) {
    std::vector<uint8_t> head = lib.scsiIn(ctrl, dev, {0x1C, 0x01, 0x04, 0x00, 0x04, 0x00}, 4);
    if (head.size() < 4 || head[0] != 4)
        return {};
    U32 length = 4 + (head[2] << 8 | head[3]);
    return lib.scsiIn(ctrl, dev, {0x1C, 0x01, 0x04, uint8_t(length >> 8), uint8_t(length), 0x00}, length);
}

// READ LOG EXT of log 0x99 through SATA pass-through: the six ID characters at data 4-9.
std::string sataDriveId(Library& lib, U32 ctrl, U16 dev) {
    SL_STP_PASSTHRU_T f{};
    f.targetId = static_cast<U8>(dev);
    f.dir = SL_DIR_IN;
    f.timeout = 30;
    f.stpFlags = 0x11;
    f.fis[0] = 0x27;
    f.fis[1] = 0x80;
    f.fis[2] = 0x2F;
    f.fis[4] = 0x99;
    f.fis[12] = 1;
    f.fisResponseLen = 20;
    f.dataLen = 16;
    if (lib.device(SL_CMD_TYPE_PASSTHRU, SL_STP_PASSTHRU, ctrl, dev, &f, sizeof f) != 0)
        return "";
    if (f.fisResponseLen > 20 || (f.buffer[2] & 1))
        return "";
    U32 room = std::min<U32>(f.dataLen, static_cast<U32>(sizeof f.buffer - f.fisResponseLen));
    std::string id;
    for (U32 i = 4; i < 10 && i < room; i++) {
        char c = static_cast<char>(f.buffer[f.fisResponseLen + i]);
        if (c != 0 && c != ' ')
            id += c;
    }
    return id;
}

std::string versionOf(const uint8_t* b3) {
    if (!b3[0] && !b3[1] && !b3[2])
        return "0.00";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x.%02x", b3[1], b3[2]);
    return buf;
}

json physicalDevice(Library& lib, U32 ctrl, const MR_PD_ADDRESS& addr) {
    const U16 id = addr.deviceId;
    json d = {{"device_id", id}};
    MR_PD_INFO info{};
    int interface = -1;
    if (lib.device(SL_CMD_TYPE_PD, SL_GET_PD_INFO, ctrl, id, &info, sizeof info) == 0)
        interface = info.interfaceType >> 4;
    std::vector<uint8_t> inq = lib.scsiIn(ctrl, id, {0x12, 0x00, 0x00, 0x00, 0x60, 0x00}, 96);
    const uint8_t* std = inq.size() >= 44 ? inq.data() : info.inquiryData;
    d["vendor"] = text(std + 8, 8);
    d["product"] = text(std + 16, 16);
    d["revision"] = text(std + 32, 4);
    if (std::string serial = text(std + 36, 8); !serial.empty())
        d["serial"] = serial;

    const std::string product = d["product"];
    if (addr.scsiDevType == 0x00) {
        d["kind"] = "drive";
        d["interface"] = interface == 2 ? json("sas") : interface == 3 ? json("sata") : json(interface);
    } else if (addr.scsiDevType == 0x0D) {
        bool backplane = product.find("SAS/SATA BP") != std::string::npos ||
                         product.find("BACKPLANE") != std::string::npos;
        d["kind"] = backplane ? "backplane" : "enclosure";
        std::vector<uint8_t> page = diagPage4(lib, ctrl, id);
        if (backplane && page.size() >= 10) {
            d["backplane"] = versionOf(&page[4]);
            d["alcove"] = versionOf(&page[7]);
        } else if (!backplane && page.size() >= 24) {
            d["emm"] = {text(&page[16], 4), text(&page[20], 4)};
        } else if (!page.empty()) {
            d["page4"] = hexBytes(page.data(), page.size());
        }
    } else {
        d["kind"] = "other";
        d["scsi_type"] = addr.scsiDevType;
    }

    std::vector<uint8_t> pages = vpd(lib, ctrl, id, 0x00);
    json list = json::array();
    for (size_t i = 4; i < pages.size(); i++)
        list.push_back(pages[i]);
    d["vpd_pages"] = list;
    auto supported = [&](int p) {
        for (size_t i = 4; i < pages.size(); i++)
            if (pages[i] == p)
                return true;
        return false;
    };
    if (supported(0x83))
        if (std::vector<uint8_t> p83 = vpd(lib, ctrl, id, 0x83); !p83.empty())
            d["vpd_83"] = hexBytes(p83.data(), p83.size());
    if (supported(0xDC))
        if (std::vector<uint8_t> pdc = vpd(lib, ctrl, id, 0xDC); pdc.size() >= 92)
            if (std::string drive = text(&pdc[84], 8); !drive.empty())
                d["drive_id"] = drive;
    if (d["kind"] == "drive" && interface == 3)
        if (std::string drive = sataDriveId(lib, ctrl, id); !drive.empty())
            d["drive_id"] = drive;
    return d;
}

json controller(Library& lib, U32 listId) {
    const U32 ctrl = listId | lib.idBit();
    json c = {{"id", listId}};
    MR_CTRL_INFO info{};
    if (lib.command(SL_CMD_TYPE_CTRL, SL_GET_CTRL_INFO, ctrl, nullptr, &info, sizeof info) == 0) {
        c["pci_ids"] = {{"vendor", hexNumber(info.pci.vendorId, 4)},
                        {"device", hexNumber(info.pci.devId, 4)},
                        {"subvendor", hexNumber(info.pci.subVendorId, 4)},
                        {"subdevice", hexNumber(info.pci.subDevId, 4)}};
        c["product_name"] = text(info.productName, sizeof info.productName);
        c["package_version"] = text(info.packageVersion, sizeof info.packageVersion);
        json comps = json::array();
        for (U32 i = 0; i < info.imageComponentCount && i < MR_MAX_IMAGE_COMPONENTS; i++)
            comps.push_back({{"name", text(info.imageComponent[i].name, 8)},
                             {"version", text(info.imageComponent[i].version, 32)}});
        c["components"] = comps;
    }
    MR_DRV_PCI_INFORMATION pci{};
    if (lib.command(SL_CMD_TYPE_CTRL, SL_GET_PCI_INFO, ctrl, nullptr, &pci, sizeof pci) == 0)
        c["pci_location"] = {
            {"bus", pci.busNumber}, {"device", pci.deviceNumber}, {"function", pci.functionNumber}};
    MR_DRV_DRIVER_VERSION drv{};
    if (lib.command(SL_CMD_TYPE_CTRL, SL_GET_DRIVER_VERSION, ctrl, nullptr, &drv, sizeof drv) == 0)
        c["driver_version"] = text(drv.driverVersion, sizeof drv.driverVersion);

    MR_LD_LIST lds{};
    if (lib.command(SL_CMD_TYPE_CTRL, SL_GET_LD_LIST, ctrl, nullptr, &lds, sizeof lds) == 0) {
        json list = json::array();
        for (U32 i = 0; i < lds.ldCount && i < MR_MAX_LD; i++) {
            json ld = {{"target", lds.ldList[i].targetId}, {"state", lds.ldList[i].state}};
            SL_LD_REF ref{};
            ref.targetId = lds.ldList[i].targetId;
            MR_LD_INFO ldInfo{};
            if (lib.command(SL_CMD_TYPE_LD, SL_GET_LD_INFO, ctrl, &ref, &ldInfo, sizeof ldInfo) == 0)
                ld["reconstruct"] = ldInfo.reconstructActive != 0;
            list.push_back(ld);
        }
        c["logical_drives"] = list;
    }

    json devices = json::array();
    auto pds = std::make_unique<MR_PD_LIST>();
    std::memset(pds.get(), 0, sizeof *pds);
    if (lib.command(SL_CMD_TYPE_CTRL, SL_GET_PD_LIST, ctrl, nullptr, pds.get(), sizeof *pds) == 0)
        for (U32 i = 0; i < pds->count && i < MR_MAX_PD; i++)
            devices.push_back(physicalDevice(lib, ctrl, pds->addr[i]));
    c["devices"] = devices;
    return c;
}

// One library's controllers; `answered` is set when the library was loaded and initialised.
json library(const char* file, const char* entry, U32 idBit, bool& answered) {
    Library lib(file, entry, idBit);
    json controllers = json::array();
    SL_CTRL_LIST_T list{};
    if (lib.loaded()) {
        const U32 status = lib.command(SL_CMD_TYPE_SYSTEM, SL_INIT_LIB, idBit, nullptr, &list, sizeof list);
        if (status == 0) {
            answered = true;
            for (int i = 0; i < list.count && i < SL_MAX_CONTROLLERS; i++)
                controllers.push_back(controller(lib, list.ctrlId[i] & ~SL_IR_CTRL_BIT));
        } else {
            std::fprintf(stderr, "tarn-sim capture: %s refused to start (status 0x%x)\n", file, unsigned(status));
        }
    } else if (!lib.refused()) {
        std::fprintf(stderr, "tarn-sim capture: %s not found in /lib/ or the current folder\n", file);
    }
    return {{"controllers", controllers}};
}

// The world file, created without following a link planted under its name (nor replacing a
// file through a second name of it): a new file, or with --force the existing regular file of
// one name, emptied.
int openOutput(const std::string& file, bool force) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? 0 : O_EXCL), 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ftruncate(fd, 0) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return close(fd) == 0 && done == text.size();
}

int usage() {
    std::fprintf(stderr, "usage: tarn-sim capture [--out DIR] [--force]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string out = "world";
    bool force = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--force")
            force = true;
        else
            return usage();
    }
    const std::string file = out + "/storage.json";
    struct stat st {};
    if (!force && lstat(file.c_str(), &st) == 0) {
        std::fprintf(stderr, "tarn-sim capture: %s exists (--force replaces it)\n", file.c_str());
        return 1;
    }
    // A world without either library would describe a server without storage: not what was
    // asked for, so nothing is written.
    bool answered = false;
    json world = {{"storelib", library("libstorelib.so", "ProcessLibCommand", 0, answered)},
                  {"storelibir", library("libstorelibir.so", "ProcessLibCommandIR", SL_IR_CTRL_BIT, answered)}};
    if (!answered) {
        std::fprintf(stderr, "tarn-sim capture: no storage library answered; no world written\n");
        return 1;
    }
    mkdir(out.c_str(), 0755);
    const int fd = openOutput(file, force);
    if (fd < 0) {
        std::fprintf(stderr, "tarn-sim capture: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    utsname host{};
    if (uname(&host) == 0)
        world["host"] = {{"kernel_release", host.release}};

    // Device texts are bytes: one that is no UTF-8 is written with a replacement character.
    const std::string doc = world.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!writeAll(fd, doc)) {
        std::fprintf(stderr, "tarn-sim capture: cannot write %s\n", file.c_str());
        return 1;
    }
    return 0;
}
