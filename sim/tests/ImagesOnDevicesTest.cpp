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
constexpr size_t CMD_SIZE = PTR == 4 ? 32 : 40, PDATA_AT = PTR == 4 ? 28 : 32;

class Images : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarn-imgtest.XXXXXX";
        dir_ = mkdtemp(tmpl);
        json w = json::parse(R"({
          "storelib": {"controllers": [{"id": 0,
             "pci_ids": {"vendor": "0x1000", "device": "0x0060", "subvendor": "0x1BEE", "subdevice": "0x1F0A"},
             "package_version": "6.1.1-0047",
             "devices": [
               {"device_id": 1, "kind": "drive", "interface": "sas", "revision": "S527", "drive_id": "12345"},
               {"device_id": 32, "kind": "backplane", "backplane": "1.04", "alcove": null, "not_ready_ms": 0},
               {"device_id": 40, "kind": "enclosure", "emm": ["1.04", "1.04"], "not_ready_ms": 0}]}]},
          "storelibir": {"controllers": [{"id": 0, "package_version": "00.25.41.00.6.10"}]}})");
        std::ofstream(dir_ + "/storage.json") << w.dump();
        setenv(tarnsim::WORLD_ENV, dir_.c_str(), 1);
    }
    void TearDown() override {
        for (auto* h : handles_)
            dlclose(h);
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str()));
    }
    std::vector<uint8_t> image(const std::string& kind, const std::string& variant, const std::string& sets = "") {
        std::string out = dir_ + "/img.bin";
        std::string cmd = "/usr/bin/python3 '" TARN_SOURCE_DIR "/sim/mkimage/mkimage' " + kind + " '" + out +
                          "' --variant " + variant + " " + sets;
        EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
        std::ifstream in(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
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
    uint8_t scsi(Entry fn, uint16_t dev, std::vector<uint8_t> cdb, uint8_t dir, std::vector<uint8_t>& data) {
        std::vector<uint8_t> pt(64 + data.size() + 1);
        std::memcpy(&pt[0], &dev, 2);
        pt[2] = 1;
        pt[4] = dir;
        pt[11] = uint8_t(cdb.size());
        std::memcpy(&pt[12], cdb.data(), cdb.size());
        uint32_t n = uint32_t(data.size());
        std::memcpy(&pt[60], &n, 4);
        std::copy(data.begin(), data.end(), pt.begin() + 64);
        EXPECT_EQ(0u, call(fn, 6, 0, dev, pt.data(), uint32_t(pt.size())));
        std::copy(pt.begin() + 64, pt.end() - 1, data.begin());
        return pt[10];
    }
    void clearAttention(Entry fn, uint16_t dev) {
        std::vector<uint8_t> s(18);
        for (int i = 0; i < 3; ++i)
            scsi(fn, dev, {0x03, 0, 0, 0, 18, 0}, 2, s);
    }
    std::vector<uint8_t> page4(Entry fn, uint16_t dev) {
        std::vector<uint8_t> p(64);
        EXPECT_EQ(0, scsi(fn, dev, {0x1C, 1, 4, 0, 64, 0}, 2, p));
        return p;
    }
    std::string dir_;
    std::vector<void*> handles_;
};

TEST_F(Images, EnclosureTakesGoodFilesAndRefusesBrokenOnes) {
    struct Case {
        const char* variant;
        bool taken;
    } cases[] = {{"good", true}, {"bad-crc", false}, {"bad-length", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "/state'").c_str()));
        Entry fn = open(false);
        std::vector<uint8_t> file = image("enclosure", c.variant, "--set version=1.07 --set payload_size=600");
        uint8_t status = 0;
        for (size_t off = 0; off < file.size() && status == 0; off += 256) {
            size_t n = std::min<size_t>(256, file.size() - off);
            std::vector<uint8_t> page = {0x04, 0, uint8_t((n + 5) >> 8), uint8_t(n + 5), 0x01, 0, 0,
                                         uint8_t(off >> 8), uint8_t(off)};
            page.insert(page.end(), file.begin() + long(off), file.begin() + long(off + n));
            page.resize((page.size() + 3) / 4 * 4);
            status = scsi(fn, 40, {0x1D, 0x10, 0, uint8_t((n + 9) >> 8), uint8_t(n + 9), 0}, 1, page);
        }
        std::vector<uint8_t> reset = {0x04, 0, 0, 1, 0x02, 0, 0, 0};
        ASSERT_EQ(0, scsi(fn, 40, {0x1D, 0x10, 0, 0, 5, 0}, 1, reset));
        clearAttention(fn, 40);
        std::vector<uint8_t> p = page4(fn, 40);
        std::string emm0(p.begin() + 16, p.begin() + 20);
        EXPECT_EQ(c.taken ? "1.07" : "1.04", emm0) << c.variant;
        // A bad CRC is refused at the last chunk; a file shorter than its header says takes
        // every chunk but is never complete, so it never runs.
        bool chunksTaken = c.taken || std::string(c.variant) == "bad-length";
        EXPECT_EQ(chunksTaken, status == 0) << c.variant;
    }
}

