// The simulated storage libraries, driven as a program drives them: loaded with dlopen,
// called through their entry points with records built byte by byte from the documented
// offsets (no shared struct is used here, so a wrong offset on either side shows).
#include "sim/common/World.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

using tarnsim::json;

namespace {

using Entry = uint32_t (*)(void*);
constexpr size_t PTR = sizeof(void*);
// The data pointer follows the 32-bit length at offset 24. With 4-byte pointers it sits right
// behind it at 28 and the record is 32 bytes; with 8-byte pointers alignment moves it to 32 and
// the record grows to 40.
constexpr size_t CMD_SIZE = PTR == 4 ? 32 : 40, PDATA_AT = PTR == 4 ? 28 : 32;

// A zero-filled record with little-endian accessors. Single reads and writes go through at(), so
// an offset beyond the record throws instead of touching other memory; put() copies without such a
// check, so size the record for it first.
struct Bytes {
    std::vector<uint8_t> b;
    explicit Bytes(size_t n) : b(n, 0) {}
    void u8(size_t at, uint8_t v) { b.at(at) = v; }
    // Low byte first: 0x1028 at offset 4 stores 0x28 at 4 and 0x10 at 5. u32 builds on this with
    // the low half first.
    void u16(size_t at, uint16_t v) { u8(at, v & 0xFF), u8(at + 1, v >> 8); }
    void u32(size_t at, uint32_t v) { u16(at, v & 0xFFFF), u16(at + 2, v >> 16); }
    void put(size_t at, const std::vector<uint8_t>& v) { std::copy(v.begin(), v.end(), b.begin() + long(at)); }
    uint16_t r16(size_t at) const { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
    uint32_t r32(size_t at) const { return r16(at) | uint32_t(r16(at + 2)) << 16; }
    // Cuts the field at its first NUL; a field filled to its last byte has none, find gives npos
    // and all n bytes come back. Only the first byte is bounds-checked, so at + n must lie within
    // the record.
    std::string text(size_t at, size_t n) const {
        std::string s(reinterpret_cast<const char*>(&b.at(at)), n);
        return s.substr(0, s.find('\0'));
    }
};

// SCSI data and the firmware headers are big-endian, unlike the library's own records, hence these
// helpers beside the ones in Bytes.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void putBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.at(at + size_t(i)) = uint8_t(x >> (24 - 8 * i));
}

// Builds firmware that carries its own description: the mark TSFW, four version characters at 4,
// the total size at 8 and a CRC at 12 over everything from byte 16 on. The version needs at least
// four characters and size must be above 16. The filler i * 13 wraps at 256, so neighbouring bytes
// differ and a chunk put in the wrong place changes the CRC.
std::vector<uint8_t> payload(const std::string& version, size_t size) {
    std::vector<uint8_t> p(size);
    for (size_t i = 16; i < size; ++i)
        p[i] = uint8_t(i * 13);
    std::memcpy(p.data(), "TSFW", 4);
    std::memcpy(&p[4], version.data(), 4);
    putBe32(p, 8, uint32_t(size));
    putBe32(p, 12, tarnsim::crc32Bzip2(&p[16], size - 16));
    return p;
}

// Drive microcode for drive 8 (ID 12345), packaged in a strip-header image.
std::vector<uint8_t> driveMicrocode(const std::string& version, size_t size) {
    std::vector<uint8_t> p = payload(version, size);
    const uint8_t block[] = {'T', 'S', 'D', 'R', 0x09, 1, '1', '2', '3', '4', '5', 0, 0, 0};
    std::memcpy(&p[16], block, sizeof block);
    // The drive block was written over bytes 16 to 29, which the CRC covers, so the value
    // payload() stored no longer fits and has to be computed again.
    putBe32(p, 12, tarnsim::crc32Bzip2(&p[16], size - 16));
    return p;
}

// Puts a 28-byte header before the payload: version at 12, payload length at 16, payload CRC at
// 20. A nonzero crcXor spoils just the header's CRC and leaves the payload's own check intact. A
// payload of 300 bytes gives a file of 328.
std::vector<uint8_t> enclosureFile(const std::string& version, size_t payloadSize, uint32_t crcXor = 0) {
    std::vector<uint8_t> body = payload(version, payloadSize);
    std::vector<uint8_t> f(28);
    std::memcpy(&f[12], version.data(), 4);
    putBe32(f, 16, uint32_t(body.size()));
    putBe32(f, 20, tarnsim::crc32Bzip2(body.data(), body.size()) ^ crcXor);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The tests rely on these values: the backplane is the third entry of the devices array (index 2)
// and starts at block 16, the enclosure stays not ready for 5000 ms after a reset, and the IR
// controller has no logical drives. Change them together with the expectations.
const char* WORLD_JSON = R"({
  "storelib": {"controllers": [{
      "id": 0, "pci_ids": {"vendor": "0x1000", "device": "0x0060", "subvendor": "0x1028", "subdevice": "0x1F0A"},
      "pci_location": {"bus": 3, "device": 1, "function": 2},
      "product_name": "Vireo Sim 6i", "package_version": "6.1.0-0001",
      "components": [{"name": "BIOS", "version": "2.0"}, {"name": "APP", "version": "1.03.00"}],
      "driver_version": "00.00.03.13",
      "logical_drives": [{"target": 0, "state": 3}, {"target": 1, "state": 3, "reconstruct": true}],
      "devices": [
        {"device_id": 8, "kind": "drive", "interface": "sas", "vendor": "SIMVEND", "product": "SIMSAS300",
         "revision": "S527", "drive_id": "12345"},
        {"device_id": 9, "kind": "drive", "interface": "sata", "vendor": "ATA", "product": "SIMSATA500",
         "revision": "AA01", "drive_id": "ABCDEF"},
        {"device_id": 32, "kind": "backplane", "product": "SAS/SATA BP", "backplane": "1.04", "alcove": "1.04",
         "signature": "BPFL", "start_block": 16, "not_ready_ms": 0},
        {"device_id": 40, "kind": "enclosure", "product": "QX2000", "serial": "SVC1234", "emm": ["1.04", "1.04"],
         "tpi": "0x5000112233123456", "not_ready_ms": 5000}
      ]}]},
  "storelibir": {"controllers": [{
      "id": 0, "pci_ids": {"vendor": "0x1000", "device": "0x0058", "subvendor": "0x1028", "subdevice": "0x1F09"},
      "package_version": "00.25.47.00.6.12", "driver_version": "3.04.07",
      "devices": [{"device_id": 2, "kind": "drive", "interface": "sas", "product": "SIMSAS146", "revision": "T101"}]}]}
})";

