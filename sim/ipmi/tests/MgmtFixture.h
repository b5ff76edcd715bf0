// A scratch world and host root for each test, with the driver library loaded the way the
// product loads it (dlopen, dlsym "JOLTIPMCommand") and a virtual clock the test controls.
#ifndef TARN_SIM_IPMI_TESTS_MGMTFIXTURE_H
#define TARN_SIM_IPMI_TESTS_MGMTFIXTURE_H

#include "MgmtWorld.h"
#include "platform/Ipmi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using mgmtsim::json;


// Pairs the record as it stands after the call with the function's return value. Byte 2 carries
// the sub-command on the way out and the status on the way back, so status() reads the sub-command
// again when no reply was written.
struct Rec {
    IPMICmdIoctlReq r;
    unsigned short rc = 0;
    uint8_t byte(int i) const { return r.data[i]; }
    uint8_t status() const { return r.data[2]; }
};

class MgmtTest : public ::testing::Test {
protected:
    std::string m_root;  // host root: dev/ and etc/udev/rules.d/
    std::string m_world; // world folder
    void* m_lib = nullptr;
    JOLTIPMCommandFn m_fn = nullptr;
    // begin() sets it; sendS() and createDrop() stamp it into their requests. A test changes it to
    // send a wrong handle.
    uint16_t m_handle = 0;

