// Images written by the image builder, taken by the simulated devices: the builder and the
// devices are written from the same format tables, so each must accept the other's good
// files and refuse the broken variants.
#include "sim/common/World.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

using tarnsim::json;

namespace {

using Entry = uint32_t (*)(void*);
constexpr size_t PTR = sizeof(void*);
// On 32-bit the data pointer follows the 4-byte size at offset 24 directly, at 28; on 64-bit it is
// aligned to 8 and so moves to 32, which makes the record 40 bytes instead of 32.
constexpr size_t CMD_SIZE = PTR == 4 ? 32 : 40, PDATA_AT = PTR == 4 ? 28 : 32;

// Fixture that gives each test its own simulated world in a fresh temporary directory and drives
// the libraries through their single command entry point. A test builds a file with image(),
// starts a run with open(), sends the file with call() or, for devices behind the controller, with
// scsi(), and then reads back the version now in force. Device state lives on disk and outlasts
// open(), so a test with independent cases has to wipe it itself.
class Images : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarn-imgtest.XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The versions here are the old ones that refused updates must leave in place: drive 1 at
        // S527, backplane 32 and both modules of enclosure 40 at 1.04, the packages at 6.1.1-0047
        // and 00.25.41.00.6.10. The PCI IDs and locations matter too: images are matched against
        // the IDs, and the second adapter shares bus 5 with IOC 1.
        json w = json::parse(R"({
          "storelib": {"controllers": [{"id": 0,
             "pci_ids": {"vendor": "0x1000", "device": "0x0060", "subvendor": "0x1BEE", "subdevice": "0x1F0A"},
             "package_version": "6.1.1-0047",
             "devices": [
               {"device_id": 1, "kind": "drive", "interface": "sas", "revision": "S527", "drive_id": "12345"},
               {"device_id": 32, "kind": "backplane", "backplane": "1.04", "alcove": null, "start_block": 16,
                "not_ready_ms": 0},
               {"device_id": 40, "kind": "enclosure", "emm": ["1.04", "1.04"], "not_ready_ms": 0}]}]},
          "storelibir": {"controllers": [{"id": 0, "package_version": "00.25.41.00.6.10",
             "pci_ids": {"vendor": "0x1000", "device": "0x0058", "subvendor": "0x1BEE", "subdevice": "0x1F09"},
             "pci_location": {"bus": 5, "device": 0, "function": 0}}]},
          "mpt": {"iocs": [{"number": 0, "pci": {"bus": 4, "device": 0, "function": 0}},
                           {"number": 1, "pci": {"bus": 5, "device": 0, "function": 0}}]}})");
        std::ofstream(dir_ + "/storage.json") << w.dump();
        setenv(tarnsim::WORLD_ENV, dir_.c_str(), 1);
    }
    void TearDown() override {
        for (auto* h : handles_)
            dlclose(h);
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str()));
    }
    // Runs the builder and returns the whole file it wrote. The same img.bin is reused for each
    // call, so the bytes are read into memory before the next build. `sets` goes into the shell
    // command unquoted on purpose, since it may hold several --set options that must split into
    // separate arguments.
    std::vector<uint8_t> image(const std::string& kind, const std::string& variant, const std::string& sets = "") {
        std::string out = dir_ + "/img.bin";
        std::string cmd = "/usr/bin/python3 '" TARN_SOURCE_DIR "/sim/mkimage/mkimage' " + kind + " '" + out +
                          "' --variant " + variant + " " + sets;
        EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
        std::ifstream in(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Starts a library run and returns its entry point. Handles stay open until TearDown, so a
    // second open() in one test finds the library still loaded; what begins a new run is then the
    // command pair 0/9 and 0/0, not the dlopen. The result of 0/9 is ignored, while 0/0 must
    // succeed.
    Entry open(bool ir) {
        void* h = dlopen((std::string(TARN_SIM_LIBDIR) + (ir ? "/libstorelibir.so" : "/libstorelib.so")).c_str(),
                         RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(h, nullptr);
        handles_.push_back(h);
        Entry fn = reinterpret_cast<Entry>(dlsym(h, ir ? "ProcessLibCommandIR" : "ProcessLibCommand"));
        std::vector<uint8_t> list(68);
        call(fn, 0, 9, 0, nullptr, 0);
        EXPECT_EQ(0u, call(fn, 0, 0, 0, list.data(), 68));
        return fn;
    }
    // Fills a zeroed command record by byte offset, in host byte order, and returns the library's
    // own status. The record carries just the address of `data`, so the buffer must stay alive for
    // the call and may be written to by it.
    uint32_t call(Entry fn, uint8_t type, uint8_t cmd, uint16_t dev, void* data, uint32_t size, uint8_t p0 = 0) {
        std::vector<uint8_t> rec(CMD_SIZE);
        rec[0] = type;
        rec[1] = cmd;
        std::memcpy(&rec[8], &dev, 2);
        rec[16] = p0;
        std::memcpy(&rec[24], &size, 4);
        std::memcpy(&rec[PDATA_AT], &data, PTR);
        return fn(rec.data());
    }
    // Wraps a SCSI command in a pass-through buffer: a 64-byte header, then the data, then one
    // spare byte that is not copied back. `dir` is 0 for no data, 1 for sending and 2 for
    // receiving. `data` is overwritten with what comes back and keeps its size. Two results are
    // kept apart: the library must return 0 even when the device refuses, and the device's SCSI
    // status (0 good, 2 check condition) is the return value.
    uint8_t scsi(Entry fn, uint16_t dev, std::vector<uint8_t> cdb, uint8_t dir, std::vector<uint8_t>& data) {
        std::vector<uint8_t> pt(64 + data.size() + 1);
        std::memcpy(&pt[0], &dev, 2);
        pt[2] = 1;
        pt[4] = dir;
        pt[8] = 30; // time-out
        pt[11] = uint8_t(cdb.size());
        std::memcpy(&pt[12], cdb.data(), cdb.size());
        uint32_t n = uint32_t(data.size());
        std::memcpy(&pt[60], &n, 4);
        std::copy(data.begin(), data.end(), pt.begin() + 64);
        EXPECT_EQ(0u, call(fn, 6, 0, dev, pt.data(), uint32_t(pt.size())));
        std::copy(pt.begin() + 64, pt.end() - 1, data.begin());
        return pt[10];
    }
    // REQUEST SENSE reports and clears pending conditions, which would otherwise fail the next
    // command and look like a refusal. Three rounds are sent whatever is pending, and their status
    // is not looked at.
    void clearAttention(Entry fn, uint16_t dev) {
        std::vector<uint8_t> s(18);
        for (int i = 0; i < 3; ++i)
            scsi(fn, dev, {0x03, 0, 0, 0, 18, 0}, 2, s);
    }
    // RECEIVE DIAGNOSTIC RESULTS for page 4, with the allocation length equal to the 64-byte
    // buffer.
    std::vector<uint8_t> page4(Entry fn, uint16_t dev) {
        std::vector<uint8_t> p(64);
        EXPECT_EQ(0, scsi(fn, dev, {0x1C, 1, 4, 0, 64, 0}, 2, p));
        return p;
    }
    std::string packageVersion(Entry fn) {
        std::vector<uint8_t> info(2048);
        EXPECT_EQ(0u, call(fn, 1, 0, 0, info.data(), 2048));
        std::string version(reinterpret_cast<char*>(&info[1600]));
        // The field may be padded with blanks. If it is empty or all blanks, find_last_not_of
        // gives npos, and npos + 1 wraps to 0, so the result is an empty string.
        return version.substr(0, version.find_last_not_of(' ') + 1);
    }
    // What the MPT driver records for a diagnostic reset of an IOC.
    void resetIoc(const std::string& number) {
        tarnsim::updateState("host", [&](json& st) {
            json& resets = st["mpt_resets"];
            // The first reset in a world finds no counter object yet; later ones must keep the
            // counts of the other IOCs.
            if (!resets.is_object())
                resets = json::object();
            resets[number] = tarnsim::toU64(resets.value(number, json(0))) + 1;
            return true;
        });
    }
    std::string dir_;
    std::vector<void*> handles_;
};

TEST_F(Images, EnclosureTakesGoodFilesAndRefusesBrokenOnes) {
    struct Case {
        const char* variant;
        bool taken;
    } cases[] = {{"good", true}, {"bad-crc", false}, {"bad-length", false}, {"bad-payload", false}};
    for (const auto& c : cases) {
        // The accepted file of the first case would otherwise leave the module at 1.07, and the
        // refused ones are expected to show 1.04.
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "/state'").c_str()));
        Entry fn = open(false);
        std::vector<uint8_t> file = image("enclosure", c.variant, "--set version=1.07 --set payload_size=600");
        uint8_t status = 0;
        for (size_t off = 0; off < file.size() && status == 0; off += 256) {
            size_t n = std::min<size_t>(256, file.size() - off);
            // The page length counts what follows its first four bytes: five bytes of subcommand
            // and offset plus the chunk. For a full chunk of 256 that is 261, sent as 0x01 0x05,
            // while the CDB gives the whole page, 265.
            std::vector<uint8_t> page = {0x04, 0, uint8_t((n + 5) >> 8), uint8_t(n + 5), 0x01, 0, 0,
                                         uint8_t(off >> 8), uint8_t(off)};
            page.insert(page.end(), file.begin() + long(off), file.begin() + long(off + n));
            // Rounds the transfer up to a multiple of four, so 265 bytes become 268; the lengths
            // in the page and the CDB still leave the padding out.
            page.resize((page.size() + 3) / 4 * 4);
            status = scsi(fn, 40, {0x1D, 0x10, 0, uint8_t((n + 9) >> 8), uint8_t(n + 9), 0}, 1, page);
        }
        std::vector<uint8_t> reset = {0x04, 0, 0, 1, 0x02, 0, 0, 0};
        ASSERT_EQ(0, scsi(fn, 40, {0x1D, 0x10, 0, 0, 5, 0}, 1, reset));
        // Has to come before the readiness check below, or a leftover attention could supply the
        // status 2 that is meant to show a module busy programming.
        clearAttention(fn, 40);
        // A module that took a file programs its flash first: not ready until it is done.
        std::vector<uint8_t> none;
        EXPECT_EQ(c.taken ? 2 : 0, scsi(fn, 40, {0, 0, 0, 0, 0, 0}, 0, none)) << c.variant;
        tarnsim::advanceClockNs(2000LL * 1000000);
        EXPECT_EQ(0, scsi(fn, 40, {0, 0, 0, 0, 0, 0}, 0, none)) << c.variant;
        std::vector<uint8_t> p = page4(fn, 40);
        std::string emm0(p.begin() + 16, p.begin() + 20);
        EXPECT_EQ(c.taken ? "1.07" : "1.04", emm0) << c.variant;
        // A bad CRC, a payload failing the module's check and a file shorter than its
        // header says are all refused at the last chunk.
        EXPECT_EQ(c.taken, status == 0) << c.variant;
    }
}