// Gives each test a temporary directory holding its own storage.json, which the libraries find
// through an environment variable. Helpers build on one another: lib() loads and closes, ready()
// also initialises, call() sends one command record, and scsi() wraps a CDB in a pass-through
// record and sends it with call().
class Storelib : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    void SetUp() override {
        char tmpl[] = "/tmp/tarn-sltest.XXXXXX";
        world_ = mkdtemp(tmpl);
        writeWorld(json::parse(WORLD_JSON));
    }
    void TearDown() override {
        // dlopen counts its uses of a library, and lib() stores a handle for every load, so a test
        // that loads the same library twice closes it twice here.
        for (auto* h : handles_)
            dlclose(h);
        std::string cmd = "rm -rf '" + world_ + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    void writeWorld(const json& w) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before any library can read it. A test may call this again to replace the
        // world; it then calls ready() to start the library afresh on it.
        std::ofstream(world_ + "/storage.json") << w.dump(2);
        setenv(tarnsim::WORLD_ENV, world_.c_str(), 1);
    }
    Entry lib(bool ir) {
        std::string path = std::string(TARN_SIM_LIBDIR) + (ir ? "/libstorelibir.so" : "/libstorelib.so");
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror() in the message, and not
        // later inside a command. RTLD_LOCAL keeps the symbols of the two libraries apart while
        // both are loaded.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(h, nullptr) << dlerror();
        handles_.push_back(h);
        auto fn = reinterpret_cast<Entry>(dlsym(h, ir ? "ProcessLibCommandIR" : "ProcessLibCommand"));
        EXPECT_NE(fn, nullptr);
        // A library that stayed loaded from an earlier test starts closed again.
        call(fn, 0, 9, ir ? 0x1000000 : 0, nullptr);
        return fn;
    }
    // One library command; ref is the 8-byte device reference.
    uint32_t call(Entry fn, uint8_t type, uint8_t cmd, uint32_t ctrl, Bytes* data, uint16_t devId = 0,
                  uint8_t target = 0, uint8_t param0 = 0) {
        // Starts from zeros, so fields not set below, including the rest of the device reference
        // and the padding before an 8-byte pointer, are sent as 0.
        Bytes rec(CMD_SIZE);
        rec.u8(0, type);
        rec.u8(1, cmd);
        rec.u32(4, ctrl);
        rec.u16(8, devId);
        rec.u8(10, target);
        rec.u8(16, param0);
        // A command without data sends length 0 and a null pointer. Otherwise the length is the
        // whole buffer, which is how tests offer a record that is too short.
        rec.u32(24, data ? uint32_t(data->b.size()) : 0);
        void* p = data ? data->b.data() : nullptr;
        // The pointer goes in as raw native bytes because its width depends on the build. The
        // caller's buffer is passed itself, so the library's reply lands in data.
        std::memcpy(&rec.b[PDATA_AT], &p, PTR);
        return fn(rec.b.data());
    }
    // Loads, closes and then initialises the library with the controller list command; before that
    // command other ones are refused with 0x8003. Calling it again within a test restarts the
    // library, which is how a rewritten world takes effect.
    Entry ready(bool ir = false) {
        Entry fn = lib(ir);
        Bytes list(68);
        EXPECT_EQ(0u, call(fn, 0, 0, ir ? 0x1000000 : 0, &list));
        return fn;
    }
    // Two levels of result: lib is the library's status, status is the SCSI status from the
    // device. When lib is not 0 the command was refused by the library, and the tests do not look
    // at status or sense.
    struct Scsi {
        uint32_t lib;
        uint8_t status;
        std::vector<uint8_t> sense, data;
    };
    // SCSI pass-through record: 64-byte head, then the data area.
    Scsi scsi(Entry fn, uint16_t dev, std::vector<uint8_t> cdb, uint8_t dir, std::vector<uint8_t> data,
              uint32_t ctrl = 0) {
        // The record is one byte longer than head and data: 56 data bytes make 121. The extra byte
        // is cut off again below when the data is copied out.
        Bytes pt(64 + data.size() + 1);
        pt.u16(0, dev);
        pt.u8(2, 1);
        // Direction: 0 for no data, 1 for data to the device, 2 for data from it. The library
        // compares it with the operation code and refuses a mismatch with 0x8004.
        pt.u8(4, dir);
        pt.u16(8, 30);
        pt.u8(11, uint8_t(cdb.size()));
        pt.put(12, cdb);
        pt.u32(60, uint32_t(data.size()));
        pt.put(64, data);
        // The device is named twice, in the pass-through record and in the command's device
        // reference.
        uint32_t rc = call(fn, 6, 0, ctrl, &pt, dev);
        // The library writes its answer into the same record: SCSI status at 10, 18 sense bytes
        // from 28, data from 64. Every call replaces last_, so read lastSense() before sending
        // another command, a REQUEST SENSE included.
        last_ = {rc, pt.b[10], {pt.b.begin() + 28, pt.b.begin() + 46}, {pt.b.begin() + 64, pt.b.end() - 1}};
        return last_;
    }
    // The sense code the last command's autosense returned.
    uint32_t lastSense() const {
        const std::vector<uint8_t>& s = last_.sense;
        // Packs response code, sense key, ASC and ASCQ into one number. 0x70062A01 reads as
        // response code 0x70, key 6 (unit attention), ASC 0x2A, ASCQ 0x01.
        return uint32_t(s[0]) << 24 | s[2] << 16 | s[12] << 8 | s[13];
    }
    // Reads diagnostic page 4 with a 64-byte allocation (0x40 in the CDB). A backplane answers
    // with its version in binary at bytes 4 to 6 and the media bay's minor number at 9; the
    // enclosure gives two four-character versions at 16 and 20.
    std::vector<uint8_t> page4(Entry fn, uint16_t dev) {
        Scsi r = scsi(fn, dev, {0x1C, 0x01, 0x04, 0x00, 0x40, 0x00}, 2, std::vector<uint8_t>(64));
        EXPECT_EQ(0u, r.lib);
        EXPECT_EQ(0, r.status);
        return r.data;
    }
    // Asks the device with REQUEST SENSE, whereas lastSense() looks at what came back with the
    // previous command. Reading takes the pending sense away, so a second call reports the next
    // condition or none.
    uint32_t senseCode(Entry fn, uint16_t dev) {
        Scsi r = scsi(fn, dev, {0x03, 0, 0, 0, 18, 0}, 2, std::vector<uint8_t>(18));
        return uint32_t(r.data[0]) << 24 | r.data[2] << 16 | r.data[12] << 8 | r.data[13];
    }
    // Reads sense until the device reports none (0x70000000). It gives up after five reads without
    // failing the test, so a condition that persists shows in the next command instead.
    void clearAttention(Entry fn, uint16_t dev) {
        for (int i = 0; i < 5 && senseCode(fn, dev) != 0x70000000; ++i) {
        }
    }
    // Keeps the journal's order, so back() is the latest entry of that library. An entry without
    // src counts as an empty source and does not match.
    std::vector<json> journalOf(const std::string& src) {
        std::vector<json> out;
        for (auto& j : tarnsim::readJournal())
            if (j.value("src", "") == src)
                out.push_back(j);
        return out;
    }
    std::string world_;
    std::vector<void*> handles_;
    Scsi last_{};
};

