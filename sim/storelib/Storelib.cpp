// The simulated storage library. One simulation serves both variants: built as
// libstorelib.so (ProcessLibCommand, the world's "storelib" controllers) and as
// libstorelibir.so (ProcessLibCommandIR, the "storelibir" controllers).
//
// Library statuses of our own, beside those the program tells apart:
//   0x8001 unknown command, 0x8003 command before initialisation, 0x8004 malformed record
//   (null or short data, wrong direction, field out of range), 0x800C unknown device,
//   0x800D unknown logical drive.
#include "platform/StoreLib.h"
#include "sim/common/World.h"
#include "sim/storelib/Devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <time.h>
#include <vector>

#ifndef TARN_SIM_LIB_NAME
#error "TARN_SIM_LIB_NAME must be storelib or storelibir"
#endif

namespace slsim {
namespace {

constexpr const char* LIB = TARN_SIM_LIB_NAME;
constexpr bool IR = std::char_traits<char>::length(TARN_SIM_LIB_NAME) == 10;

enum : U32 {
    ST_BAD_COMMAND = 0x8001,
    ST_NOT_INITIALISED = 0x8003,
    ST_BAD_RECORD = 0x8004,
    ST_BAD_DEVICE = 0x800C,
    ST_BAD_LD = 0x800D,
    ST_INVALID_IMAGE = 0x8010,
    ST_IMAGE_MISMATCH = 0x8011,
    ST_FLASH_ORDER = 0x8013, // an adapter BIOS before the adapter firmware
    ST_BAD_WORLD = 0x80FF,   // the world has a malformed value; the message names the key
};

struct Controller {
    U32 id = 0;
    const json* cfg = nullptr;
    std::string key;
    std::string packageVersion; // as the controller reports it in this run
    bool firmwareTaken = false; // an adapter took new firmware since the library was initialised
    std::vector<std::unique_ptr<Device>> devices;
};

std::recursive_mutex g_mutex;
bool g_initialised = false;
std::vector<std::unique_ptr<Controller>> g_ctrls;

json g_world; // the topology, read again at each initialisation

const json& world() { return g_world; }

// Diagnostic resets the MPT control driver (the host interposer) has carried out on the
// IOCs at an adapter's PCI location.
uint64_t resetCount(const json& ctrl) {
    const json& topo = world();
    if (!topo.is_object() || !topo.contains("mpt") || !topo["mpt"].is_object() || !topo["mpt"].contains("iocs"))
        return 0;
    const json& loc = ctrl.value("pci_location", json::object());
    json resets = tarnsim::readState("host").value("mpt_resets", json::object());
    uint64_t n = 0;
    for (const auto& ioc : topo["mpt"]["iocs"]) {
        const json& pci = ioc.value("pci", json::object());
        if (tarnsim::number(pci, "bus", 0) != tarnsim::number(loc, "bus", 0) ||
            tarnsim::number(pci, "device", 0) != tarnsim::number(loc, "device", 0) ||
            tarnsim::number(pci, "function", 0) != tarnsim::number(loc, "function", 0))
            continue;
        std::string key = std::to_string(tarnsim::number(ioc, "number", ~0ull));
        if (resets.is_object() && resets.contains(key))
            n += tarnsim::toU64(resets[key]);
    }
    return n;
}

// An adapter runs firmware and BIOS flashed in an earlier run only once its IOC has been
// reset through the MPT driver after the flash.
void activateAfterReset(const json& ctrl, const std::string& key) {
    json now = tarnsim::readState("storage");
    if (!now.contains("controllers") || !now["controllers"].contains(key) ||
        !now["controllers"][key].contains("pending"))
        return;
    uint64_t resets = resetCount(ctrl);
    tarnsim::updateState("storage", [&](json& st) {
        if (!st.contains("controllers") || !st["controllers"].contains(key))
            return false;
        json& cs = st["controllers"][key];
        if (!cs.contains("pending") || resets <= tarnsim::number(cs["pending"], "resets", 0))
            return false;
        cs["package_version"] = cs["pending"].value("version", json(""));
        cs.erase("pending");
        return true;
    });
}

// Builds the controllers from the world when the library is initialised. A controller's
// package version comes from the state as it was at that moment, so a flash becomes
// visible to the next run (the new firmware runs after a restart).
void load() {
    g_ctrls.clear();
    std::string path = tarnsim::worldPath("storage.json");
    if (path.empty() || !tarnsim::readJsonFile(path, g_world) || !g_world.is_object())
        g_world = json::object();
    const json& w = g_world;
    static const json none = json::array();
    if (!w.contains(LIB) || !w[LIB].is_object())
        return;
    const json& lib = w[LIB];
    const json& list = lib.contains("controllers") && lib["controllers"].is_array() ? lib["controllers"] : none;
    for (const auto& c : list) {
        if (!c.is_object())
            continue;
        auto ctrl = std::make_unique<Controller>();
        ctrl->cfg = &c;
        ctrl->id = U32(tarnsim::number(c, "id", g_ctrls.size()));
        ctrl->key = std::string(LIB) + ":" + std::to_string(ctrl->id);
        ctrl->packageVersion = tarnsim::textOf(c.value("package_version", json()));
        if (IR)
            activateAfterReset(c, ctrl->key);
        json st = tarnsim::readState("storage");
        if (st.contains("controllers") && st["controllers"].contains(ctrl->key) &&
            st["controllers"][ctrl->key].contains("package_version"))
            ctrl->packageVersion = tarnsim::textOf(st["controllers"][ctrl->key]["package_version"]);
        const json& devs = c.contains("devices") && c["devices"].is_array() ? c["devices"] : none;
        for (const auto& d : devs) {
            auto dev = std::make_unique<Device>();
            dev->cfg = &d;
            dev->id = U16(tarnsim::number(d, "device_id", 0));
            std::string kind = d.value("kind", std::string("drive"));
            dev->kind = kind == "drive" ? Kind::Drive : kind == "backplane" ? Kind::Backplane
                        : kind == "enclosure" ? Kind::Enclosure : Kind::Other;
            U8 defType = dev->kind == Kind::Drive ? 0x00 : dev->kind == Kind::Other ? 0x1F : 0x0D;
            dev->scsiType = U8(tarnsim::number(d, "scsi_type", defType));
            json itf = d.value("interface", json("sas"));
            dev->interface = itf == "sas" ? 2 : itf == "sata" ? 3 : U8(tarnsim::number(d, "interface", 0));
            dev->key = d.value("state_key", ctrl->key + ":" + std::to_string(dev->id));
            ctrl->devices.push_back(std::move(dev));
        }
        g_ctrls.push_back(std::move(ctrl));
    }
}

Controller* findCtrl(U32 ctrlId) {
    U32 id = IR ? (ctrlId & 0x00FFFFFF) : ctrlId;
    for (auto& c : g_ctrls)
        if (c->id == id)
            return c.get();
    return nullptr;
}

Device* findDev(Controller* c, U16 id) {
    for (auto& d : c->devices)
        if (d->id == id)
            return d.get();
    return nullptr;
}

void putString(char* dst, size_t width, const std::string& s) {
    std::memset(dst, 0, width);
    std::memcpy(dst, s.data(), std::min(s.size(), width - 1));
}

U16 u16(const json& cfg, const char* key) { return U16(tarnsim::number(cfg, key, 0)); }

bool dataOk(SL_LIB_CMD_PARAM_T* p, size_t need) { return p->pData && p->dataSize >= need; }

// The command's record of type T, cleared for the answer; null when the caller's buffer is
// too small for it.
template <class T> T* clearedRecord(SL_LIB_CMD_PARAM_T* p) {
    if (!dataOk(p, sizeof(T)))
        return nullptr;
    auto* record = static_cast<T*>(p->pData);
    std::memset(record, 0, sizeof *record);
    return record;
}

// ---- controller commands ------------------------------------------------------------

U32 ctrlList(SL_LIB_CMD_PARAM_T* p, bool emptyIsError) {
    auto* list = clearedRecord<SL_CTRL_LIST_T>(p);
    if (!list)
        return ST_BAD_RECORD;
    size_t n = std::min<size_t>(g_ctrls.size(), SL_MAX_CONTROLLERS);
    list->count = U16(n);
    for (size_t i = 0; i < n; ++i)
        list->ctrlId[i] = g_ctrls[i]->id;
    return n == 0 && emptyIsError ? SL_ERR_NO_CTRL : SL_SUCCESS;
}

U32 ctrlInfo(Controller* c, SL_LIB_CMD_PARAM_T* p) {
    auto* info = clearedRecord<MR_CTRL_INFO>(p);
    if (!info)
        return ST_BAD_RECORD;
    const json& ids = c->cfg->value("pci_ids", json::object());
    info->pci.vendorId = u16(ids, "vendor");
    info->pci.devId = u16(ids, "device");
    info->pci.subVendorId = u16(ids, "subvendor");
    info->pci.subDevId = u16(ids, "subdevice");
    const json& comps = c->cfg->value("components", json::array());
    U32 n = 0;
    for (const auto& comp : comps) {
        if (n == MR_MAX_IMAGE_COMPONENTS)
            break;
        putString(info->imageComponent[n].name, 8, comp.value("name", std::string()));
        putString(info->imageComponent[n].version, 32, comp.value("version", std::string()));
        ++n;
    }
    info->imageComponentCount = n;
    putString(info->productName, 80, tarnsim::textOf(c->cfg->value("product_name", json())));
    // The package version field is blank-padded, as controllers report it.
    std::memset(info->packageVersion, ' ', sizeof info->packageVersion);
    std::memcpy(info->packageVersion, c->packageVersion.data(), std::min<size_t>(c->packageVersion.size(), 95));
    info->packageVersion[95] = 0;
    return SL_SUCCESS;
}

// ---- flashing -----------------------------------------------------------------------

size_t find(const U8* data, size_t size, const char* tag, size_t from = 0) {
    size_t n = std::strlen(tag);
    for (size_t i = from; i + n <= size; ++i)
        if (std::memcmp(data + i, tag, n) == 0)
            return i;
    return size_t(-1);
}

std::string trimmed(const U8* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    s = s.substr(0, s.find('\0'));
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

U32 le32(const U8* p) { return U32(p[0]) | U32(p[1]) << 8 | U32(p[2]) << 16 | U32(p[3]) << 24; }

// A RAID controller image: a flash header on a 128 KiB page, then PACKAGE= and Flashable=.
U32 checkRaidImage(Controller* c, const U8* img, size_t size, std::string& version, json& note) {
    static const size_t locs[] = {0x0, 0x20, 0xFF80, 0x1FF80};
    for (size_t page = 0; page < size; page += 0x20000) {
        for (size_t loc : locs) {
            size_t h = page + loc;
            if (h + 48 > size)
                break;
            bool ok = std::memcmp(img + h, "DOB2", 4) == 0 || std::memcmp(img + h, "1078", 4) == 0 ||
                      (std::memcmp(img + h, "2108", 4) == 0 && std::memcmp(img + h + 16, "APP ", 4) == 0);
            if (!ok)
                continue;
            // The controller takes as many bytes as the header says the image has: an image
            // cut short in transfer is refused, never flashed as far as it goes.
            if (le32(img + h + 8) > size) {
                note["refused"] = "image shorter than the data size of its flash header";
                return ST_INVALID_IMAGE;
            }
            size_t env = h + le32(img + h + 40);
            size_t pk = env < size ? find(img, size, "PACKAGE=", env) : size_t(-1);
            if (pk == size_t(-1))
                return ST_INVALID_IMAGE;
            version = trimmed(img + pk + 8, std::min<size_t>(10, size - pk - 8));
            size_t fl = find(img, size, "Flashable=", env);
            if (fl != size_t(-1) && fl + 10 + 19 <= size) {
                std::string ids = trimmed(img + fl + 10, 19);
                const json& pci = c->cfg->value("pci_ids", json::object());
                char want[32];
                std::snprintf(want, sizeof want, "%04x %04x %04x %04x", u16(pci, "vendor"), u16(pci, "device"),
                              u16(pci, "subvendor"), u16(pci, "subdevice"));
                note["flashable"] = tarnsim::storableText(ids);
                for (int g = 0; g < 4; ++g)
                    for (int k = 0; k < 4; ++k) {
                        size_t i = size_t(g * 5 + k);
                        if (i >= ids.size() || std::tolower(ids[i]) != want[i])
                            return ST_IMAGE_MISMATCH;
                    }
            }
            return SL_SUCCESS;
        }
    }
    return ST_INVALID_IMAGE;
}

// Board names an adapter's NVDATA may carry, by the adapter's PCI subsystem device ID
// (the world's "boards" overrides them).
struct Board {
    U16 subdevice;
    const char* names[2];
};
const Board kBoards[] = {
    {0x1F04, {"HBX7E"}},   {0x1F05, {"HBX7IA"}},  {0x1F06, {"HBX7II", "HBX7I"}}, {0x1F08, {"HBX7IRI"}},
    {0x1F09, {"HBX7IRA"}}, {0x1F0E, {"HBX8IRA"}}, {0x1F10, {"HBX8IRI"}},         {0x1F0F, {"HBX8IRM"}},
};

std::string upper(std::string s) {
    for (char& ch : s)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

bool isOwnBoard(Controller* c, const std::string& product) {
    std::vector<std::string> names;
    if (c->cfg->contains("boards") && (*c->cfg)["boards"].is_array()) {
        for (const auto& b : (*c->cfg)["boards"])
            if (b.is_string())
                names.push_back(b.get<std::string>());
    } else {
        U16 sub = u16(c->cfg->value("pci_ids", json::object()), "subdevice");
        for (const Board& b : kBoards)
            for (const char* n : b.names)
                if (b.subdevice == sub && n)
                    names.push_back(n);
    }
    for (const auto& n : names)
        if (upper(n) == upper(product))
            return true;
    return false;
}

// The adapter finds its configuration data (NVDATA) through the chain of extended image
// headers that starts at the offset in word 48; a chain that loops or runs out of the file
// has none.
bool findNvdata(const U8* img, size_t size, size_t& at) {
    size_t h = le32(img + 48);
    std::vector<size_t> seen;
    while (h != 0 && h + 16 <= size && seen.size() < 64) {
        if (std::find(seen.begin(), seen.end(), h) != seen.end())
            return false;
        seen.push_back(h);
        if (img[h] == 3) {
            at = h;
            return h + 88 <= size;
        }
        h = le32(img + h + 12);
    }
    return false;
}

// A host bus adapter's firmware: signature words, word sum 0, version at 74, and NVDATA
// for this very board.
U32 checkHbaFirmware(Controller* c, const U8* img, size_t size, std::string& version, json& note) {
    if (size < 85 || size % 4 || le32(img + 4) != 0x5AEAA55A || le32(img + 8) != 0xA55AEAA5 ||
        le32(img + 12) != 0x5AA55AEA) {
        note["refused"] = "no signature words, or a size that is no multiple of 4";
        return ST_INVALID_IMAGE;
    }
    U32 sum = 0;
    for (size_t i = 0; i < size; i += 4)
        sum += le32(img + i);
    if (sum != 0) {
        note["refused"] = "word sum " + std::to_string(sum) + ", expected 0";
        return ST_INVALID_IMAGE;
    }
    size_t nv = 0;
    if (!findNvdata(img, size, nv)) {
        note["refused"] = "no NVDATA";
        return ST_INVALID_IMAGE;
    }
    if (le32(img + nv + 24) != 0x4E69636B || le32(img + nv + 60) != 0x4672617A) {
        note["refused"] = "bad NVDATA signature";
        return ST_INVALID_IMAGE;
    }
    std::string product = trimmed(img + nv + 72, 16);
    note["nvdata_product"] = product;
    if (!isOwnBoard(c, product)) {
        note["refused"] = "NVDATA of another board";
        return ST_IMAGE_MISMATCH;
    }
    version = trimmed(img + 74, 11);
    return SL_SUCCESS;
}

// The BIOS version: from 12 bytes after the "@(#)" marker up to the next blank; a NUL or
// the end of the file before any blank leaves it empty.
U32 checkBios(const U8* img, size_t size, std::string& version) {
    size_t m = find(img, size, "@(#)");
    if (m == size_t(-1))
        return ST_INVALID_IMAGE;
    version.clear();
    for (size_t i = m + 12; i < size && img[i] != 0; ++i)
        if (img[i] == ' ') {
            version.assign(reinterpret_cast<const char*>(img + m + 12), i - m - 12);
            break;
        }
    return SL_SUCCESS;
}

// Records what a controller took. A RAID controller reports its new package from the next
// initialisation on; an adapter only once firmware and then BIOS went in within one run and
// its IOC has been reset through the MPT driver (activateAfterReset).
void recordFlash(Controller* c, U8 type, const std::string& version) {
    const json& cfg = c->cfg->value("flash", json::object());
    std::string override;
    if (cfg.is_object() && cfg.contains("version_after"))
        override = tarnsim::textOf(cfg["version_after"]);
    uint64_t resets = IR ? resetCount(*c->cfg) : 0;
    tarnsim::updateState("storage", [&](json& st) {
        json& cs = st["controllers"][c->key];
        cs[type == 0 ? "firmware" : "bios"] = tarnsim::storableText(version);
        if (!IR && type == 0)
            cs["package_version"] = tarnsim::storableText(override.empty() ? version : override);
        if (IR && type == 0)
            cs.erase("pending");
        if (IR && type == 1)
            cs["pending"] = {{"version", tarnsim::storableText(override.empty()
                                                                   ? tarnsim::textOf(cs.value("firmware", json())) + "." + version
                                                                   : override)},
                             {"resets", resets}};
        return true;
    });
}

// Fields of the command record the program leaves zero: the reserved half-word, the bytes of
// the device reference after `from`, and the parameters after `params`.
bool restIsZero(const SL_LIB_CMD_PARAM_T* p, size_t from, size_t params) {
    for (size_t i = from; i < sizeof p->ref; ++i)
        if (p->ref[i])
            return false;
    for (size_t i = params; i < sizeof p->cmdParam_1b; ++i)
        if (p->cmdParam_1b[i])
            return false;
    return p->reserved == 0;
}

// A controller flashes itself: the device reference names the controller (device ID 0xFFFE).
constexpr U16 CONTROLLER_ITSELF = 0xFFFE;

U32 flash(Controller* c, SL_LIB_CMD_PARAM_T* p, json& note) {
    U8 type = p->cmdParam_1b[0];
    note["flash_type"] = type;
    note["flash_device"] = p->pdRef.deviceId;
    if (type > 1)
        return ST_BAD_RECORD;
    if (p->pdRef.deviceId != CONTROLLER_ITSELF || !restIsZero(p, 2, 1)) {
        note["refused"] = "the device reference of a flash names the controller (0xFFFE), nothing else";
        return ST_BAD_RECORD;
    }
    if (!p->pData || p->dataSize == 0)
        return ST_INVALID_IMAGE;
    const U8* img = static_cast<const U8*>(p->pData);
    note["image_len"] = p->dataSize;
    note["image_crc32"] = tarnsim::crc32Zlib(img, p->dataSize);
    std::string version;
    U32 rc;
    if (!IR) {
        rc = type == 0 ? checkRaidImage(c, img, p->dataSize, version, note) : checkBios(img, p->dataSize, version);
    } else if (type == 0) {
        rc = checkHbaFirmware(c, img, p->dataSize, version, note);
    } else if (!c->firmwareTaken) {
        note["refused"] = "BIOS before the adapter firmware";
        rc = ST_FLASH_ORDER;
    } else {
        rc = checkBios(img, p->dataSize, version);
    }
    if (rc != SL_SUCCESS)
        return rc;
    note["image_version"] = tarnsim::storableText(version);
    if (IR && type == 0)
        c->firmwareTaken = true;
    recordFlash(c, type, version);
    return SL_SUCCESS;
}

// ---- device and logical drive commands ---------------------------------------------

U32 pdList(Controller* c, SL_LIB_CMD_PARAM_T* p) {
    auto* list = clearedRecord<MR_PD_LIST>(p);
    if (!list)
        return ST_BAD_RECORD;
    size_t n = std::min<size_t>(c->devices.size(), MR_MAX_PD);
    list->size = U32(sizeof *list);
    list->count = U32(n);
    for (size_t i = 0; i < n; ++i) {
        list->addr[i].deviceId = c->devices[i]->id;
        list->addr[i].scsiDevType = c->devices[i]->scsiType;
    }
    return SL_SUCCESS;
}

U32 pdInfo(Controller* c, SL_LIB_CMD_PARAM_T* p) {
    if (!dataOk(p, sizeof(MR_PD_INFO)))
        return ST_BAD_RECORD;
    Device* d = findDev(c, p->pdRef.deviceId);
    if (!d)
        return ST_BAD_DEVICE;
    auto* info = static_cast<MR_PD_INFO*>(p->pData);
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->reserved0, &d->id, 2);
    U8 cdb[6] = {0x12, 0, 0, 0, 96, 0};
    Transient saved = d->t; // the library's own inquiry leaves the device as it was
    d->t.unitAttention = Sense{};
    scsiCommand(*d, cdb, 6, 2, info->inquiryData, 96);
    d->t = saved;
    info->interfaceType = U8(d->interface << 4);
    return SL_SUCCESS;
}

U32 ldList(Controller* c, SL_LIB_CMD_PARAM_T* p) {
    if (!dataOk(p, sizeof(MR_LD_LIST)))
        return ST_BAD_RECORD;
    if (!c->cfg->contains("logical_drives"))
        return SL_ERR_NO_LD;
    auto* list = static_cast<MR_LD_LIST*>(p->pData);
    std::memset(list, 0, sizeof *list);
    const json& lds = (*c->cfg)["logical_drives"];
    U32 n = 0;
    for (const auto& ld : lds) {
        if (n == MR_MAX_LD)
            break;
        list->ldList[n].targetId = U8(tarnsim::number(ld, "target", n));
        list->ldList[n].state = U8(tarnsim::number(ld, "state", 3));
        ++n;
    }
    list->ldCount = n;
    return SL_SUCCESS;
}

U32 ldInfo(Controller* c, SL_LIB_CMD_PARAM_T* p) {
    if (!dataOk(p, sizeof(MR_LD_INFO)))
        return ST_BAD_RECORD;
    if (!c->cfg->contains("logical_drives"))
        return SL_ERR_NO_LD;
    for (const auto& ld : (*c->cfg)["logical_drives"]) {
        if (U8(tarnsim::number(ld, "target", -1)) != p->ldRef.targetId)
            continue;
        auto* info = static_cast<MR_LD_INFO*>(p->pData);
        std::memset(info, 0, sizeof *info);
        info->reserved0[0] = p->ldRef.targetId;
        info->reconstructActive = ld.value("reconstruct", false) ? 1 : 0;
        return SL_SUCCESS;
    }
    return ST_BAD_LD;
}

// ---- pass-through -------------------------------------------------------------------

void mangle(const json& fault, U8* data, size_t size) {
    std::string how = fault.value("reply", std::string());
    if (how == "short")
        std::memset(data + size / 2, 0, size - size / 2);
    else if (how == "corrupt" && size) {
        size_t at = size_t(tarnsim::number(fault, "offset", 0));
        U8 x = U8(tarnsim::number(fault, "xor", 0xFF));
        if (at < size)
            data[at] ^= x;
    }
}

// A fault's "hold_s": the command waits that many real seconds before it runs (the virtual
// clock stands still meanwhile), with a journal line "hold" first, so that a test can signal
// or kill the program while a download is in flight. poll() is no sleep of the virtual
// clock's, so the time really passes.
void holdIfAsked(const json& fault, const json& fields) {
    if (fault.is_null() || !fault.contains("hold_s"))
        return;
    const uint64_t seconds = tarnsim::number(fault, "hold_s", 0);
    json entry = fields;
    entry["op"] = "hold";
    entry["seconds"] = seconds;
    tarnsim::journal(LIB, entry);
    struct timespec start {}, now {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &start);
    do {
        poll(nullptr, 0, 50);
        clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    } while (uint64_t(now.tv_sec - start.tv_sec) < seconds);
}

Sense faultSense(const json& f) {
    Sense s{0x05, 0x24, 0x00};
    if (f.contains("sense") && f["sense"].is_object()) {
        s.key = U8(tarnsim::number(f["sense"], "key", 5));
        s.asc = U8(tarnsim::number(f["sense"], "asc", 0));
        s.ascq = U8(tarnsim::number(f["sense"], "ascq", 0));
    }
    return s;
}

// What the library takes of a pass-through head beyond its lengths: a time-out to give the
// device (0 would wait for ever, or not at all), reserved bytes 0, nothing behind the CDB, and
// a command record that names only the device.
bool passThroughHeadClean(const SL_LIB_CMD_PARAM_T* p, const SL_SCSI_PASSTHRU_T* pt, json& note) {
    const char* why = nullptr;
    if (pt->timeout == 0)
        why = "time-out 0";
    else if (pt->reserved[0] || pt->reserved[1] || pt->reserved[2])
        why = "reserved bytes of the pass-through head set";
    else if (!restIsZero(p, 2, 0))
        why = "command record fields beside the device ID set";
    for (size_t i = pt->cdbLength; !why && i < sizeof pt->cdb; ++i)
        if (pt->cdb[i])
            why = "bytes behind the CDB set";
    if (why)
        note["refused"] = why;
    return why == nullptr;
}

U32 scsiPassThrough(Controller* c, SL_LIB_CMD_PARAM_T* p, const json& faults, json& note, json& fields) {
    if (!dataOk(p, SL_SCSI_PASSTHRU_HEAD))
        return ST_BAD_RECORD;
    auto* pt = static_cast<SL_SCSI_PASSTHRU_T*>(p->pData);
    note["cdb"] = tarnsim::hex(pt->cdb, std::min<size_t>(pt->cdbLength, 16));
    note["dir"] = pt->dir;
    note["xfer"] = pt->dataSize;
    fields["opcode"] = pt->cdb[0];
    note["timeout"] = pt->timeout;
    if (pt->targetId != p->pdRef.deviceId || pt->cmd != 1 || pt->dir > 2 || pt->cdbLength == 0 ||
        pt->cdbLength > 16 || uint64_t(pt->dataSize) + SL_SCSI_PASSTHRU_HEAD > p->dataSize)
        return ST_BAD_RECORD;
    if (!passThroughHeadClean(p, pt, note))
        return ST_BAD_RECORD;
    Device* d = findDev(c, pt->targetId);
    if (!d)
        return ST_BAD_DEVICE;
    U8* data = pt->data;
    if (pt->dir == 1)
        note["data_crc32"] = tarnsim::crc32Zlib(data, pt->dataSize);
    pt->scsiStatus = 0;
    std::memset(pt->pRequestSenseData, 0, sizeof pt->pRequestSenseData);

    json fault = tarnsim::matchFault("storage", faults, fields);
    holdIfAsked(fault, fields);
    if (!fault.is_null())
        note["fault"] = fault;
    if (!fault.is_null() && fault.contains("status"))
        return U32(tarnsim::number(fault, "status"));
    ScsiResult r;
    if (!fault.is_null() && fault.contains("scsi_status")) {
        r.status = U8(tarnsim::number(fault, "scsi_status"));
        r.sense = faultSense(fault);
        d->t.deferred = r.sense;
    } else if (pt->lun != 0) {
        r.status = 2;
        r.sense = Sense{0x05, 0x25, 0x00};
    } else {
        if (pt->dir == 2)
            std::memset(data, 0, pt->dataSize); // nothing of the caller's buffer comes back
        r = scsiCommand(*d, pt->cdb, pt->cdbLength, pt->dir, data, pt->dataSize);
        if (!fault.is_null() && pt->dir == 2)
            mangle(fault, data, r.dataIn);
    }
    for (auto it = r.note.begin(); it != r.note.end(); ++it)
        note[it.key()] = it.value();
    if (r.libStatus)
        return r.libStatus;
    pt->scsiStatus = r.status;
    note["scsi_status"] = r.status;
    if (r.status == 2) {
        putSense(pt->pRequestSenseData, r.sense);
        note["sense"] = tarnsim::hex(pt->pRequestSenseData, 18);
    }
    if (pt->dir == 2)
        note["data_in"] = r.dataIn;
    return SL_SUCCESS;
}

U32 stpPassThrough(Controller* c, SL_LIB_CMD_PARAM_T* p, const json& faults, json& note, json& fields) {
    if (!dataOk(p, sizeof(SL_STP_PASSTHRU_T)))
        return ST_BAD_RECORD;
    auto* st = static_cast<SL_STP_PASSTHRU_T*>(p->pData);
    note["fis"] = tarnsim::hex(st->fis, 20);
    note["data_len"] = st->dataLen;
    note["fis_response_len"] = st->fisResponseLen;
    note["stp_flags"] = st->stpFlags;
    note["timeout"] = st->timeout;
    fields["ata_command"] = st->fis[2];
    if (st->targetId != (p->pdRef.deviceId & 0xFF) || st->dir != 2 || st->fisResponseLen < 20 ||
        uint64_t(st->fisResponseLen) + st->dataLen + 40 > p->dataSize || st->fis[0] != 0x27 || !(st->fis[1] & 0x80))
        return ST_BAD_RECORD;
    // The only protocol served: PIO data-in (0x11), with a time-out to wait for the drive.
    if (st->stpFlags != 0x11 || st->timeout == 0) {
        note["refused"] = "stpFlags must be 0x11 (PIO data-in) and the time-out non-zero";
        return ST_BAD_RECORD;
    }
    Device* d = findDev(c, p->pdRef.deviceId);
    if (!d || d->kind != Kind::Drive || d->interface != 3)
        return ST_BAD_DEVICE;
    json fault = tarnsim::matchFault("storage", faults, fields);
    holdIfAsked(fault, fields);
    if (!fault.is_null())
        note["fault"] = fault;
    if (!fault.is_null() && fault.contains("status"))
        return U32(tarnsim::number(fault, "status"));
    U8* resp = st->buffer;
    U8* data = st->buffer + st->fisResponseLen;
    std::memset(data, 0, st->dataLen);
    U32 n = ataCommand(*d, st->fis, resp, data, st->dataLen, note);
    if (!fault.is_null() && fault.contains("ata_error")) {
        resp[2] = 0x51;
        resp[3] = U8(tarnsim::number(fault, "ata_error"));
        n = 0;
    } else if (!fault.is_null()) {
        mangle(fault, data, n);
    }
    st->dataLen = n;
    st->connectionStatus = 0;
    note["ata_status"] = resp[2];
    note["ata_error"] = resp[3];
    note["data_in"] = n;
    return SL_SUCCESS;
}

U32 pciInfo(Controller* c, SL_LIB_CMD_PARAM_T* p) {
    auto* pci = clearedRecord<MR_DRV_PCI_INFORMATION>(p);
    if (!pci)
        return ST_BAD_RECORD;
    const json& loc = c->cfg->value("pci_location", json::object());
    pci->busNumber = U32(tarnsim::number(loc, "bus", 0));
    pci->deviceNumber = U8(tarnsim::number(loc, "device", 0));
    pci->functionNumber = U8(tarnsim::number(loc, "function", 0));
    return SL_SUCCESS;
}

U32 driverVersion(Controller* c, SL_LIB_CMD_PARAM_T* p) {
    auto* v = clearedRecord<MR_DRV_DRIVER_VERSION>(p);
    if (!v)
        return ST_BAD_RECORD;
    putString(v->driverVersion, 32, c->cfg->value("driver_version", std::string()));
    return SL_SUCCESS;
}

// A command of the library other than a pass-through; a matching fault may answer it with a
// status of its own or mangle the record it fills.
U32 libraryCommand(SL_LIB_CMD_PARAM_T* p, const json& faults, json& note, json& fields) {
    const U8 type = p->cmdType, cmd = p->cmd;
    json fault = tarnsim::matchFault("storage", faults, fields);
    holdIfAsked(fault, fields);
    if (!fault.is_null()) {
        note["fault"] = fault;
        if (fault.contains("status"))
            return U32(tarnsim::number(fault, "status"));
    }
    U32 rc = SL_SUCCESS;
    Controller* c = nullptr;
    if (type != SL_CMD_TYPE_SYSTEM && !(c = findCtrl(p->ctrlId)))
        return SL_ERR_INVALID_CTRL;
    switch (type << 8 | cmd) {
    case SL_CMD_TYPE_SYSTEM << 8 | SL_INIT_LIB: rc = ctrlList(p, false); break;
    case SL_CMD_TYPE_SYSTEM << 8 | SL_GET_CTRL_LIST: rc = ctrlList(p, true); break;
    case SL_CMD_TYPE_SYSTEM << 8 | SL_EXIT_LIB: g_initialised = false; break;
    case SL_CMD_TYPE_CTRL << 8 | SL_GET_CTRL_INFO: rc = ctrlInfo(c, p); break;
    case SL_CMD_TYPE_CTRL << 8 | SL_FLASH_CTRL: rc = flash(c, p, note); break;
    case SL_CMD_TYPE_CTRL << 8 | SL_GET_PD_LIST: rc = pdList(c, p); break;
    case SL_CMD_TYPE_CTRL << 8 | SL_GET_PCI_INFO: rc = pciInfo(c, p); break;
    case SL_CMD_TYPE_CTRL << 8 | SL_GET_LD_LIST: rc = ldList(c, p); break;
    case SL_CMD_TYPE_CTRL << 8 | SL_GET_DRIVER_VERSION: rc = driverVersion(c, p); break;
    case SL_CMD_TYPE_PD << 8 | SL_GET_PD_INFO: rc = pdInfo(c, p); break;
    case SL_CMD_TYPE_LD << 8 | SL_GET_LD_INFO: rc = ldInfo(c, p); break;
    default: return ST_BAD_COMMAND;
    }
    if (rc == SL_SUCCESS && !fault.is_null() && p->pData)
        mangle(fault, static_cast<U8*>(p->pData), p->dataSize);
    return rc;
}

U32 dispatch(SL_LIB_CMD_PARAM_T* p, json& note, json& fields) {
    U8 type = p->cmdType, cmd = p->cmd;
    if (type == SL_CMD_TYPE_SYSTEM && cmd == SL_INIT_LIB) {
        if (!g_initialised) {
            load();
            g_initialised = true;
        }
    } else if (!g_initialised) {
        return ST_NOT_INITIALISED;
    }
    // Taken only now: an initialisation reloads the world and replaces its fault list.
    const json& w = world();
    static const json noFaults = json::array();
    const json& faults = w.is_object() && w.contains("faults") ? w["faults"] : noFaults;
    // Pass-through faults match on the CDB too, so they are applied there.
    if (type != SL_CMD_TYPE_PASSTHRU)
        return libraryCommand(p, faults, note, fields);
    Controller* c = findCtrl(p->ctrlId);
    if (!c)
        return SL_ERR_INVALID_CTRL;
    if (cmd == SL_SCSI_PASSTHRU)
        return scsiPassThrough(c, p, faults, note, fields);
    if (cmd == SL_STP_PASSTHRU)
        return stpPassThrough(c, p, faults, note, fields);
    return ST_BAD_COMMAND;
}

const char* commandName(U8 type, U8 cmd) {
    switch (type << 8 | cmd) {
    case 0x0000: return "init";
    case 0x0003: return "ctrl_list";
    case 0x0009: return "exit";
    case 0x0100: return "ctrl_info";
    case 0x0103: return "flash";
    case 0x0104: return "pd_list";
    case 0x010B: return "pci_info";
    case 0x010D: return "ld_list";
    case 0x0113: return "driver_version";
    case 0x0200: return "pd_info";
    case 0x0300: return "ld_info";
    case 0x0600: return "scsi";
    case 0x0602: return "stp";
    default: return "unknown";
    }
}

} // namespace

U32 process(SL_LIB_CMD_PARAM_T* p) {
    if (!p)
        return ST_BAD_RECORD;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    json fields = {{"lib", LIB}, {"cmdType", p->cmdType}, {"cmd", p->cmd}, {"ctrl", p->ctrlId},
                   {"device", p->pdRef.deviceId}, {"target", p->ldRef.targetId}};
    json note = json::object();
    U32 rc;
    try {
        rc = dispatch(p, note, fields);
    } catch (const tarnsim::BadNumber& e) {
        // A mistake in the world stops the command, never a silent 0.
        std::fprintf(stderr, "tarnsim: storage.json: %s\n", e.what());
        note["world_error"] = e.what();
        rc = ST_BAD_WORLD;
    }
    json entry = {{"op", commandName(p->cmdType, p->cmd)}, {"cmdType", p->cmdType}, {"cmd", p->cmd},
                  {"ctrl", p->ctrlId}, {"dataSize", p->dataSize}, {"status", rc}};
    if (p->cmdType == SL_CMD_TYPE_PD || p->cmdType == SL_CMD_TYPE_PASSTHRU)
        entry["device"] = p->pdRef.deviceId;
    if (p->cmdType == SL_CMD_TYPE_LD)
        entry["target"] = p->ldRef.targetId;
    for (auto it = note.begin(); it != note.end(); ++it)
        entry[it.key()] = it.value();
    if (p->cmdType == SL_CMD_TYPE_CTRL && p->cmd == SL_FLASH_CTRL && !entry.contains("flash_type"))
        entry["flash_type"] = p->cmdParam_1b[0]; // also when a fault answered the flash
    tarnsim::journal(LIB, entry);
    return rc;
}

} // namespace slsim

#define TARN_SIM_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(TARN_SIM_IR_ENTRY)
TARN_SIM_EXPORT U32 ProcessLibCommandIR(SL_LIB_CMD_PARAM_T* p) { return slsim::process(p); }
#else
TARN_SIM_EXPORT U32 ProcessLibCommand(SL_LIB_CMD_PARAM_T* p) { return slsim::process(p); }
#endif