TEST_F(Images, BackplaneRunsThePayloadOfTheImage) {
    Entry fn = open(false);
    std::vector<uint8_t> file = image("enclosure", "good", "--set version=1.06 --set start_addr=16 --set payload_size=130");
    std::vector<uint8_t> enter = {0x04, 0, 0, 5, 0x02, 'B', 'P', 'F', 'L'};
    ASSERT_EQ(0, scsi(fn, 32, {0x1D, 0x10, 0, 0, 9, 0}, 1, enter));
    clearAttention(fn, 32);
    // The LL suffix is needed: 5000 * 1000000 is 5,000,000,000 and does not fit a 32-bit int.
    tarnsim::advanceClockNs(5000LL * 1000000);
    // Unlike the enclosure, the backplane gets no header: the 28 bytes are skipped and just their
    // big-endian start block is used. With start_addr=16 the chunks at file offsets 28, 92 and 156
    // go to blocks 16, 17 and 18.
    uint16_t block = uint16_t(file[26] << 8 | file[27]);
    for (size_t off = 28; off < file.size(); off += 64, ++block) {
        size_t n = std::min<size_t>(64, file.size() - off);
        std::vector<uint8_t> page = {0x04, 0, 0, uint8_t(n + 3), 0x01, uint8_t(block >> 8), uint8_t(block)};
        page.insert(page.end(), file.begin() + long(off), file.begin() + long(off + n));
        ASSERT_EQ(0, scsi(fn, 32, {0x1D, 0x10, 0, 0, uint8_t(n + 9), 0}, 1, page));
    }
    std::vector<uint8_t> leave = {0x04, 0, 0, 1, 0x03};
    ASSERT_EQ(0, scsi(fn, 32, {0x1D, 0x10, 0, 0, 5, 0}, 1, leave));
    clearAttention(fn, 32);
    tarnsim::advanceClockNs(8000LL * 1000000); // the new firmware has started
    std::vector<uint8_t> p = page4(fn, 32);
    // The version comes back as two binary bytes here, 1 and 0x06 for 1.06, not as text like the
    // enclosure's.
    EXPECT_EQ(1, p[5]);
    EXPECT_EQ(0x06, p[6]);
    EXPECT_EQ(0, p[7] | p[8] | p[9]) << "no media bay";
}