TEST_F(Storelib, ListsAndDescribesControllersOfEachLibrary) {
    Entry sl = lib(false), ir = lib(true);
    Bytes list(68);
    ASSERT_EQ(0u, call(sl, 0, 0, 0, &list));
    EXPECT_EQ(1, list.r16(0));
    EXPECT_EQ(0u, list.r32(4));
    ASSERT_EQ(0u, call(ir, 0, 0, 0x1000000, &list));
    EXPECT_EQ(1, list.r16(0));

    Bytes info(2048);
    ASSERT_EQ(0u, call(sl, 1, 0, 0, &info));
    EXPECT_EQ(0x1000, info.r16(0));
    EXPECT_EQ(0x0060, info.r16(2));
    EXPECT_EQ(0x1028, info.r16(4));
    EXPECT_EQ(0x1F0A, info.r16(6));
    EXPECT_EQ(2u, info.r32(180));
    // The component table has its count at 180 and entries of 72 bytes from 184, each with the
    // name first and the version 8 bytes in. This is the second entry, APP.
    EXPECT_EQ("APP", info.text(184 + 72, 8));
    EXPECT_EQ("1.03.00", info.text(184 + 72 + 8, 32));
    EXPECT_EQ("Vireo Sim 6i", info.text(1344, 80));
    // rfind with position 0 returns 0 only if the text starts with the version, so whatever
    // follows it in the field does not matter.
    EXPECT_EQ(0, info.text(1600, 96).rfind("6.1.0-0001", 0));
    // The IR library takes its controllers with the library bit set.
    ASSERT_EQ(0u, call(ir, 1, 0, 0x1000000, &info));
    EXPECT_EQ(0x1F09, info.r16(6));

    Bytes pci(112), drv(112);
    ASSERT_EQ(0u, call(sl, 1, 11, 0, &pci));
    EXPECT_EQ(3u, pci.r32(0));
    EXPECT_EQ(1, pci.b[4]);
    EXPECT_EQ(2, pci.b[5]);
    ASSERT_EQ(0u, call(ir, 1, 19, 0x1000000, &drv));
    EXPECT_EQ("3.04.07", drv.text(60, 32));
}

TEST_F(Storelib, StatusesForMissingThings) {
    json w = json::parse(WORLD_JSON);
    // Only the first library loses its controllers; the IR library keeps its one, so that the test
    // can tell a missing controller from a missing logical drive or device.
    w["storelib"]["controllers"] = json::array();
    writeWorld(w);
    Entry sl = lib(false), ir = lib(true);
    Bytes list(68), info(2048), lds(1032), pd(512);
    EXPECT_EQ(0x8003u, call(sl, 1, 0, 0, &info)) << "commands before initialisation are refused";
    ASSERT_EQ(0u, call(sl, 0, 0, 0, &list));
    EXPECT_EQ(0, list.r16(0));
    // Having no controllers is no error for the list command, which reports 0 of them. Commands
    // that need one fail, each with its own status.
    EXPECT_EQ(0x801Au, call(sl, 0, 3, 0, &list));
    EXPECT_EQ(0x800Au, call(sl, 1, 0, 0, &info));
    ASSERT_EQ(0u, call(ir, 0, 0, 0x1000000, &list));
    EXPECT_EQ(0x800Eu, call(ir, 1, 13, 0x1000000, &lds));
    // The low bits of the control word are the controller number and 0x1000000 is the library bit,
    // so this asks the IR library for controller 5.
    EXPECT_EQ(0x800Au, call(ir, 1, 0, 0x1000005, &info));
    EXPECT_EQ(0x800Cu, call(ir, 2, 0, 0x1000000, &pd, 77));
    Bytes small(100);
    EXPECT_EQ(0x8004u, call(ir, 1, 0, 0x1000000, &small)) << "a record shorter than its type is refused";
    EXPECT_EQ(0u, call(ir, 0, 9, 0x1000000, nullptr));
}

TEST_F(Storelib, DevicesAndLogicalDrives) {
    Entry sl = ready();
    // An 8-byte head and room for 256 entries of 24 bytes: 8 + 256 * 24 = 6152.
    Bytes pds(6152);
    ASSERT_EQ(0u, call(sl, 1, 4, 0, &pds));
    ASSERT_EQ(4u, pds.r32(4));
    // Device ID and SCSI peripheral type of each entry: 0 is a disk, 0x0D an enclosure services
    // device, which here covers both the backplane and the enclosure.
    const std::pair<uint16_t, uint8_t> want[] = {{8, 0}, {9, 0}, {32, 0x0D}, {40, 0x0D}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(want[i].first, pds.r16(8 + 24 * i));
        EXPECT_EQ(want[i].second, pds.b[8 + 24 * i + 6]);
    }
    Bytes pd(512);
    ASSERT_EQ(0u, call(sl, 2, 0, 0, &pd, 9));
    // The device's INQUIRY data is embedded at offset 4, and the product name starts at byte 16 of
    // it.
    EXPECT_EQ("SIMSATA500", pd.text(4 + 16, 10));
    EXPECT_EQ(3, pd.b[189] >> 4);
    ASSERT_EQ(0u, call(sl, 2, 0, 0, &pd, 40));
    EXPECT_EQ(0, pd.text(4 + 16, 16).rfind("QX2000", 0));
    EXPECT_EQ(2, pd.b[189] >> 4);

    Bytes lds(1032), ld(384);
    ASSERT_EQ(0u, call(sl, 1, 13, 0, &lds));
    EXPECT_EQ(2u, lds.r32(0));
    // Entries of 16 bytes follow an 8-byte head, so 8 + 16 is the second logical drive: its target
    // number first, its state 4 bytes further on.
    EXPECT_EQ(1, lds.b[8 + 16]);
    EXPECT_EQ(3, lds.b[8 + 16 + 4]);
    ASSERT_EQ(0u, call(sl, 3, 0, 0, &ld, 0, 1));
    // Byte 302 reflects the world's reconstruct flag: target 1 has it set, target 0 does not.
    EXPECT_EQ(1, ld.b[302]);
    ASSERT_EQ(0u, call(sl, 3, 0, 0, &ld, 0, 0));
    EXPECT_EQ(0, ld.b[302]);
    EXPECT_EQ(0x800Du, call(sl, 3, 0, 0, &ld, 0, 7));
}