TEST_F(Images, BackplaneRunsThePayloadOfTheImage) {
    Entry fn = open(false);
    std::vector<uint8_t> file = image("enclosure", "good", "--set version=1.06 --set start_addr=16 --set payload_size=130");
    std::vector<uint8_t> enter = {0x04, 0, 0, 5, 0x02, 'B', 'P', 'F', 'L'};
    ASSERT_EQ(0, scsi(fn, 32, {0x1D, 0x10, 0, 0, 9, 0}, 1, enter));
    clearAttention(fn, 32);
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
    std::vector<uint8_t> p = page4(fn, 32);
    EXPECT_EQ(1, p[5]);
    EXPECT_EQ(0x06, p[6]);
    EXPECT_EQ(0, p[7] | p[8] | p[9]) << "no media bay";
}

TEST_F(Images, DriveTakesTheMicrocodeWithOrWithoutTheHeader) {
    for (const char* flags : {"9", "1"}) {
        Entry fn = open(false);
        std::vector<uint8_t> file = image("drive", "good", std::string("--set version=S600 --set flags=") + flags);
        size_t start = flags[0] == '9' ? 64 + 48 * size_t(file[63]) : 0;
        std::vector<uint8_t> data(file.begin() + long(start), file.end());
        uint32_t n = uint32_t(data.size());
        ASSERT_EQ(0, scsi(fn, 1, {0x3B, 5, 0, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0}, 1, data))
            << "flags " << flags;
        clearAttention(fn, 1);
        std::vector<uint8_t> inq(56);
        ASSERT_EQ(0, scsi(fn, 1, {0x12, 0, 0, 0, 56, 0}, 2, inq));
        EXPECT_EQ("S600", std::string(inq.begin() + 32, inq.begin() + 36));
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "/state'").c_str()));
    }
}

TEST_F(Images, ControllersTakeGoodImagesAndReportThemNextRun) {
    struct Case {
        bool ir;
        const char* kind;
        const char* variant;
        uint8_t type;
        uint32_t status;
        const char* sets;
    } cases[] = {
        {false, "raid", "good", 0, 0, "--set flashable=1000:0060:1bee:1f0a"},
        {false, "raid", "good", 0, 0x8011, "--set flashable=1000:0060:1bee:1f0b --set package=7.0"},
        {false, "raid", "no-header", 0, 0x8010, ""},
        {false, "raid", "no-package", 0, 0x8010, ""},
        {true, "hba", "bad-checksum", 0, 0x8010, ""},
        {true, "hba", "odd-size", 0, 0x8010, ""},
        {true, "hba", "no-signature", 0, 0x8010, ""},
        {true, "bios", "no-marker", 1, 0x8010, ""},
        {true, "hba", "good", 0, 0, "--set version=00.25.47.00"},
        {true, "bios", "good", 1, 0, "--set version=6.12.00.00"},
    };
    for (const auto& c : cases) {
        Entry fn = open(c.ir);
        std::vector<uint8_t> img = image(c.kind, c.variant, c.sets);
        EXPECT_EQ(c.status, call(fn, 1, 3, 0, img.data(), uint32_t(img.size()), c.type)) << c.kind << " " << c.variant;
    }
    // A good image cut short on the way (its size cast down by the sender) is refused.
    {
        Entry fn = open(false);
        std::vector<uint8_t> img = image("raid", "good", "--set flashable=1000:0060:1bee:1f0a --set package=9.9");
        EXPECT_EQ(0x8010u, call(fn, 1, 3, 0, img.data(), uint32_t(img.size() - 1), 0));
    }
    for (bool ir : {false, true}) {
        Entry fn = open(ir);
        std::vector<uint8_t> info(2048);
        ASSERT_EQ(0u, call(fn, 1, 0, 0, info.data(), 2048));
        std::string version(reinterpret_cast<char*>(&info[1600]));
        EXPECT_EQ(ir ? "00.25.47.00.6.12.00.00" : "6.2.0-0013", version.substr(0, version.find_last_not_of(' ') + 1));
    }
}

} // namespace