// A drive runs microcode only in the form its image prescribes (the microcode alone when the
// image strips its header, else the whole file), only for online download with method 1, and
// only when its own ID (12345) is listed.
TEST_F(Images, DriveTakesMicrocodeOnlyAsItsImageSays) {
    struct Case {
        const char* what;
        // Going by the labels below, bit 0 allows online download, bit 3 strips the header, and
        // bits 1 and 2 choose the method: 0 for method 1, 1 for method 2 (flags 3), 2 for method
        // 99 (flags 0x0D).
        const char* flags;
        const char* devices;
        bool whole; // send the whole file rather than what follows the device list
        bool taken;
    } cases[] = {
        {"strip header: the microcode alone", "9", "12345:A", false, true},
        {"no strip: the whole file", "1", "12345:A", true, true},
        {"strip header, but the whole file sent", "9", "12345:A", true, false},
        {"no strip, but the header left out", "1", "12345:A", false, false},
        {"download method 2", "3", "12345:A", true, false},
        {"download method 99", "0x0D", "12345:A", false, false},
        {"no online download", "8", "12345:A", false, false},
        {"another drive's image", "9", "99999:A", false, false},
        {"the drive's ID second in the list", "9", "99999:A,12345:B", false, true},
        {"whole file of another drive", "1", "99999:A", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "/state'").c_str()));
        Entry fn = open(false);
        std::vector<uint8_t> file = image("drive", "good",
                                          std::string("--set version=S600 --set flags=") + c.flags +
                                              " --set devices=" + c.devices);
        // Byte 63 holds the number of device entries, 48 bytes each, after a 64-byte header. The
        // microcode therefore starts at 112 with one drive listed and at 160 with two.
        size_t start = c.whole ? 0 : 64 + 48 * size_t(file[63]);
        std::vector<uint8_t> data(file.begin() + long(start), file.end());
        uint32_t n = uint32_t(data.size());
        // WRITE BUFFER in mode 5 sends everything in one transfer, its length as a 24-bit
        // big-endian number in bytes 6 to 8.
        uint8_t status = scsi(fn, 1, {0x3B, 5, 0, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0}, 1, data);
        EXPECT_EQ(c.taken ? 0 : 2, status) << c.what;
        clearAttention(fn, 1);
        std::vector<uint8_t> inq(56);
        ASSERT_EQ(0, scsi(fn, 1, {0x12, 0, 0, 0, 56, 0}, 2, inq));
        // Bytes 32 to 35 of the INQUIRY data are the product revision. Checking it as well as the
        // status catches a drive that refuses an image but runs it anyway, or accepts it and stays
        // at S527.
        EXPECT_EQ(c.taken ? "S600" : "S527", std::string(inq.begin() + 32, inq.begin() + 36)) << c.what;
    }
}