TEST_F(Storelib, InquiryPagesAndStrictRefusals) {
    Entry sl = ready();
    Scsi std = scsi(sl, 8, {0x12, 0, 0, 0, 0x38, 0}, 2, std::vector<uint8_t>(56));
    ASSERT_EQ(0u, std.lib);
    // INQUIRY text fields have fixed widths padded with spaces, not NULs, so the comparison
    // includes the padding.
    EXPECT_EQ("SIMSAS300       ", std::string(std.data.begin() + 16, std.data.begin() + 32));
    EXPECT_EQ("S527", std::string(std.data.begin() + 32, std.data.begin() + 36));

    Scsi pages = scsi(sl, 8, {0x12, 1, 0, 0, 0xFF, 0}, 2, std::vector<uint8_t>(256));
    // Byte 3 of the page list is the number of pages that follow the 4-byte head. The buffer is
    // larger than that, so the count decides where the list ends.
    std::vector<uint8_t> listed(pages.data.begin() + 4, pages.data.begin() + 4 + pages.data[3]);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x83, 0xDC}), listed);
    // Bytes 3 and 4 of the CDB are the allocation length: 0x011E is 286, exactly the buffer
    // offered.
    Scsi dc = scsi(sl, 8, {0x12, 1, 0xDC, 0x01, 0x1E, 0}, 2, std::vector<uint8_t>(286));
    EXPECT_EQ("12345   ", std::string(dc.data.begin() + 84, dc.data.begin() + 92));
    Scsi vpd83 = scsi(sl, 40, {0x12, 1, 0x83, 0, 0x30, 0}, 2, std::vector<uint8_t>(48));
    // The enclosure's 64-bit identifier from the world, 0x5000112233123456, lies big-endian in
    // bytes 20 to 27 and is compared in two halves.
    EXPECT_EQ(0x50001122u, be32(&vpd83.data[20]));
    EXPECT_EQ(0x33123456u, be32(&vpd83.data[24]));
    Scsi serial = scsi(sl, 40, {0x12, 0, 0, 0, 0x30, 0}, 2, std::vector<uint8_t>(48));
    EXPECT_EQ("SVC1234 ", std::string(serial.data.begin() + 36, serial.data.begin() + 44));

    // Each case goes wrong in one place. A nonzero lib means the library itself refuses and sense
    // is not compared; otherwise the device answers with the sense given as key, ASC and ASCQ, so
    // 0x052400 is key 5, ASC 0x24, ASCQ 0. The default buffer of 286 bytes is large enough for
    // every allocation length used without an explicit size.
    struct Case {
        const char* what;
        uint16_t dev;
        std::vector<uint8_t> cdb;
        uint8_t dir;
        uint32_t lib;
        uint32_t sense; // key, asc, ascq
        size_t buffer = 286;
    } cases[] = {
        {"unsupported VPD page", 9, {0x12, 1, 0xDC, 0x01, 0x1E, 0}, 2, 0, 0x052400},
        {"page code without EVPD", 8, {0x12, 0, 0x83, 0, 0x30, 0}, 2, 0, 0x052400},
        {"unknown operation code", 8, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 0, 0x052000},
        {"CDB length not fitting the opcode", 8, {0x12, 0, 0, 0, 0x38, 0, 0, 0, 0, 0}, 2, 0, 0x052400},
        {"diagnostic page of a drive", 8, {0x1C, 1, 4, 0, 0x40, 0}, 2, 0, 0x052000},
        {"data-in command sent as data-out", 8, {0x12, 0, 0, 0, 0x38, 0}, 1, 0x8004, 0},
        {"INQUIRY control byte", 8, {0x12, 0, 0, 0, 0x38, 0x01}, 2, 0, 0x052400},
        {"INQUIRY reserved bit (CmdDt)", 8, {0x12, 0x02, 0, 0, 0x38, 0}, 2, 0, 0x052400},
        {"INQUIRY allocation beyond the buffer", 8, {0x12, 0, 0, 0, 0x39, 0}, 2, 0x8004, 0, 56},
        {"REQUEST SENSE allocation beyond the buffer", 8, {0x03, 0, 0, 0, 19, 0}, 2, 0x8004, 0, 18},
        {"REQUEST SENSE reserved byte", 8, {0x03, 0, 1, 0, 18, 0}, 2, 0, 0x052400, 18},
        {"TEST UNIT READY with a data direction", 8, {0, 0, 0, 0, 0, 0}, 2, 0x8004, 0, 0},
        {"TEST UNIT READY with data", 8, {0, 0, 0, 0, 0, 0}, 0, 0x8004, 0, 4},
        {"RECEIVE DIAGNOSTIC allocation beyond the buffer", 40, {0x1C, 1, 4, 0, 0x40, 0}, 2, 0x8004, 0, 32},
        {"SEND DIAGNOSTIC LINK bit", 40, {0x1D, 0x10, 0, 0, 0, 0x01}, 1, 0, 0x052400, 0},
        {"SEND DIAGNOSTIC self-test code", 40, {0x1D, 0x30, 0, 0, 0, 0}, 1, 0, 0x052400, 0},
        {"SEND DIAGNOSTIC self test", 40, {0x1D, 0x14, 0, 0, 0, 0}, 1, 0, 0x052400, 0},
        {"SEND DIAGNOSTIC reserved byte", 40, {0x1D, 0x10, 1, 0, 0, 0}, 1, 0, 0x052400, 0},
        {"WRITE BUFFER control byte", 8, {0x3B, 5, 0, 0, 0, 0, 0, 0, 4, 0x04}, 1, 0, 0x052400, 4},
    };
    for (const auto& c : cases) {
        Scsi r = scsi(sl, c.dev, c.cdb, c.dir, std::vector<uint8_t>(c.buffer));
        EXPECT_EQ(c.lib, r.lib) << c.what;
        if (c.lib)
            continue;
        // Status 2 is CHECK CONDITION: the command reached the device, which refused it and
        // supplied sense.
        EXPECT_EQ(2, r.status) << c.what;
        EXPECT_EQ(0x70, r.sense[0]) << c.what;
        EXPECT_EQ(c.sense, uint32_t(r.sense[2]) << 16 | r.sense[12] << 8 | r.sense[13]) << c.what;
        // Autosense returned it: a REQUEST SENSE after it reports nothing.
        EXPECT_EQ(0x70000000u, senseCode(sl, c.dev)) << c.what;
    }
}

// Backplane download as the update package runs it: enter, chunks by block number,
// leave; the device checks the reassembled firmware and runs it.
struct BpCase {
    // Also becomes the test's name through bpCaseName, so it has to stay unique among the cases.
    const char* what;
    std::string signature;
    // Flipped into byte 100 of the firmware, not into its CRC: the data then no longer fits the
    // CRC that payload() computed.
    uint32_t crcXor;
    bool accepted;
};

// Joins the fixture's helpers with a parameter, so each BpCase runs as a test with its own world
// and freshly opened library.
class BackplaneDownload : public Storelib, public ::testing::WithParamInterface<BpCase> {};

TEST_P(BackplaneDownload, ReassemblesChecksAndReportsTheNewVersion) {
    const BpCase& c = GetParam();
    Entry sl = ready();
    EXPECT_EQ(0x01, page4(sl, 32)[5]);
    EXPECT_EQ(0x04, page4(sl, 32)[6]);
    // 130 bytes make three chunks of 64, 64 and 2 bytes, sent as blocks 16, 17 and 18, so both a
    // middle and a short last chunk are covered.
    std::vector<uint8_t> fw = payload("1.05", 130);
    if (c.crcXor)
        fw[100] ^= uint8_t(c.crcXor);
    // Page code 4, page length 5, then the module (0x02, the backplane) and four signature
    // characters: 9 bytes in all, matching the list length in the CDB.
    std::vector<uint8_t> enter = {0x04, 0, 0, 5, 0x02};
    enter.insert(enter.end(), c.signature.begin(), c.signature.end());
    Scsi r = scsi(sl, 32, {0x1D, 0x10, 0, 0, 9, 0}, 1, enter);
    // A wrong signature is refused on entering, so no transfer follows and the rest of the test
    // does not apply.
    if (c.signature != "BPFL") {
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(0x70052600u, lastSense());
        return;
    }
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0x70062A01u, senseCode(sl, 32)) << "entering transfer mode raises a unit attention";
    tarnsim::advanceClockNs(5000LL * 1000000); // the device prepares its flash
    // Has to equal start_block in the world; the device refuses a first chunk with any other
    // number.
    uint16_t block = 16;
    for (size_t off = 0; off < fw.size(); off += 64, ++block) {
        size_t n = std::min<size_t>(64, fw.size() - off);
        // The page length counts what follows the 4-byte head: the type byte, two block number
        // bytes and the data, n + 3. For 64 bytes that is 67, the transfer is 71 and the CDB
        // announces 73.
        std::vector<uint8_t> page = {0x04, 0, uint8_t((n + 3) >> 8), uint8_t(n + 3), 0x01, uint8_t(block >> 8),
                                     uint8_t(block)};
        page.insert(page.end(), fw.begin() + long(off), fw.begin() + long(off + n));
        // The list length in the CDB is two more than what is transferred.
        Scsi chunk = scsi(sl, 32, {0x1D, 0x10, 0, uint8_t((n + 9) >> 8), uint8_t(n + 9), 0}, 1, page);
        ASSERT_EQ(0, chunk.status) << "block " << block;
    }
    Scsi leave = scsi(sl, 32, {0x1D, 0x10, 0, 0, 5, 0}, 1, {0x04, 0, 0, 1, 0x03});
    // The chunks were all accepted, even those of the corrupted file. The firmware is checked as a
    // whole here, so this is where a bad file is refused.
    EXPECT_EQ(c.accepted ? 0 : 2, leave.status) << c.what;
    clearAttention(sl, 32);
    if (c.accepted) {
        EXPECT_EQ(0x04, page4(sl, 32)[6]) << "the old firmware answers while the new one starts";
        // Time in these tests is simulated and moves only as far as a test advances it. After 5
        // seconds the backplane is in its restart and reports version bytes of 0; 3 seconds more
        // bring up the new firmware.
        tarnsim::advanceClockNs(5000LL * 1000000);
        std::vector<uint8_t> restarting = page4(sl, 32);
        EXPECT_EQ(0, restarting[4] | restarting[5] | restarting[6]) << "the backplane restarts";
        EXPECT_EQ(0x04, restarting[9]) << "the media bay keeps answering";
        tarnsim::advanceClockNs(3000LL * 1000000);
    }
    std::vector<uint8_t> p = page4(sl, 32);
    EXPECT_EQ(c.accepted ? 0x05 : 0x04, p[6]) << c.what;
    EXPECT_EQ(0x04, p[9]) << "the media bay keeps its version";
}

