// Device behaviours: what a drive, backplane or enclosure answers to each command.
#include "sim/storelib/Devices.h"

#include "platform/EnclosureDiag.h"

#include <algorithm>
#include <cstring>

namespace slsim {

namespace {

constexpr const char* STATE = "storage";

const Sense NO_SENSE{};
const Sense INVALID_OPCODE{0x05, 0x20, 0x00};
const Sense INVALID_CDB_FIELD{0x05, 0x24, 0x00};
const Sense LUN_NOT_SUPPORTED{0x05, 0x25, 0x00};
const Sense INVALID_PARAM_FIELD{0x05, 0x26, 0x00};
const Sense PARAM_VALUE_INVALID{0x05, 0x26, 0x02};
const Sense PARAM_LIST_LENGTH{0x05, 0x1A, 0x00};
const Sense SEQUENCE_ERROR{0x05, 0x2C, 0x00};
const Sense BECOMING_READY{0x02, 0x04, 0x01};
const Sense IN_PROGRESS{0x02, 0x04, 0x07};
const Sense UA_RESET{0x06, 0x29, 0x00};
const Sense UA_MODE_CHANGED{0x06, 0x2A, 0x01};
const Sense UA_MICROCODE_CHANGED{0x06, 0x3F, 0x01};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void putText(uint8_t* dst, size_t width, const std::string& s, char pad = ' ') {
    for (size_t i = 0; i < width; ++i)
        dst[i] = uint8_t(i < s.size() ? s[i] : pad);
}

std::string str(const json& cfg, const char* key, const std::string& fallback = "") {
    if (cfg.is_object() && cfg.contains(key) && cfg[key].is_string())
        return cfg[key].get<std::string>();
    return fallback;
}

// A check condition; its sense data goes back with it (autosense) and is not kept.
ScsiResult check(const Sense& s, Device&, const char* why) {
    ScsiResult r;
    r.status = 2;
    r.sense = s;
    r.note["refused"] = why;
    return r;
}

ScsiResult good() { return ScsiResult{}; }

// Copies a reply into the data area: no more than the allocation length and the
// transfer length allow.
size_t reply(uint8_t* data, uint32_t xfer, uint32_t alloc, const std::vector<uint8_t>& page) {
    size_t n = std::min<size_t>({page.size(), xfer, alloc});
    if (n)
        std::memcpy(data, page.data(), n);
    return n;
}

// Version text "M.mm" as the backplane's page bytes: marker, major, minor nibbles.
void versionBytes(const json& v, uint8_t* out3) {
    out3[0] = out3[1] = out3[2] = 0;
    if (!v.is_string())
        return;
    std::string s = v.get<std::string>();
    size_t dot = s.find('.');
    if (dot == std::string::npos)
        return;
    unsigned long major = std::strtoul(s.substr(0, dot).c_str(), nullptr, 16);
    unsigned long minor = std::strtoul(s.substr(dot + 1, 2).c_str(), nullptr, 16);
    if (major == 0 && minor == 0)
        return;
    out3[0] = 1;
    out3[1] = uint8_t(major);
    out3[2] = uint8_t(minor);
}

json current(const Device& dev, const char* field) {
    json st = deviceState(dev);
    if (st.contains(field))
        return st[field];
    return dev.cfg->value(field, json());
}

std::vector<uint8_t> standardInquiry(const Device& dev) {
    std::vector<uint8_t> d(96, 0);
    d[0] = dev.scsiType;
    d[2] = 0x05;
    d[3] = 0x02;
    d[4] = uint8_t(d.size() - 5);
    d[7] = 0x02;
    putText(&d[8], 8, str(*dev.cfg, "vendor", "SIMVEND"));
    putText(&d[16], 16, str(*dev.cfg, "product", "SIMDEVICE"));
    json rev = current(dev, "revision");
    putText(&d[32], 4, rev.is_string() ? rev.get<std::string>() : "0001");
    putText(&d[36], 8, str(*dev.cfg, "serial", ""));
    return d;
}

std::vector<int> vpdPages(const Device& dev) {
    if (dev.cfg->contains("vpd_pages") && (*dev.cfg)["vpd_pages"].is_array()) {
        std::vector<int> pages;
        for (const auto& p : (*dev.cfg)["vpd_pages"])
            pages.push_back(int(tarnsim::toU64(p)));
        return pages;
    }
    std::vector<int> pages{0x00, 0x83};
    if (dev.kind == Kind::Drive && dev.interface == 2 && (dev.cfg->contains("drive_id") || dev.cfg->contains("vpd_dc")))
        pages.push_back(0xDC);
    return pages;
}

std::vector<uint8_t> rawOverride(const Device& dev, const char* key) {
    if (dev.cfg->contains(key) && (*dev.cfg)[key].is_string())
        return tarnsim::unhex((*dev.cfg)[key].get<std::string>());
    return {};
}

std::vector<uint8_t> vpdPage(const Device& dev, int page) {
    std::vector<uint8_t> d;
    if (page == 0x00) {
        std::vector<int> pages = vpdPages(dev);
        std::sort(pages.begin(), pages.end());
        d.assign(4 + pages.size(), 0);
        for (size_t i = 0; i < pages.size(); ++i)
            d[4 + i] = uint8_t(pages[i]);
    } else if (page == 0xDC) {
        d = rawOverride(dev, "vpd_dc");
        if (d.empty()) {
            d.assign(286, 0);
            putText(&d[84], 8, str(*dev.cfg, "drive_id"));
        }
    } else if (page == 0x83) {
        d = rawOverride(dev, "vpd_83");
        if (d.empty()) {
            // Two NAA designators: the logical unit, then the target port at bytes 20-27.
            uint64_t tpi = tarnsim::number(*dev.cfg, "tpi", 0);
            uint64_t lu = tarnsim::number(*dev.cfg, "wwn", tpi & ~0xFFull);
            d.assign(28, 0);
            const uint8_t h1[4] = {0x01, 0x03, 0x00, 0x08}, h2[4] = {0x61, 0x93, 0x00, 0x08};
            std::memcpy(&d[4], h1, 4);
            std::memcpy(&d[16], h2, 4);
            for (int i = 0; i < 8; ++i) {
                d[8 + i] = uint8_t(lu >> (56 - 8 * i));
                d[20 + i] = uint8_t(tpi >> (56 - 8 * i));
            }
        }
    } else {
        return {};
    }
    if (d.size() < 4)
        d.resize(4, 0);
    d[0] = dev.scsiType;
    d[1] = uint8_t(page);
    d[2] = uint8_t((d.size() - 4) >> 8);
    d[3] = uint8_t(d.size() - 4);
    return d;
}

std::vector<uint8_t> diagPage4(const Device& dev) {
    std::vector<uint8_t> d = rawOverride(dev, "page4");
    if (!d.empty())
        return d;
    if (dev.kind == Kind::Backplane) {
        d.assign(12, 0);
        const int64_t now = tarnsim::virtualMonotonicMs();
        const auto& t = dev.t;
        auto version = [&](const char* field) {
            return t.activating == field && now < t.oldUntilMs ? t.oldVersion : current(dev, field);
        };
        versionBytes(version("backplane"), &d[4]);
        versionBytes(version("alcove"), &d[7]);
        // The backplane restarting into its new firmware reports none for a while.
        if (t.activating == "backplane" && now >= t.oldUntilMs && now < t.blankUntilMs)
            std::fill(d.begin() + 4, d.begin() + 7, 0);
    } else {
        d.assign(28, 0);
        json emm = current(dev, "emm");
        for (int i = 0; i < 2; ++i)
            if (emm.is_array() && size_t(i) < emm.size() && emm[i].is_string())
                putText(&d[16 + 4 * i], 4, emm[i].get<std::string>());
    }
    d[0] = 4;
    d[1] = 0;
    d[2] = uint8_t((d.size() - 4) >> 8);
    d[3] = uint8_t(d.size() - 4);
    return d;
}

int64_t notReadyMs(const Device& dev) {
    return int64_t(tarnsim::number(*dev.cfg, "not_ready_ms", dev.kind == Kind::Drive ? 0 : 3000));
}

int64_t msSetting(const Device& dev, const char* key, int64_t fallback) {
    return int64_t(tarnsim::toU64(dev.cfg->value(key, json(fallback))));
}

// A media bay described as null, absent or running no firmware is not there.
bool mediaBayPresent(const Device& dev) {
    json v = current(dev, "alcove");
    if (!v.is_string())
        return false;
    std::string s = v.get<std::string>();
    return !s.empty() && s != "NONE" && s != "0.00";
}

void resetDevice(Device& dev) {
    dev.t.transfer = false;
    dev.t.buffer.clear();
    dev.t.streams.clear();
    dev.t.unitAttention = UA_RESET;
    dev.t.notReadyUntilMs = tarnsim::virtualMonotonicMs() + notReadyMs(dev);
}

// The backplane's own firmware, as page 4 shows it now (bytes 4-6; zero while it has none or
// restarts into new firmware).
bool backplaneRunsFirmware(const Device& dev) {
    std::vector<uint8_t> page = diagPage4(dev);
    return page.size() >= 7 && (page[4] || page[5] || page[6]);
}

ScsiResult enterTransferMode(Device& dev, const uint8_t* body, json& note) {
    auto& t = dev.t;
    std::string sig(reinterpret_cast<const char*>(body + 1), 4);
    note["diag"] = "enter";
    note["module"] = body[0];
    note["signature"] = sig;
    if (t.transfer)
        return check(SEQUENCE_ERROR, dev, "already in transfer mode");
    if (sig != str(*dev.cfg, "signature", ENCLOSURE_TRANSFER_SIGNATURE))
        return check(INVALID_PARAM_FIELD, dev, "wrong signature");
    if (body[0] == 0x05 && !mediaBayPresent(dev))
        return check(INVALID_PARAM_FIELD, dev, "no media bay");
    // A module that runs no firmware has no loader to take a new one.
    if (body[0] == 0x02 && !backplaneRunsFirmware(dev))
        return check(INVALID_PARAM_FIELD, dev, "the backplane reports no firmware");
    t.transfer = true;
    t.module = body[0];
    t.firstBlock = -1;
    t.chunks = 0;
    t.shortChunkSeen = false;
    t.buffer.clear();
    t.unitAttention = UA_MODE_CHANGED;
    // Preparing the flash takes a while: chunks sent before it is done are refused.
    t.busyUntilMs = tarnsim::virtualMonotonicMs() + msSetting(dev, "transfer_ms", 5000);
    return good();
}

ScsiResult leaveTransferMode(Device& dev, const uint8_t* body, json& note) {
    auto& t = dev.t;
    const int64_t now = tarnsim::virtualMonotonicMs();
    note["diag"] = "leave";
    note["module"] = body[0];
    if (!t.transfer)
        return check(SEQUENCE_ERROR, dev, "not in transfer mode");
    if (body[0] != t.module + 1)
        return check(INVALID_PARAM_FIELD, dev, "leave code does not match the module");
    t.transfer = false;
    std::string version, why;
    bool ok = checkPayload(t.buffer.data(), t.buffer.size(), &version, &why);
    note["received"] = t.buffer.size();
    t.buffer.clear();
    if (!ok)
        return check(PARAM_VALUE_INVALID, dev, why.c_str());
    note["new_version"] = version;
    const char* field = t.module == 0x02 ? "backplane" : "alcove";
    // The old firmware answers until the new one has started (the backplane itself then
    // restarts and shows no firmware for a while); the flash itself is kept.
    t.activating = field;
    t.oldVersion = current(dev, field);
    t.oldUntilMs = now + msSetting(dev, "activate_ms", 5000);
    t.blankUntilMs = t.oldUntilMs + (t.module == 0x02 ? msSetting(dev, "restart_ms", 3000) : 0);
    t.busyUntilMs = t.oldUntilMs;
    setDeviceState(dev, field, version);
    t.unitAttention = UA_MICROCODE_CHANGED;
    return good();
}

ScsiResult backplaneChunk(Device& dev, const uint8_t* body, uint16_t len, uint32_t list, uint32_t xfer,
                          json& note) {
    auto& t = dev.t;
    uint16_t block = be16(body + 1);
    size_t n = len - 3;
    note["diag"] = "chunk";
    note["type"] = body[0];
    note["block"] = block;
    note["n"] = n;
    if (!t.transfer)
        return check(SEQUENCE_ERROR, dev, "chunk outside transfer mode");
    uint8_t wantType = t.module == 0x02 ? 0x01 : 0x04;
    if (body[0] != wantType)
        return check(INVALID_PARAM_FIELD, dev, "chunk type does not match the module");
    // The firmware's flash layout starts at a fixed block; the image names the same.
    if (t.firstBlock < 0) {
        const int64_t start = int64_t(tarnsim::toU64(dev.cfg->value("start_block", json(0))));
        if (block != uint16_t(start))
            return check(INVALID_PARAM_FIELD, dev, "first block is not the start block");
        t.firstBlock = block;
    }
    if (block != uint16_t(t.firstBlock + int64_t(t.chunks)))
        return check(INVALID_PARAM_FIELD, dev, "block out of sequence");
    if (n == 0 || n > 64 || t.shortChunkSeen)
        return check(INVALID_PARAM_FIELD, dev, "chunk size");
    // The list length announces two bytes more than the chunk page that is sent.
    if (list != n + 9 || xfer != n + 7)
        return check(PARAM_LIST_LENGTH, dev, "backplane chunk framing");
    t.shortChunkSeen = n < 64;
    t.buffer.insert(t.buffer.end(), body + 3, body + 3 + n);
    ++t.chunks;
    return good();
}

ScsiResult backplanePage(Device& dev, const uint8_t* body, uint16_t len, uint32_t list, uint32_t xfer,
                         json& note) {
    if (len == 1 && body[0] == 0x02) {
        note["diag"] = "reset";
        resetDevice(dev);
        return good();
    }
    if (len == 5 && (body[0] == 0x02 || body[0] == 0x05))
        return enterTransferMode(dev, body, note);
    if (len == 1 && (body[0] == 0x03 || body[0] == 0x06))
        return leaveTransferMode(dev, body, note);
    if (len >= 3 && (body[0] == 0x01 || body[0] == 0x04))
        return backplaneChunk(dev, body, len, list, xfer, note);
    note["diag"] = "unknown";
    return check(INVALID_PARAM_FIELD, dev, "unknown page 4 request");
}

// The new versions run from the reset on; a reset while a module still programs its flash
// leaves the enclosure not ready until that is done.
ScsiResult enclosureReset(Device& dev, json& note) {
    auto& t = dev.t;
    note["diag"] = "reset";
    json emm = current(dev, "emm");
    if (!t.pendingEmm.empty() && emm.is_array()) {
        for (auto& [i, v] : t.pendingEmm)
            if (size_t(i) < emm.size())
                emm[i] = v;
        setDeviceState(dev, "emm", emm);
        note["activated"] = emm;
    }
    t.pendingEmm.clear();
    resetDevice(dev);
    t.notReadyUntilMs = std::max(t.notReadyUntilMs, t.programUntilMs);
    return good();
}

// Type 1 goes to the first module that runs firmware, 0x32 to the next one; -1 for none.
int chunkModule(const Device& dev, uint8_t type) {
    json emm = current(dev, "emm");
    std::vector<int> present;
    for (size_t i = 0; emm.is_array() && i < emm.size(); ++i) {
        std::string v = emm[i].is_string() ? emm[i].get<std::string>() : "";
        if (!v.empty() && v != "NONE" && v != "0.00")
            present.push_back(int(i));
    }
    size_t which = type == 0x01 ? 0 : 1;
    return which < present.size() ? present[which] : -1;
}

// A complete file: the 28-byte header's length and CRC, then the module's own firmware
// check. The module then programs its flash for a while and runs the version after a reset.
ScsiResult takeEnclosureFile(Device& dev, std::vector<uint8_t>& s, int target, json& note) {
    uint32_t L = be32(&s[16]);
    uint32_t crc = tarnsim::crc32Bzip2(&s[28], L);
    std::string version, why;
    if (crc != be32(&s[20]))
        why = "payload CRC does not match the header";
    else
        checkPayload(&s[28], L, &version, &why);
    s.clear();
    if (!why.empty())
        return check(PARAM_VALUE_INVALID, dev, why.c_str());
    dev.t.pendingEmm[target] = version;
    dev.t.programUntilMs = tarnsim::virtualMonotonicMs() + msSetting(dev, "program_ms", 2000);
    note["complete"] = true;
    note["new_version"] = version;
    return good();
}

ScsiResult enclosureChunk(Device& dev, const uint8_t* body, uint16_t len, uint32_t list, uint32_t xfer,
                          json& note) {
    uint32_t offset = be32(body + 1);
    size_t n = len - 5;
    note["diag"] = "chunk";
    note["type"] = body[0];
    note["offset"] = offset;
    note["n"] = n;
    int target = chunkModule(dev, body[0]);
    if (target < 0)
        return check(INVALID_PARAM_FIELD, dev, "no such module");
    note["emm"] = target;
    // 256-byte chunks but the last; the list length covers the page, the transfer is that
    // length in whole 32-bit words.
    if (n == 0 || n > 256)
        return check(INVALID_PARAM_FIELD, dev, "chunk size");
    if (list != n + 9 || xfer != (n + 9 + 3) / 4 * 4)
        return check(PARAM_LIST_LENGTH, dev, "enclosure chunk framing");
    auto& s = dev.t.streams[body[0]];
    if (offset == 0 && tarnsim::virtualMonotonicMs() < dev.t.programUntilMs && dev.t.pendingEmm.count(target))
        return check(IN_PROGRESS, dev, "the module is still programming its flash");
    if (offset == 0)
        s.clear();
    if (offset != s.size()) {
        s.clear();
        return check(INVALID_PARAM_FIELD, dev, "chunk offset out of sequence");
    }
    s.insert(s.end(), body + 5, body + 5 + n);
    const bool shortChunk = n < 256;
    const uint64_t whole = s.size() < 28 ? 0 : 28 + uint64_t(be32(&s[16]));
    if (whole && s.size() > whole) {
        s.clear();
        return check(PARAM_VALUE_INVALID, dev, "file longer than its header says");
    }
    if (shortChunk && s.size() != whole) {
        s.clear();
        return check(INVALID_PARAM_FIELD, dev, "short chunk before the end of the file");
    }
    if (whole && s.size() == whole)
        return takeEnclosureFile(dev, s, target, note);
    return good();
}

ScsiResult enclosurePage(Device& dev, const uint8_t* body, uint16_t len, uint32_t list, uint32_t xfer,
                         json& note) {
    if (len == 1 && body[0] == 0x02)
        return enclosureReset(dev, note);
    if (len >= 5 && (body[0] == 0x01 || body[0] == 0x32))
        return enclosureChunk(dev, body, len, list, xfer, note);
    note["diag"] = "unknown";
    return check(INVALID_PARAM_FIELD, dev, "unknown page 4 request");
}


// Drive microcode: the firmware descriptor, then "TSDR", the flags byte of the image it was
// packaged in, the number of drive IDs it is for and the IDs (8 bytes each, NUL or blank
// padded). A drive runs only microcode for its own ID, delivered the way its image says.
struct Microcode {
    std::string version;
    uint8_t flags = 0;
    std::vector<std::string> ids;
};

constexpr size_t FWH_HEADER = 64, FWH_ENTRY = 48, DRIVE_BLOCK = 22, DRIVE_ID = 8;
constexpr uint8_t FWH_ONLINE = 0x01, FWH_OTHER_METHODS = 0x06, FWH_STRIP = 0x08;

std::string keptId(const uint8_t* p, size_t n) {
    std::string id;
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0 && p[i] != ' ')
            id += char(p[i]);
    return id;
}

bool readMicrocode(const uint8_t* p, size_t size, Microcode& m, std::string& why) {
    if (!checkPayload(p, size, &m.version, &why))
        return false;
    if (size < DRIVE_BLOCK || std::memcmp(p + 16, "TSDR", 4) != 0) {
        why = "microcode names no drive";
        return false;
    }
    m.flags = p[20];
    size_t n = p[21];
    if (DRIVE_BLOCK + DRIVE_ID * n > size) {
        why = "drive list runs past the microcode";
        return false;
    }
    for (size_t i = 0; i < n; ++i)
        m.ids.push_back(keptId(p + DRIVE_BLOCK + DRIVE_ID * i, DRIVE_ID));
    return true;
}

// The ID the drive's firmware matches microcode against.
std::string firmwareId(const Device& dev) {
    return str(*dev.cfg, "firmware_id", str(*dev.cfg, "drive_id", "00000"));
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What WRITE BUFFER carried: bare microcode, or a whole .fwh file whose microcode follows the
// header and the device list. Empty why on success.
std::string acceptMicrocode(const Device& dev, const uint8_t* data, size_t length, Microcode& m, json& note) {
    bool bare = length >= 4 && std::memcmp(data, "TSFW", 4) == 0;
    note["delivery"] = bare ? "microcode" : "image";
    const uint8_t* code = data;
    size_t codeSize = length;
    std::vector<std::string> headerIds;
    if (!bare) {
        if (length <= FWH_HEADER)
            return "neither microcode nor a drive image";
        size_t start = FWH_HEADER + FWH_ENTRY * size_t(data[63]);
        if (start >= length)
            return "drive image without microcode";
        for (size_t i = 0; i < data[63]; ++i)
            headerIds.push_back(keptId(data + FWH_HEADER + FWH_ENTRY * i, DRIVE_ID));
        code = data + start;
        codeSize = length - start;
    }
    std::string why;
    if (!readMicrocode(code, codeSize, m, why))
        return why;
    note["microcode_flags"] = m.flags;
    if (!(m.flags & FWH_ONLINE))
        return "the image does not allow an online download";
    if (m.flags & FWH_OTHER_METHODS)
        return "the image is for another download method";
    if ((m.flags & FWH_STRIP) && !bare)
        return "the image's header and device list should have been stripped";
    if (!(m.flags & FWH_STRIP) && bare)
        return "the microcode must come with its image header";
    if (!bare && data[8] != m.flags)
        return "the image header does not belong to the microcode";
    std::string id = firmwareId(dev);
    if (!listed(m.ids, id) || (!bare && !listed(headerIds, id)))
        return "the image is not for drive ID " + id;
    return "";
}

// What the device takes of each operation code it knows: the CDB's length, the bits each byte
// may carry (all others are reserved; the last byte is the control byte, and this device
// supports neither NACA nor linked commands, so it is 0), the data direction the command
// moves data in, and the field that says how much.
enum class LengthField { None, Alloc8At4, Alloc16At3, List16At3, Length24At6 };

struct CdbRule {
    uint8_t op;
    const char* name;
    uint8_t length;
    uint8_t dir; // 0 none, 1 to the device, 2 from the device
    uint8_t allowed[10];
    LengthField field;
};

const CdbRule kCdbRules[] = {
    {0x00, "TEST UNIT READY", 6, 0, {0xFF, 0, 0, 0, 0, 0}, LengthField::None},
    {0x03, "REQUEST SENSE", 6, 2, {0xFF, 0x01, 0, 0, 0xFF, 0}, LengthField::Alloc8At4},
    {0x12, "INQUIRY", 6, 2, {0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0}, LengthField::Alloc16At3},
    {0x1C, "RECEIVE DIAGNOSTIC RESULTS", 6, 2, {0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0}, LengthField::Alloc16At3},
    // PF only: no self-test code, no self test, no offline bits.
    {0x1D, "SEND DIAGNOSTIC", 6, 1, {0xFF, 0x10, 0, 0xFF, 0xFF, 0}, LengthField::List16At3},
    {0x3B, "WRITE BUFFER", 10, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, LengthField::Length24At6},
};

const CdbRule* cdbRule(uint8_t op) {
    for (const CdbRule& rule : kCdbRules)
        if (rule.op == op)
            return &rule;
    return nullptr;
}

uint32_t lengthField(const CdbRule& rule, const uint8_t* cdb) {
    switch (rule.field) {
    case LengthField::Alloc8At4: return cdb[4];
    case LengthField::Alloc16At3:
    case LengthField::List16At3: return be16(cdb + 3);
    case LengthField::Length24At6: return be24(cdb + 6);
    default: return 0;
    }
}

ScsiResult refusedByLibrary(const json& note, const std::string& why) {
    ScsiResult r;
    r.libStatus = 0x8004;
    r.note = note;
    r.note["refused"] = why;
    return r;
}

// The checks every command passes before the device acts on it. True when it may go on;
// otherwise `r` holds the refusal: ILLEGAL REQUEST for a CDB the device refuses, a library
// status for a request whose data buffer does not fit the command.
bool cdbAccepted(Device& dev, const uint8_t* cdb, uint8_t cdbLen, uint8_t dir, uint32_t xfer, ScsiResult& r) {
    const CdbRule* rule = cdbRule(cdb[0]);
    if (!rule) {
        r = check(INVALID_OPCODE, dev, "operation not supported");
        return false;
    }
    if (cdbLen != rule->length) {
        r = check(INVALID_CDB_FIELD, dev, "CDB length does not fit the operation code");
        return false;
    }
    for (uint8_t i = 0; i < rule->length; ++i)
        if (cdb[i] & ~rule->allowed[i]) {
            const bool control = i + 1 == rule->length;
            r = check(INVALID_CDB_FIELD, dev,
                      control ? "control byte not 0" : ("reserved bits set in CDB byte " + std::to_string(i)).c_str());
            return false;
        }
    json note = json::object();
    if (dir != rule->dir || (rule->dir == 0 && xfer != 0)) {
        r = refusedByLibrary(note, std::string("data direction does not fit ") + rule->name);
        return false;
    }
    const uint32_t wanted = lengthField(*rule, cdb);
    // The update package reads a diagnostic page's 4-byte header with allocation length 6;
    // the transfer is cut to its buffer. Any other allocation must fit the buffer.
    const bool header = rule->op == 0x1C && xfer == 4 && wanted == 6;
    if ((rule->field == LengthField::Alloc8At4 || rule->field == LengthField::Alloc16At3) && wanted > xfer &&
        !header) {
        note["alloc"] = wanted;
        r = refusedByLibrary(note, "allocation length " + std::to_string(wanted) + ", data buffer " +
                                       std::to_string(xfer));
        return false;
    }
    return true;
}

ScsiResult testUnitReady(Device& dev, bool notReady, bool busy) {
    if (notReady)
        return check(BECOMING_READY, dev, "becoming ready");
    if (busy)
        return check(IN_PROGRESS, dev, "busy with transfer mode");
    if (tarnsim::virtualMonotonicMs() < dev.t.programUntilMs)
        return check(IN_PROGRESS, dev, "programming its flash");
    return good();
}

// Fixed format only: a pending unit attention, else what a fault left, else becoming ready.
// The sense of a command that failed went back with it (autosense) and is not kept.
ScsiResult requestSense(Device& dev, const uint8_t* cdb, uint8_t* data, uint32_t xfer, bool notReady) {
    if (cdb[1] & 0x01)
        return check(INVALID_CDB_FIELD, dev, "descriptor format not supported");
    Sense s = NO_SENSE;
    if (dev.t.unitAttention.any()) {
        s = dev.t.unitAttention;
        dev.t.unitAttention = NO_SENSE;
    } else if (dev.t.deferred.any()) {
        s = dev.t.deferred;
    } else if (notReady) {
        s = BECOMING_READY;
    }
    dev.t.deferred = NO_SENSE;
    std::vector<uint8_t> d(18);
    putSense(d.data(), s);
    ScsiResult r;
    r.dataIn = reply(data, xfer, cdb[4], d);
    r.note["reported"] = tarnsim::hex(d.data(), 18);
    return r;
}

ScsiResult inquiry(Device& dev, const uint8_t* cdb, uint8_t* data, uint32_t xfer) {
    ScsiResult r;
    bool evpd = cdb[1] & 0x01;
    uint32_t alloc = be16(cdb + 3);
    r.note["evpd"] = evpd;
    r.note["page"] = cdb[2];
    r.note["alloc"] = alloc;
    if (!evpd && cdb[2] != 0)
        return check(INVALID_CDB_FIELD, dev, "page without EVPD");
    std::vector<uint8_t> d;
    if (!evpd) {
        d = standardInquiry(dev);
    } else {
        std::vector<int> pages = vpdPages(dev);
        if (std::find(pages.begin(), pages.end(), cdb[2]) == pages.end() || (d = vpdPage(dev, cdb[2])).empty())
            return check(INVALID_CDB_FIELD, dev, "VPD page not supported");
    }
    r.dataIn = reply(data, xfer, alloc, d);
    return r;
}

ScsiResult receiveDiagnostic(Device& dev, const uint8_t* cdb, uint8_t* data, uint32_t xfer, bool notReady) {
    if (dev.kind != Kind::Backplane && dev.kind != Kind::Enclosure)
        return check(INVALID_OPCODE, dev, "not an enclosure");
    ScsiResult r;
    uint32_t alloc = be16(cdb + 3);
    r.note["page"] = cdb[2];
    r.note["alloc"] = alloc;
    if (!(cdb[1] & 0x01))
        return check(INVALID_CDB_FIELD, dev, "PCV not set");
    std::vector<uint8_t> d;
    if (cdb[2] == 0x00)
        d = {0x00, 0x00, 0x00, 0x02, 0x00, 0x04};
    else if (cdb[2] == 0x04)
        d = diagPage4(dev);
    else
        return check(INVALID_CDB_FIELD, dev, "diagnostic page not supported");
    if (notReady)
        return check(BECOMING_READY, dev, "becoming ready");
    r.dataIn = reply(data, xfer, alloc, d);
    return r;
}

void addNotes(ScsiResult& r, const json& note) {
    for (auto it = note.begin(); it != note.end(); ++it)
        if (!r.note.contains(it.key()))
            r.note[it.key()] = it.value();
}

// The device takes as many parameter bytes as the list length says, and the page inside
// them; a list longer than the data sent is refused, but for the backplane's chunk pages,
// which announce two bytes more than they carry (the backplane's own framing rule).
ScsiResult sendDiagnostic(Device& dev, const uint8_t* cdb, const uint8_t* data, uint32_t xfer, bool notReady,
                          bool busy) {
    if (dev.kind != Kind::Backplane && dev.kind != Kind::Enclosure)
        return check(INVALID_OPCODE, dev, "not an enclosure");
    json note = json::object();
    uint32_t list = be16(cdb + 3);
    note["list_length"] = list;
    if (!(cdb[1] & 0x10))
        return check(INVALID_CDB_FIELD, dev, "PF must be set");
    if (notReady)
        return check(BECOMING_READY, dev, "becoming ready");
    if (busy)
        return check(IN_PROGRESS, dev, "busy with transfer mode");
    if (list == 0)
        return good();
    if (list < 4 || xfer < 4)
        return check(PARAM_LIST_LENGTH, dev, "parameter list too short");
    const bool backplaneChunkPage = dev.kind == Kind::Backplane && xfer > 4 && (data[4] == 0x01 || data[4] == 0x04);
    if (list > xfer && !(backplaneChunkPage && list == xfer + 2))
        return check(PARAM_LIST_LENGTH, dev, "parameter list longer than the data sent");
    if (data[0] != 0x04 || data[1] != 0)
        return check(INVALID_PARAM_FIELD, dev, "page code");
    uint16_t len = be16(data + 2);
    if (size_t(len) + 4 > std::min<uint32_t>(list, xfer))
        return check(PARAM_LIST_LENGTH, dev, "page longer than the data sent");
    ScsiResult r = dev.kind == Kind::Backplane ? backplanePage(dev, data + 4, len, list, xfer, note)
                                               : enclosurePage(dev, data + 4, len, list, xfer, note);
    addNotes(r, note);
    return r;
}

ScsiResult takeMicrocode(Device& dev, const uint8_t* data, uint32_t length, json& note) {
    const json& dl = dev.cfg->value("download", json::object());
    if (dl.is_object() && dl.value("accept", std::string()) == "none")
        return check(PARAM_VALUE_INVALID, dev, "the drive refuses every download");
    Microcode m;
    std::string why = acceptMicrocode(dev, data, length, m, note);
    if (!why.empty())
        return check(PARAM_VALUE_INVALID, dev, why.c_str());
    setDeviceState(dev, "revision", m.version);
    note["new_version"] = m.version;
    dev.t.unitAttention = UA_MICROCODE_CHANGED;
    return good();
}

ScsiResult writeBuffer(Device& dev, const uint8_t* cdb, const uint8_t* data, uint32_t xfer) {
    if (dev.kind != Kind::Drive)
        return check(INVALID_OPCODE, dev, "not a drive");
    json note = json::object();
    uint32_t offset = be24(cdb + 3), length = be24(cdb + 6);
    note["mode"] = cdb[1] & 0x1F;
    note["buffer_id"] = cdb[2];
    note["offset"] = offset;
    note["length"] = length;
    ScsiResult r;
    // Byte 1 whole: mode 5 and no other bit. Mode 5 carries the whole microcode in one command.
    if (cdb[1] != 0x05 || cdb[2] != 0)
        r = check(INVALID_CDB_FIELD, dev, "only mode 5 alone, buffer 0");
    else if (offset != 0 || length == 0 || length != xfer)
        r = check(INVALID_CDB_FIELD, dev, "offset or length do not match the data");
    else
        r = takeMicrocode(dev, data, length, note);
    addNotes(r, note);
    return r;
}

} // namespace

void putSense(uint8_t* out, const Sense& s) {
    std::memset(out, 0, 18);
    out[0] = 0x70;
    out[2] = s.key;
    out[7] = 10;
    out[12] = s.asc;
    out[13] = s.ascq;
}

bool checkPayload(const uint8_t* p, size_t size, std::string* version, std::string* why) {
    if (size < 16 || std::memcmp(p, "TSFW", 4) != 0) {
        *why = "no firmware descriptor";
        return false;
    }
    uint32_t len = be32(p + 8);
    if (len != size) {
        *why = "firmware length " + std::to_string(len) + ", received " + std::to_string(size);
        return false;
    }
    uint32_t crc = tarnsim::crc32Bzip2(p + 16, size - 16);
    if (crc != be32(p + 12)) {
        *why = "firmware CRC mismatch";
        return false;
    }
    *version = std::string(reinterpret_cast<const char*>(p + 4), 4);
    return true;
}

json deviceState(const Device& dev) {
    json st = tarnsim::readState(STATE);
    if (st.contains("devices") && st["devices"].contains(dev.key))
        return st["devices"][dev.key];
    return json::object();
}

void setDeviceState(const Device& dev, const std::string& field, const json& value) {
    tarnsim::updateState(STATE, [&](json& st) {
        st["devices"][dev.key][field] = value;
        return true;
    });
}

ScsiResult scsiCommand(Device& dev, const uint8_t* cdb, uint8_t cdbLen, uint8_t dir, uint8_t* data, uint32_t xfer) {
    ScsiResult r;
    if (!cdbAccepted(dev, cdb, cdbLen, dir, xfer, r))
        return r;
    const uint8_t op = cdb[0];
    // Unit attention: reported once to the next command other than INQUIRY and REQUEST SENSE.
    if (dev.t.unitAttention.any() && op != 0x12 && op != 0x03) {
        Sense ua = dev.t.unitAttention;
        dev.t.unitAttention = NO_SENSE;
        return check(ua, dev, "unit attention");
    }
    const int64_t now = tarnsim::virtualMonotonicMs();
    const bool notReady = now < dev.t.notReadyUntilMs;
    const bool busy = now < dev.t.busyUntilMs;
    switch (op) {
    case 0x00: return testUnitReady(dev, notReady, busy);
    case 0x03: return requestSense(dev, cdb, data, xfer, notReady);
    case 0x12: return inquiry(dev, cdb, data, xfer);
    case 0x1C: return receiveDiagnostic(dev, cdb, data, xfer, notReady);
    case 0x1D: return sendDiagnostic(dev, cdb, data, xfer, notReady, busy);
    default: return writeBuffer(dev, cdb, data, xfer);
    }
}

uint32_t ataCommand(Device& dev, const uint8_t* fis, uint8_t* resp, uint8_t* data, uint32_t room, json& note) {
    std::memset(resp, 0, 20);
    resp[0] = 0x34; // Register Device-to-Host
    uint8_t command = fis[2];
    uint8_t log = fis[4];
    uint32_t count = fis[12] | uint32_t(fis[13]) << 8;
    note["ata_command"] = command;
    note["log"] = log;
    note["count"] = count;
    // READ LOG EXT: LBA low the log address, LBA mid (and its extension) the page; log 0x99
    // has one page, and the features and LBA high registers are reserved.
    uint32_t pageNumber = fis[5] | uint32_t(fis[9]) << 8;
    note["page"] = pageNumber;
    bool reservedClear = fis[3] == 0 && fis[6] == 0 && fis[8] == 0 && fis[10] == 0 && fis[11] == 0;
    std::vector<uint8_t> page;
    if (command == 0x2F && log == 0x99 && pageNumber == 0 && count == 1 && reservedClear) {
        page = rawOverride(dev, "log_99");
        if (page.empty() && dev.cfg->contains("drive_id")) {
            page.assign(512, 0);
            putText(&page[4], 6, str(*dev.cfg, "drive_id"));
        }
    }
    if (page.empty()) {
        resp[2] = 0x51; // DRDY, ERR
        resp[3] = 0x04; // ABRT
        note["refused"] = "command or log not supported";
        return 0;
    }
    page.resize(512, 0);
    uint32_t n = uint32_t(std::min<size_t>(room, page.size()));
    std::memcpy(data, page.data(), n);
    resp[2] = 0x50; // DRDY, DSC
    resp[12] = uint8_t(count);
    return n;
}

} // namespace slsim