TEST_F(Images, ControllersTakeGoodImagesAndReportThemNextRun) {
    struct Case {
        bool ir;
        const char* kind;
        // The cases share one state, with no wipe in between, and the final version check relies
        // on that. The status tells the reasons apart: 0x8011 for a well-formed image that lists
        // another board (1f0b instead of 1f0a), 0x8010 for a malformed one.
        const char* variant;
        uint8_t type;
        uint32_t status;
        const char* sets;
    } cases[] = {
        {false, "raid", "good", 0, 0, "--set flashable=1000:0060:1bee:1f0a"},
        {false, "raid", "good", 0, 0x8011, "--set flashable=1000:0060:1bee:1f0b --set package=7.0"},
        {false, "raid", "no-header", 0, 0x8010, ""},
        {false, "raid", "no-package", 0, 0x8010, ""},
    };
    for (const auto& c : cases) {
        Entry fn = open(c.ir);
        std::vector<uint8_t> img = image(c.kind, c.variant, c.sets);
        EXPECT_EQ(c.status, call(fn, 1, 3, 0xFFFE, img.data(), uint32_t(img.size()), c.type)) << c.kind << " " << c.variant;
    }
    // A good image cut short on the way (its size cast down by the sender) is refused.
    {
        Entry fn = open(false);
        std::vector<uint8_t> img = image("raid", "good", "--set flashable=1000:0060:1bee:1f0a --set package=9.9");
        // The buffer is whole; just the size passed is one byte short.
        EXPECT_EQ(0x8010u, call(fn, 1, 3, 0xFFFE, img.data(), uint32_t(img.size() - 1), 0));
    }
    // The first case sets no package, so this is the builder's default. Seeing 7.0 or 9.9 here
    // would mean that a refused image was stored after all.
    EXPECT_EQ("6.2.0-0013", packageVersion(open(false)));
}