// Test names from the cases' descriptions (good_file, ...): by default they would be the
// bytes of each case, pointers included, and differ from build to build.
std::string bpCaseName(const ::testing::TestParamInfo<BpCase>& info) {
    std::string name = info.param.what;
    // GoogleTest takes only letters, digits and underscores in parameter names, so "good file"
    // becomes good_file. The cast matters because isalnum is undefined for negative char values.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BackplaneDownload,
                         ::testing::Values(BpCase{"good file", "BPFL", 0, true},
                                           BpCase{"corrupted payload", "BPFL", 0x55, false},
                                           BpCase{"wrong signature", "XXXX", 0, false}),
                         bpCaseName);

TEST_F(Storelib, EnclosureDownloadRunsTheNewVersionAfterReset) {
    Entry sl = ready();
    // Sends a whole file in chunks of 256 bytes and returns the status of the last one sent. A
    // 328-byte file takes two: 256 bytes at offset 0 and 72 at offset 256.
    auto send = [&](const std::vector<uint8_t>& file, uint8_t type) {
        uint8_t last = 0;
        for (size_t off = 0; off < file.size(); off += 256) {
            size_t n = std::min<size_t>(256, file.size() - off);
            std::vector<uint8_t> page = {0x04, 0, uint8_t((n + 5) >> 8), uint8_t(n + 5), type};
            for (int i = 0; i < 4; ++i)
                page.push_back(uint8_t(off >> (24 - 8 * i)));
            page.insert(page.end(), file.begin() + long(off), file.begin() + long(off + n));
            // Rounds the transfer up to a multiple of 4 while the CDB keeps the unpadded length:
            // 256 data bytes make a page of 265, padded to 268, with 265 announced.
            page.resize((page.size() + 3) / 4 * 4, 0);
            last = scsi(sl, 40, {0x1D, 0x10, 0, uint8_t((n + 9) >> 8), uint8_t(n + 9), 0}, 1, page).status;
            // Stops at the first refusal, so that lastSense() still holds the reason when the
            // caller asks.
            if (last)
                break;
        }
        return last;
    };
    EXPECT_EQ(2, send(enclosureFile("1.05", 300, 0x10), 0x01)) << "a wrong CRC is refused";
    EXPECT_EQ(0x70052602u, lastSense());
    ASSERT_EQ(0, send(enclosureFile("1.05", 300), 0x01));
    // The same file is sent once more under a second type byte. After the reset both version
    // fields of page 4 are expected to read 1.05.
    ASSERT_EQ(0, send(enclosureFile("1.05", 300), 0x32));
    std::vector<uint8_t> before = page4(sl, 40);
    EXPECT_EQ("1.04", std::string(before.begin() + 16, before.begin() + 20))
        << "the new firmware runs only after the reset";
    // The reset page has page length 1, so its meaningful part is 5 bytes; three zero bytes pad
    // the transfer to 8.
    ASSERT_EQ(0, scsi(sl, 40, {0x1D, 0x10, 0, 0, 5, 0}, 1, {0x04, 0, 0, 1, 0x02, 0, 0, 0}).status);
    // The first command after the reset gets the unit attention, which that report uses up. The
    // next one therefore shows the state behind it, key 2 for not ready.
    Scsi tur = scsi(sl, 40, {0, 0, 0, 0, 0, 0}, 0, {});
    EXPECT_EQ(2, tur.status);
    EXPECT_EQ(0x06, tur.sense[2]) << "a reset raises a unit attention";
    tur = scsi(sl, 40, {0, 0, 0, 0, 0, 0}, 0, {});
    EXPECT_EQ(0x02, tur.sense[2]) << "not ready for a while after the reset";
    tarnsim::advanceClockNs(5000LL * 1000000);
    EXPECT_EQ(0, scsi(sl, 40, {0, 0, 0, 0, 0, 0}, 0, {}).status);
    std::vector<uint8_t> p = page4(sl, 40);
    EXPECT_EQ("1.05", std::string(p.begin() + 16, p.begin() + 20));
    EXPECT_EQ("1.05", std::string(p.begin() + 20, p.begin() + 24));
}