    static json defaultTopology() {
        return json::parse(R"({
          "karst": {"type": 0, "access_state": 0, "first_handle": 4660, "dynamic_capacity_units": 2048,
                    "static_partitions": [{"slot": 0, "label": "KRS022", "size_mib": 160},
                                          {"slot": 1, "label": "KRS001", "size_mib": 25},
                                          {"slot": 3, "label": "KRS023", "size_mib": 2}]},
          "udev": {"naming": "label"}
        })");
    }

    // The folders, both environment variables and the topology are in place before dlopen, so the
    // library finds them however early it looks. A failed ASSERT here skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        char tmpl[] = "/tmp/mgmtsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = std::string(tmpl) + "/root";
        m_world = std::string(tmpl) + "/world";
        fs::create_directories(m_root + "/dev");
        fs::create_directories(m_root + "/etc/udev/rules.d");
        fs::create_directories(m_world);
        setenv("TARN_SIM_WORLD", m_world.c_str(), 1);
        setenv("TARN_SIM_ROOT", m_root.c_str(), 1);
        writeTopology(defaultTopology());
        m_lib = dlopen(JOLT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
        m_fn = reinterpret_cast<JOLTIPMCommandFn>(dlsym(m_lib, "JOLTIPMCommand"));
        ASSERT_NE(m_fn, nullptr);
    }

    // m_lib is null when SetUp stopped before or at dlopen. The parent of the world folder is the
    // mkdtemp folder, so one removal takes the host root with it.
    void TearDown() override {
        if (m_lib)
            dlclose(m_lib);
        fs::remove_all(fs::path(m_world).parent_path());
    }

    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before the next request is sent.
    void writeTopology(const json& j) { std::ofstream(m_world + "/management.json") << j.dump(2); }
    // The package's udev rules, as the update package installs them.
    void installRules(const std::string& name = "09-local-secupd.rules") {
        fs::copy_file(std::string(TARN_PACKAGE_DIR) + "/" + name, m_root + "/etc/udev/rules.d/" + name,
                      fs::copy_options::overwrite_existing);
    }

    // A request as the host frames it: bytes 0-2, then parameters at their offsets.
    static IPMICmdIoctlReq frame(uint8_t b0, uint8_t b1, uint8_t b2, uint32_t reqLen, uint32_t rspLen,
                                 std::initializer_list<std::pair<int, int>> params = {}) {
        IPMICmdIoctlReq r;
        // Bytes that no parameter sets go out as zero, which the reserved bytes and the tail of a
        // hash part rely on.
        std::memset(&r, 0, sizeof r);
        r.reqType = 11;
        r.rsSA = 0x20;
        r.reqLength = reqLen;
        r.rspLength = rspLen;
        r.data[0] = b0;
        r.data[1] = b1;
        r.data[2] = b2;
        for (auto& [at, v] : params)
            r.data[at] = uint8_t(v);
        return r;
    }
    static IPMICmdIoctlReq oem(uint8_t sub, uint32_t reqLen, uint32_t rspLen,
                               std::initializer_list<std::pair<int, int>> params = {}) {
        return frame(0xC0, 0xA2, sub, reqLen, rspLen, params);
    }

    // The same record serves as request and reply. It is a copy, so the caller's request stays as
    // it was, and reply bytes that nobody writes still hold what was sent.
    Rec send(IPMICmdIoctlReq r) {
        Rec out;
        out.rc = m_fn(&r, &r);
        out.r = r;
        return out;
    }
    // Session-bound request with the test's handle in bytes 3-4.
    Rec sendS(uint8_t sub, uint32_t reqLen, uint32_t rspLen, std::initializer_list<std::pair<int, int>> params = {}) {
        IPMICmdIoctlReq r = oem(sub, reqLen, rspLen, params);
        // Low byte first: 4660 is 0x1234 and travels as 0x34, 0x12. Written after the parameters,
        // so it wins over anything they put in bytes 3-4.
        r.data[3] = uint8_t(m_handle & 0xFF);
        r.data[4] = uint8_t(m_handle >> 8);
        return send(r);
    }

    // The time-out goes low byte first too: 1200 is 0x04B0, sent as 0xB0, 0x04. EXPECT is used
    // because ASSERT cannot return from a function that has a value to return; m_handle is
    // therefore overwritten even after a refusal.
    uint16_t begin(uint16_t timeout = 1200) {
        Rec r = send(oem(0, 8, 9, {{4, timeout & 0xFF}, {5, timeout >> 8}}));
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.status(), 0);
        m_handle = uint16_t(r.byte(3) | r.byte(4) << 8);
        return m_handle;
    }
    Rec attach(int sbits, int dbits) { return sendS(5, 13, 7, {{6, sbits}, {10, dbits}}); }
    Rec detach(int sbits, int dbits) { return sendS(6, 13, 7, {{6, sbits}, {10, dbits}}); }
    Rec createDrop(unsigned units, const char* label = "SECUPD", int media = 0x40) {
        IPMICmdIoctlReq r = oem(7, 14, 9, {{5, int(units & 0xFF)}, {6, int(units >> 8)}, {13, media}});
        // Copies six characters to bytes 7-12 without a terminator, so a label must have at least
        // six.
        std::memcpy(r.data + 7, label, 6);
        r.data[3] = uint8_t(m_handle & 0xFF);
        r.data[4] = uint8_t(m_handle >> 8);
        return send(r);
    }
    // The poll has two statuses: byte 2 is the poll's own, and byte 5 is that of the watched
    // sub-command.
    uint8_t pollStatus(uint8_t watched) {
        Rec r = sendS(10, 8, 7, {{5, watched}});
        EXPECT_EQ(r.status(), 0);
        return r.byte(5);
    }

    json state() { return mgmtsim::readJson(mgmtsim::statePath(m_world), json::object()); }
    void resetState() { fs::remove(mgmtsim::statePath(m_world)); }
    // Moves the world's virtual clock on, as the program's sleeps would.
    static void advance(int seconds) { tarnsim::advanceClockNs(int64_t(seconds) * 1000000000LL); }
    std::vector<json> journal() {
        std::vector<json> lines;
        std::ifstream in(m_world + "/journal.jsonl");
        for (std::string l; std::getline(in, l);)
            lines.push_back(json::parse(l));
        return lines;
    }
    // With no journal yet this is a null value, on which value() throws, so callers send a request
    // first.
    json lastJournal() {
        auto j = journal();
        return j.empty() ? json() : j.back();
    }
    std::string dev(const std::string& label) { return m_root + "/dev/seckrsupd-" + label; }
    std::string part(const std::string& label) { return m_world + "/partitions/" + label; }
};

#endif