TEST_F(Images, AdapterTakesOnlyFirmwareForItsOwnBoard) {
    struct Case {
        const char* variant;
        const char* sets;
        uint32_t status;
    } cases[] = {
        {"good", "--set product=HBX7IRA", 0},
        {"good", "--set product=hbx7ira --set chain=3", 0}, // the board name in any case
        {"good", "--set product=HBX8IRA", 0x8011},          // another board's configuration
        {"good", "--set product=HBX7IR", 0x8011},
        {"no-nvdata", "", 0x8010},
        {"bad-nvdata-signature", "", 0x8010},
        {"looping-chain", "--set chain=3", 0x8010},
        {"bad-checksum", "--set chain=3", 0x8010},
        {"odd-size", "", 0x8010},
        {"no-signature", "", 0x8010},
    };
    for (const auto& c : cases) {
        Entry fn = open(true);
        std::vector<uint8_t> img = image("hba", c.variant, c.sets);
        EXPECT_EQ(c.status, call(fn, 1, 3, 0xFFFE, img.data(), uint32_t(img.size()), 0)) << c.variant << " " << c.sets;
    }
}

TEST_F(Images, AdapterRunsFirmwareAndBiosOnlyAfterAResetThroughTheDriver) {
    std::vector<uint8_t> fw = image("hba", "good", "--set version=00.25.47.00");
    std::vector<uint8_t> bios = image("bios", "good", "--set version=6.12.00.00");
    Entry fn = open(true);
    // The last argument picks the part to flash, 0 for firmware and 1 for BIOS. A BIOS is refused
    // with 0x8013 until firmware has been taken in the same run, so this call must stay ahead of
    // the next one.
    EXPECT_EQ(0x8013u, call(fn, 1, 3, 0xFFFE, bios.data(), uint32_t(bios.size()), 1)) << "BIOS before firmware";
    ASSERT_EQ(0u, call(fn, 1, 3, 0xFFFE, fw.data(), uint32_t(fw.size()), 0));
    ASSERT_EQ(0u, call(fn, 1, 3, 0xFFFE, bios.data(), uint32_t(bios.size()), 1));
    EXPECT_EQ("00.25.41.00.6.10", packageVersion(open(true))) << "no reset yet";
    // A reset of another IOC does not count; one of the adapter's (as the interposer records it) does.
    resetIoc("0");
    // IOC 0 sits on bus 4, the adapter on bus 5 with IOC 1, so the new images must still be
    // waiting.
    EXPECT_EQ("00.25.41.00.6.10", packageVersion(open(true)));
    resetIoc("1");
    // The package version is the firmware version, a dot and the BIOS version. `fn` is replaced
    // because the flashing below belongs to this new run.
    EXPECT_EQ("00.25.47.00.6.12.00.00", packageVersion(fn = open(true)));

    // A BIOS version that ends at a NUL instead of a blank reads as empty, as the update
    // package reads it; firmware again in the same run first.
    std::vector<uint8_t> nul = image("bios", "nul-ended", "--set version=6.13.00.00");
    ASSERT_EQ(0u, call(fn, 1, 3, 0xFFFE, fw.data(), uint32_t(fw.size()), 0));
    ASSERT_EQ(0u, call(fn, 1, 3, 0xFFFE, nul.data(), uint32_t(nul.size()), 1));
    resetIoc("1");
    // The dot at the end stays, with an empty BIOS version after it.
    EXPECT_EQ("00.25.47.00.", packageVersion(open(true)));
}

} // namespace