// What the backplane and the enclosure refuse of the download protocol: each case is one
// plausible mistake of a program, made on an otherwise good download.
TEST_F(Storelib, DownloadFramingWaitsAndPresenceAreChecked) {
    Entry sl = ready();
    // The list length is a separate argument, so a case can announce a length that does not fit
    // the page it sends.
    auto sendDiag = [&](uint16_t dev, std::vector<uint8_t> page, size_t list) {
        return scsi(sl, dev, {0x1D, 0x10, 0, uint8_t(list >> 8), uint8_t(list), 0}, 1, page).status;
    };
    auto enter = [&](uint8_t module) {
        return sendDiag(32, {0x04, 0, 0, 5, module, 'B', 'P', 'F', 'L'}, 9);
    };
    // A correct call has list = n + 9 and extra = 0: the page is n + 7 bytes and the CDB announces
    // two more. For n = 64 that is 71 sent and 73 announced. extra appends zeros to the transfer
    // without changing the page length.
    auto bpChunk = [&](uint16_t block, size_t n, size_t list, size_t extra = 0) {
        std::vector<uint8_t> page = {0x04, 0, 0, uint8_t(n + 3), 0x01, uint8_t(block >> 8), uint8_t(block)};
        std::vector<uint8_t> fw = payload("1.05", 64);
        page.insert(page.end(), fw.begin(), fw.begin() + long(n));
        page.resize(page.size() + extra);
        return sendDiag(32, page, list);
    };
    auto restart = [&]() { // a fresh device: leave transfer mode through a reset
        sendDiag(32, {0x04, 0, 0, 1, 0x02, 0, 0, 0}, 5);
        clearAttention(sl, 32);
    };

    EXPECT_EQ(0, enter(0x02));
    clearAttention(sl, 32);
    EXPECT_EQ(2, bpChunk(16, 64, 73)) << "a chunk before the flash is prepared";
    EXPECT_EQ(0x70020407u, lastSense());
    tarnsim::advanceClockNs(5000LL * 1000000);
    EXPECT_EQ(2, bpChunk(0, 64, 73)) << "a first block other than the start block";
    EXPECT_EQ(0x70052600u, lastSense());
    // Offers 71 for a transfer of 71. The device insists on the two extra bytes, so the length
    // that looks natural is refused with key 5, ASC 0x1A.
    EXPECT_EQ(2, bpChunk(16, 64, 71)) << "a list length equal to the transfer";
    EXPECT_EQ(0x70051A00u, lastSense());
    EXPECT_EQ(2, bpChunk(16, 64, 73, 2)) << "a transfer as long as the list length";
    // The good chunk is still accepted as the first one: the refusals before it neither ended
    // transfer mode nor moved the expected block on.
    EXPECT_EQ(0, bpChunk(16, 64, 73));
    restart();

    // A media bay at 0.00 is absent: it does not enter transfer mode.
    json w = json::parse(WORLD_JSON);
    // Index 2 is the backplane, device 32; its alcove entry is the media bay's version.
    w["storelib"]["controllers"][0]["devices"][2]["alcove"] = "0.00";
    writeWorld(w);
    sl = ready();
    EXPECT_EQ(2, enter(0x05));
    EXPECT_EQ(0x70052600u, lastSense());
    // Nor does a backplane that reports no firmware of its own.
    w["storelib"]["controllers"][0]["devices"][2]["backplane"] = "0.00";
    // Puts the media bay back, so the two refusals are tested apart and module 0x05 can be entered
    // afterwards.
    w["storelib"]["controllers"][0]["devices"][2]["alcove"] = "1.04";
    writeWorld(w);
    sl = ready();
    EXPECT_EQ(2, enter(0x02));
    EXPECT_EQ(0x70052600u, lastSense());
    EXPECT_EQ(0, enter(0x05)) << "the media bay still does";
    restart();
    tarnsim::advanceClockNs(5000LL * 1000000);
    // Parameter lists longer than the data sent: only a backplane chunk may announce two more.
    EXPECT_EQ(2, sendDiag(32, {0x04, 0, 0, 5, 0x05, 'B', 'P', 'F', 'L'}, 10));
    EXPECT_EQ(0x70051A00u, lastSense());
    EXPECT_EQ(2, sendDiag(32, {0x04, 0, 0, 1, 0x02, 0, 0, 0}, 9)) << "a reset announcing more than it sends";
    EXPECT_EQ(0x70051A00u, lastSense());

    // Enclosure chunks: 256 bytes but the last, list length n + 9, transfer padded to 4.
    std::vector<uint8_t> file = enclosureFile("1.05", 600);
    // Unlike a backplane chunk, the right list length here equals the unpadded page: n + 9, with
    // pad bringing the transfer to a multiple of 4. For n = 256 that is list 265 and pad 3.
    auto encChunk = [&](size_t off, size_t n, size_t list, size_t pad) {
        std::vector<uint8_t> page = {0x04, 0, uint8_t((n + 5) >> 8), uint8_t(n + 5), 0x01};
        for (int i = 0; i < 4; ++i)
            page.push_back(uint8_t(off >> (24 - 8 * i)));
        page.insert(page.end(), file.begin() + long(off), file.begin() + long(off + n));
        page.resize(page.size() + pad);
        return sendDiag(40, page, list);
    };
    EXPECT_EQ(2, encChunk(0, 256, 265, 0)) << "an unpadded transfer";
    EXPECT_EQ(0x70051A00u, lastSense());
    EXPECT_EQ(2, encChunk(0, 256, 268, 3)) << "the padded length as list length";
    // Length and padding are right for 128 bytes (137 announced, 140 sent), so only the chunk size
    // is left to object to, which the different sense code shows.
    EXPECT_EQ(2, encChunk(0, 128, 137, 3)) << "a short chunk in the middle of the file";
    EXPECT_EQ(0x70052600u, lastSense());
}

// The enclosure runs what the payload's own descriptor says, after the reset; a payload
// that fails the module's check is refused even when the header's CRC fits it.
TEST_F(Storelib, EnclosureChecksThePayloadAndRunsItsVersion) {
    Entry sl = ready();
    // The loop condition ends the transfer at the first refused chunk and leaves its sense for
    // lastSense().
    auto send = [&](std::vector<uint8_t> file) {
        uint8_t last = 0;
        for (size_t off = 0; off < file.size() && last == 0; off += 256) {
            size_t n = std::min<size_t>(256, file.size() - off);
            std::vector<uint8_t> page = {0x04, 0, uint8_t((n + 5) >> 8), uint8_t(n + 5), 0x01};
            for (int i = 0; i < 4; ++i)
                page.push_back(uint8_t(off >> (24 - 8 * i)));
            page.insert(page.end(), file.begin() + long(off), file.begin() + long(off + n));
            page.resize((page.size() + 3) / 4 * 4, 0);
            last = scsi(sl, 40, {0x1D, 0x10, 0, uint8_t((n + 9) >> 8), uint8_t(n + 9), 0}, 1, page).status;
        }
        return last;
    };
    // Header revision 1.05, descriptor 1.06: the device reports what it runs.
    std::vector<uint8_t> body = payload("1.06", 300);
    std::vector<uint8_t> file(28);
    std::memcpy(&file[12], "1.05", 4);
    putBe32(file, 16, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    std::vector<uint8_t> broken = file;
    // Byte 9 of the payload belongs to its big-endian size: 300 turns into 0x0001012C, or 65836.
    // The payload's own CRC starts at byte 16 and does not notice.
    broken[28 + 9] ^= 0x01; // the descriptor's length field
    // The header's CRC is computed over the spoiled payload, so it fits, and the refusal must come
    // from the check of the payload's descriptor.
    putBe32(broken, 20, tarnsim::crc32Bzip2(&broken[28], body.size()));
    EXPECT_EQ(2, send(broken));
    EXPECT_EQ(0x70052602u, lastSense());
    putBe32(file, 20, tarnsim::crc32Bzip2(&file[28], body.size()));
    ASSERT_EQ(0, send(file));
    ASSERT_EQ(0, scsi(sl, 40, {0x1D, 0x10, 0, 0, 5, 0}, 1, {0x04, 0, 0, 1, 0x02, 0, 0, 0}).status);
    tarnsim::advanceClockNs(5000LL * 1000000);
    clearAttention(sl, 40);
    std::vector<uint8_t> p = page4(sl, 40);
    EXPECT_EQ("1.06", std::string(p.begin() + 16, p.begin() + 20));
}

// The pass-through head as the library checks it before any device sees the command.
TEST_F(Storelib, PassThroughHeadIsCheckedBeforeTheDevice) {
    Entry sl = ready();
    auto inquiry = [](size_t at, uint8_t value) { // a good standard INQUIRY of drive 8, one byte changed
        Bytes pt(64 + 56 + 1);
        pt.u16(0, 8);
        pt.u8(2, 1);
        pt.u8(4, 2);
        pt.u16(8, 30);
        pt.u8(11, 6);
        pt.put(12, {0x12, 0, 0, 0, 0x38, 0});
        pt.u32(60, 56);
        pt.u8(at, value);
        return pt;
    };
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"time-out 0", 8, 0},
        {"a reserved byte", 5, 1},
        {"a byte behind the CDB", 12 + 6, 1},
    };
    for (const Case& c : cases) {
        Bytes pt = inquiry(c.at, c.value);
        EXPECT_EQ(0x8004u, call(sl, 6, 0, 0, &pt, 8)) << c.what;
    }
    // Byte 3 is 0 already, so this request is unchanged and good. It is refused with param0 set to
    // 1 and accepted without it, which pins the refusal on the command record.
    Bytes pt = inquiry(3, 0);
    EXPECT_EQ(0x8004u, call(sl, 6, 0, 0, &pt, 8, 0, 1)) << "a command parameter set";
    EXPECT_EQ(0u, call(sl, 6, 0, 0, &pt, 8));
}

TEST_F(Storelib, WriteBufferChecksFieldsAndRunsTheMicrocode) {
    Entry sl = ready();
    std::vector<uint8_t> fw = driveMicrocode("S528", 200);
    // Offset and length are 24-bit big-endian fields of the CDB, filled independently of the data,
    // so that a case can make them disagree with it.
    auto wb = [&](uint32_t offset, uint32_t len, uint8_t mode, const std::vector<uint8_t>& data, uint8_t control = 0) {
        return scsi(sl, 8,
                    {0x3B, mode, 0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), uint8_t(len >> 16),
                     uint8_t(len >> 8), uint8_t(len), control},
                    1, data);
    };
    EXPECT_EQ(2, wb(0, 199, 5, fw).status) << "length differs from the data";
    EXPECT_EQ(2, wb(4, 200, 5, fw).status) << "mode 5 takes the whole microcode at offset 0";
    EXPECT_EQ(2, wb(0, 200, 7, fw).status) << "other modes are not supported";
    EXPECT_EQ(2, wb(0, 200, 0x25, fw).status) << "byte 1 is mode 5 and nothing else";
    EXPECT_EQ(2, wb(0, 200, 0x85, fw).status) << "byte 1 is mode 5 and nothing else";
    EXPECT_EQ(2, wb(0, 200, 5, fw, 0x80).status) << "the control byte is 0";
    EXPECT_EQ(2, wb(0, 200, 5, payload("S528", 200)).status) << "microcode that names no drive";
    std::vector<uint8_t> bad = fw;
    // Byte 150 lies in the part the microcode's CRC covers, behind the drive block, so the drive
    // is still named and just the checksum fails.
    bad[150] ^= 1;
    EXPECT_EQ(2, wb(0, 200, 5, bad).status) << "a corrupted microcode is refused";
    ASSERT_EQ(0, wb(0, 200, 5, fw).status);
    clearAttention(sl, 8);
    Scsi inq = scsi(sl, 8, {0x12, 0, 0, 0, 0x38, 0}, 2, std::vector<uint8_t>(56));
    EXPECT_EQ("S528", std::string(inq.data.begin() + 32, inq.data.begin() + 36));
}

TEST_F(Storelib, ReadLogExtThroughSataPassThrough) {
    Entry sl = ready();
    // change(rec) may spoil one field of the request the update package sends.
    auto stp = [&](uint16_t dev, uint8_t log, uint32_t* rc, const std::function<void(Bytes&)>& change = nullptr) {
        // Holds the command FIS at 8, the returned FIS at 40 and the data from 60. In the request
        // 0x27 marks a host-to-device register FIS, 0x80 in the next byte says it carries a
        // command, and 0x2F is READ LOG EXT.
        Bytes rec(315);
        rec.u8(0, uint8_t(dev));
        rec.u8(1, 2);
        rec.u16(2, 30);
        rec.u32(4, 0x11);
        rec.u8(8, 0x27);
        rec.u8(9, 0x80);
        rec.u8(10, 0x2F);
        rec.u8(12, log);
        rec.u8(20, 1);
        rec.u32(32, 20);
        rec.u32(36, 16);
        // Runs after all fields are set, so a case overrides the good request. Without a function
        // the std::function is empty and tests false.
        if (change)
            change(rec);
        *rc = call(sl, 6, 2, 0, &rec, dev);
        return rec;
    };
    uint32_t rc;
    Bytes r = stp(9, 0x99, &rc);
    ASSERT_EQ(0u, rc);
    // Bytes 2 and 3 of the returned FIS are the ATA status and error registers: bit 0 of the
    // status signals an error, and 0x04 in the error register means the command was aborted.
    EXPECT_EQ(0, r.b[40 + 2] & 1);
    EXPECT_EQ(16u, r.r32(36));
    EXPECT_EQ("ABCDEF", r.text(60 + 4, 6));
    r = stp(9, 0x98, &rc);
    EXPECT_EQ(1, r.b[40 + 2] & 1) << "an unknown log address is aborted";
    EXPECT_EQ(0x04, r.b[40 + 3]);
    stp(8, 0x99, &rc);
    EXPECT_EQ(0x800Cu, rc) << "a SAS drive takes no SATA pass-through";

    struct Case {
        const char* what;
        // An offset written as 8 + n in the cases is byte n of the command FIS; those faults reach
        // the drive, which aborts them. The ones below 8 spoil the library's own fields and are
        // refused with 0x8004.
        std::function<void(Bytes&)> change;
        uint32_t lib; // else aborted by the drive
    } cases[] = {
        {"stpFlags other than PIO data-in", [](Bytes& r) { r.u32(4, 0x01); }, 0x8004},
        {"no time-out", [](Bytes& r) { r.u16(2, 0); }, 0x8004},
        {"direction to the drive", [](Bytes& r) { r.u8(1, 1); }, 0x8004},
        {"page 1 of the one-page log", [](Bytes& r) { r.u8(8 + 5, 1); }, 0},
        {"LBA high set", [](Bytes& r) { r.u8(8 + 6, 1); }, 0},
        {"page number in the LBA extension", [](Bytes& r) { r.u8(8 + 9, 1); }, 0},
        {"two pages", [](Bytes& r) { r.u8(8 + 12, 2); }, 0},
        {"features set", [](Bytes& r) { r.u8(8 + 3, 1); }, 0},
    };
    for (const auto& c : cases) {
        Bytes refused = stp(9, 0x99, &rc, c.change);
        EXPECT_EQ(c.lib, rc) << c.what;
        if (c.lib == 0) {
            EXPECT_EQ(0x51, refused.b[40 + 2]) << c.what;
            EXPECT_EQ(0x04, refused.b[40 + 3]) << c.what;
            // An aborted command must not hand out the log: the place of the drive ID still starts
            // with a zero byte.
            EXPECT_EQ("", refused.text(60 + 4, 6)) << c.what;
        }
    }
}

TEST_F(Storelib, FlashedControllerReportsItsNewVersionInTheNextRun) {
    std::vector<uint8_t> img(512, 0);
    std::memcpy(img.data(), "DOB2", 4);
    // Points to the text block, which is copied to 0x80 below; the two have to agree.
    img[40] = 0x80;
    // Entries are separated by a NUL. Adding it as a char keeps it inside the string, and size()
    // counts it, so the copy below takes both entries.
    const std::string env = std::string("PACKAGE=6.2.0-0013") + '\0' + "Flashable=1000:0060:1028:1f0a";
    std::memcpy(&img[0x80], env.data(), env.size());
    Entry sl = ready();
    Bytes file(img.size());
    file.b = img;
    std::vector<uint8_t> other = img;
    // 19 bytes for the first entry with its NUL, 10 for "Flashable=" and 15 for the three groups
    // before the last: this changes 1f0a to 9f0a, a subdevice the controller does not have.
    other[0x80 + 19 + 10 + 15] = '9';
    Bytes wrong(other.size());
    wrong.b = other;
    EXPECT_EQ(0x8011u, call(sl, 1, 3, 0, &wrong, 0xFFFE)) << "an image for other PCI IDs is refused";
    EXPECT_EQ(0x8004u, call(sl, 1, 3, 0, &file, 0)) << "a flash names the controller itself";
    EXPECT_EQ(0x8004u, call(sl, 1, 3, 0, &file, 0xFFFE, 1)) << "nothing in the reference but the device ID";
    Bytes garbage(300);
    EXPECT_EQ(0x8010u, call(sl, 1, 3, 0, &garbage, 0xFFFE));
    ASSERT_EQ(0u, call(sl, 1, 3, 0, &file, 0xFFFE));
    Bytes info(2048);
    ASSERT_EQ(0u, call(sl, 1, 0, 0, &info));
    EXPECT_EQ(0, info.text(1600, 96).rfind("6.1.0-0001", 0)) << "still the old firmware in this run";
    // Closing and initialising again stands for the next run of a program; the flashed version
    // shows up only then.
    ASSERT_EQ(0u, call(sl, 0, 9, 0, nullptr));
    Bytes list(68);
    ASSERT_EQ(0u, call(sl, 0, 0, 0, &list));
    ASSERT_EQ(0u, call(sl, 1, 0, 0, &info));
    EXPECT_EQ(0, info.text(1600, 96).rfind("6.2.0-0013", 0));
    auto flashes = journalOf("storelib");
    bool seen = false;
    // Each successful flash overwrites seen, so it describes the last one. The refused attempts
    // above carry another status and do not count.
    for (auto& j : flashes)
        if (j["op"] == "flash" && j["status"] == 0)
            seen = j["image_len"] == 512 && j["image_version"] == "6.2.0-0013";
    EXPECT_TRUE(seen);
}

TEST_F(Storelib, FaultsFireByCommandDeviceOpcodeAndCount) {
    json w = json::parse(WORLD_JSON);
    // Faults match on the fields they name and leave the others open. skip lets that many matching
    // commands pass first, count limits how often the fault fires, and a fault without count has
    // no such limit given here. The last one alters a reply instead of failing the command.
    w["faults"] = json::parse(R"([
        {"match": {"cmdType": 6, "cmd": 0, "device": 8, "opcode": "0x3B"}, "count": 2, "status": "0x8017"},
        {"match": {"cmdType": 6, "device": 32, "opcode": "0x1C"}, "skip": 1, "count": 1, "scsi_status": 2,
         "sense": {"key": 4, "asc": "0x44", "ascq": 0}},
        {"match": {"lib": "storelib", "cmdType": 1, "cmd": 11}, "status": "0x8005"},
        {"match": {"cmdType": 1, "cmd": 0}, "reply": "corrupt", "offset": 6, "xor": 255}])");
    writeWorld(w);
    Entry sl = ready();
    std::vector<uint8_t> fw = driveMicrocode("S528", 64);
    std::vector<uint8_t> cdb = {0x3B, 5, 0, 0, 0, 0, 0, 0, 64, 0};
    EXPECT_EQ(0x8017u, scsi(sl, 8, cdb, 1, fw).lib);
    EXPECT_EQ(0x8017u, scsi(sl, 8, cdb, 1, fw).lib);
    EXPECT_EQ(0u, scsi(sl, 8, cdb, 1, fw).lib) << "the fault fired its count";
    // The first read passes because of skip, and the XOR is 0 just when byte 0 is page code 4. The
    // second read goes through scsi() directly, as page4() expects success.
    EXPECT_EQ(0, page4(sl, 32)[0] ^ 4);
    Scsi second = scsi(sl, 32, {0x1C, 0x01, 0x04, 0x00, 0x40, 0x00}, 2, std::vector<uint8_t>(64));
    EXPECT_EQ(2, second.status);
    // The injected sense can still be fetched with a separate REQUEST SENSE, unlike the sense of
    // the device's own refusals in the inquiry test.
    EXPECT_EQ(0x70044400u, senseCode(sl, 32));
    Bytes pci(112), info(2048);
    EXPECT_EQ(0x8005u, call(sl, 1, 11, 0, &pci));
    ASSERT_EQ(0u, call(sl, 1, 0, 0, &info));
    // Offset 6 is the low byte of the little-endian subdevice ID, so 0x0A becomes 0xF5 and the ID
    // reads 0x1FF5.
    EXPECT_EQ(0x1F0A ^ 0xFF, info.r16(6));

    // The journal shows what was sent, decoded.
    int writes = 0;
    for (auto& j : journalOf("storelib"))
        if (j["op"] == "scsi" && j["cdb"] == "3b050000000000004000") {
            ++writes;
            EXPECT_EQ(tarnsim::crc32Zlib(fw.data(), fw.size()), j["data_crc32"].get<uint32_t>());
            EXPECT_EQ(1, j["dir"]);
        }
    // All three attempts are in the journal, including the two that the fault answered with
    // 0x8017.
    EXPECT_EQ(3, writes);
}

} // namespace

TEST(WorldNumbers, HexNeedsItsPrefixAndDecimalHasNoLeadingZero) {
    // With ok set, expect is the number wanted; otherwise the value has to raise BadNumber and
    // expect is unused. The fallback 99 differs from the other expected values, so falling back
    // cannot pass for parsing.
    struct Case {
        json value;
        bool ok;
        uint64_t expect;
    } const cases[] = {
        {"0x1F0A", true, 0x1F0A}, {"0X1f0a", true, 0x1F0A}, {"31", true, 31}, {"0", true, 0},
        {7, true, 7},            {json(), true, 99},       // absent or null: the fallback
        {"1F0A", false, 0},      {"010", false, 0},        {"", false, 0},    {"0x", false, 0},
        {"-1", false, 0},        {"12abc", false, 0},      {"0x1G", false, 0},
    };
    for (const auto& c : cases) {
        json obj = {{"subdevice", c.value}};
        if (c.ok) {
            EXPECT_EQ(c.expect, tarnsim::number(obj, "subdevice", 99)) << c.value;
            continue;
        }
        try {
            tarnsim::number(obj, "subdevice", 99);
            ADD_FAILURE() << c.value << " was taken as a number";
        } catch (const tarnsim::BadNumber& e) {
            // The message has to name the key in quotes, so that a mistake in a world file can be
            // found.
            EXPECT_NE(std::string(e.what()).find("\"subdevice\""), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(5u, tarnsim::number(json::object(), "missing", 5));
}

TEST_F(Storelib, MalformedWorldNumberStopsTheCommandNamingTheKey) {
    json w = json::parse(WORLD_JSON);
    w["storelibir"]["controllers"][0]["pci_ids"]["subdevice"] = "1F09";
    writeWorld(w);
    Entry ir = lib(true);
    Bytes list(68), info(2048);
    // Initialising succeeds although the world holds a bad number; the error appears with the
    // command that needs the PCI IDs, as status 0x80FF.
    ASSERT_EQ(0u, call(ir, 0, 0, 0x1000000, &list));
    EXPECT_EQ(0x80FFu, call(ir, 1, 0, 0x1000000, &info)) << "not silently 0";
    auto entries = journalOf("storelibir");
    ASSERT_FALSE(entries.empty());
    // The latest journal entry belongs to the failed command, and its world_error names the key.
    // An entry without that field yields an empty string and fails the check.
    EXPECT_NE(entries.back().value("world_error", "").find("\"subdevice\""), std::string::npos) << entries.back();
}
