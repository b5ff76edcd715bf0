// The storage library talker against the simulated storage libraries, loaded from the
// current folder the way the program loads them.
#include "Common/TarnStoreLibTalker.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

class SimulatedLibraries : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A machine's own library would be loaded before ours and answer instead.
        if (access("/lib/libstorelib.so", F_OK) == 0 || access("/lib/libstorelibir.so", F_OK) == 0)
            GTEST_SKIP() << "a storage library is installed in /lib";
        root = scratch.path().string();
        ASSERT_EQ(std::system(("mkdir -p '" + root + "/world' '" + root + "/cwd'").c_str()), 0);
        ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
        ASSERT_EQ(chdir((root + "/cwd").c_str()), 0);
        setenv("TARN_SIM_WORLD", (root + "/world").c_str(), 1);
    }
    void TearDown() override
    {
        if (root.empty())
            return;
        unsetenv("TARN_SIM_WORLD");
        EXPECT_EQ(chdir(oldCwd), 0);
    }

    void world(const json& storage)
    {
        std::ofstream(root + "/world/storage.json") << storage.dump();
    }
    void installLibraries()
    {
        for (const char* lib : {"libstorelib.so", "libstorelibir.so"})
            ASSERT_EQ(symlink((std::string(TARN_BUILD_DIR) + "/sim/storelib/" + lib).c_str(), lib), 0);
    }
    // Library commands in the order the simulated libraries received them.
    std::vector<json> journal(const char* src = nullptr)
    {
        std::vector<json> out;
        std::ifstream in(root + "/world/journal.jsonl");
        for (std::string line; std::getline(in, line);) {
            json e = json::parse(line);
            const std::string s = e.value("src", "");
            if ((src == nullptr && s != "host") || (src != nullptr && s == src))
                out.push_back(e);
        }
        return out;
    }

    TempDir scratch;
    std::string root;
    char oldCwd[4096];
};

json twoControllers()
{
    json enclosure = {{"device_id", 8}, {"kind", "enclosure"}};
    return {{"storelib", {{"controllers", {{{"id", 5}, {"devices", {enclosure}}}}}}},
            {"storelibir", {{"controllers", {{{"id", 5}}}}}}};
}

TEST_F(SimulatedLibraries, MissingLibraryIsRetriedOnTheNextCommand)
{
    // A library loaded by an earlier test stays mapped (its C++ statics pin it), and the
    // loader then resolves the same path to it without looking at the folder.
    if (void* loaded = dlopen("./libstorelib.so", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        GTEST_SKIP() << "the simulated library is already loaded in this process";
    }
    world(twoControllers());
    TarnStoreLibTalker talker;
    SL_CTRL_LIST_T list;
    EXPECT_EQ(talker.doProcessLibCommand(0, 0, 0, 0, &list, sizeof list, 255), SL_ERR_LIBRARY_NOT_LOADED);
    EXPECT_EQ(talker.doProcessLibCommand(0, 0, SL_IR_CTRL_BIT, 0, &list, sizeof list, 255),
              SL_ERR_LIBRARY_NOT_LOADED);
    installLibraries();
    EXPECT_EQ(talker.doProcessLibCommand(0, 0, 0, 0, &list, sizeof list, 255), SL_SUCCESS);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.ctrlId[0], 5u);
    // The talker's own initialisation, then the caller's.
    EXPECT_EQ(journal("storelib").size(), 2u);
}


TEST_F(SimulatedLibraries, RoutingAndMaskingOfControllerIds)
{
    world(twoControllers());
    installLibraries();
    struct Case {
        U32 ctrlId;
        const char* lib;
        U32 seen; // what the library and the caller's record hold afterwards
    } const cases[] = {
        {0x0000005, "storelib", 0x0000005},
        {0x1000005, "storelibir", 0x1000005}, // only bits 28 to 31 are cleared
        {0x30000005, "storelibir", 0x00000005},
        {0x0F000005, "storelibir", 0x0F000005},
    };
    {
        TarnStoreLibTalker talker;
        for (const Case& c : cases) {
            MR_CTRL_INFO info;
            SL_LIB_CMD_PARAM_T lcp;
            std::memset(&lcp, 0, sizeof lcp);
            lcp.cmdType = SL_CMD_TYPE_CTRL;
            lcp.cmd = SL_GET_CTRL_INFO;
            lcp.ctrlId = c.ctrlId;
            lcp.pData = &info;
            lcp.dataSize = sizeof info;
            talker.ProcessLibCommand(&lcp);
            EXPECT_EQ(lcp.ctrlId, c.seen) << std::hex << c.ctrlId;
            std::vector<json> j = journal();
            ASSERT_FALSE(j.empty());
            EXPECT_EQ(j.back()["src"], c.lib) << std::hex << c.ctrlId;
            EXPECT_EQ(j.back()["ctrl"].get<U32>(), c.seen) << std::hex << c.ctrlId;
        }
    }
    // Each variant was initialised once, before its first command, and closed at the end.
    std::vector<std::string> ops;
    for (const json& e : journal())
        ops.push_back(e["src"].get<std::string>() + ":" + e["op"].get<std::string>());
    const std::vector<std::string> expected = {
        "storelib:init",   "storelib:ctrl_info", "storelibir:init",   "storelibir:ctrl_info",
        "storelibir:ctrl_info", "storelibir:ctrl_info", "storelib:exit", "storelibir:exit"};
    EXPECT_EQ(ops, expected);
}

TEST_F(SimulatedLibraries, FlashTypeOnlyOnTheFlashCommand)
{
    world(twoControllers());
    installLibraries();
    TarnStoreLibTalker talker;
    unsigned char image[4] = {1, 2, 3, 4};
    talker.doProcessLibCommand(SL_CMD_TYPE_CTRL, SL_FLASH_CTRL, 5, 0xFFFE, image, sizeof image, 255);
    talker.doProcessLibCommand(SL_CMD_TYPE_CTRL, SL_FLASH_CTRL, 5, 0xFFFE, image, sizeof image, 1);
    std::vector<json> j = journal("storelib");
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[1]["flash_type"], 0);
    EXPECT_EQ(j[1]["image_len"], 4);
    EXPECT_EQ(j[2]["flash_type"], 1);
}

TEST_F(SimulatedLibraries, DiagnosticPageIsReadWhole)
{
    struct Case {
        const char* what;
        unsigned announced;
        int rc;
        U16 length;
        size_t commands;
    } const cases[] = {
        {"100-byte page", 100, 0, 104, 2},
        {"largest page that fits", 0xFFFB, 0, 0xFFFF, 2},
        {"length + 4 beyond 16 bits", 0xFFFC, 3, 0, 1},
        {"largest announced length", 0xFFFF, 3, 0, 1},
    };
    installLibraries();
    for (const Case& c : cases) {
        // The page the enclosure returns: page code 4, the announced length, then the bytes.
        std::string page = "0400";
        char len[5];
        std::snprintf(len, sizeof len, "%04x", c.announced);
        page += len;
        page += std::string(std::min(c.announced, 100u) * 2, 'a');
        json w = twoControllers();
        w["storelib"]["controllers"][0]["devices"][0]["page4"] = page;
        world(w);
        std::remove((root + "/world/journal.jsonl").c_str());

        TarnStoreLibTalker talker;
        unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
        U16 length = 0x1234;
        EXPECT_EQ(talker.ReceiveDiagnosticResult(5, 8, 4, buffer, length), c.rc) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
        if (c.rc == 0) {
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(buffer[0], 4) << c.what;
            EXPECT_EQ(buffer[2] << 8 | buffer[3], static_cast<int>(c.announced)) << c.what;
            delete[] buffer;
        } else {
            EXPECT_EQ(buffer, nullptr) << c.what;
        }
        std::vector<json> scsi;
        for (const json& e : journal("storelib"))
            if (e["op"] == "scsi")
                scsi.push_back(e);
        ASSERT_EQ(scsi.size(), c.commands) << c.what;
        EXPECT_EQ(scsi[0]["cdb"], "1c0104000600") << c.what;
        EXPECT_EQ(scsi[0]["xfer"], 4) << c.what;
        if (c.commands == 2) {
            char cdb[13];
            std::snprintf(cdb, sizeof cdb, "1c0104%04x00", c.announced + 4);
            EXPECT_EQ(scsi[1]["cdb"], cdb) << c.what;
            EXPECT_EQ(scsi[1]["xfer"], c.announced + 4) << c.what;
        }
    }
}

// Kept last: the simulated library keeps a reference into the previous world's faults
// across a re-initialisation in one process, so no test may initialise it after this one.
TEST_F(SimulatedLibraries, PassThroughResults)
{
    json w = twoControllers();
    // The second TEST UNIT READY is refused by the library, the third gets a check condition.
    w["faults"] = {{{"match", {{"cmdType", 6}, {"opcode", 0}}}, {"skip", 1}, {"count", 1}, {"status", "0x8004"}},
                   {{"match", {{"cmdType", 6}, {"opcode", 0}}},
                    {"skip", 2},
                    {"count", 1},
                    {"scsi_status", 2},
                    {"sense", {{"key", 6}, {"asc", 0x29}, {"ascq", 0}}}}};
    world(w);
    installLibraries();
    TarnStoreLibTalker talker;
    unsigned char tur[6] = {0, 0, 0, 0, 0, 0};
    unsigned char sense[32];
    EXPECT_EQ(talker.SCSIPassThrough(5, 8, tur, 6, nullptr, 0, SL_DIR_NONE), 0u);
    EXPECT_EQ(talker.SCSIPassThrough(5, 8, tur, 6, nullptr, 0, SL_DIR_NONE), 3u);
    std::memset(sense, 0xEE, sizeof sense);
    EXPECT_EQ(talker.SCSIPassThrough(5, 8, tur, 6, nullptr, 0, sense, SL_DIR_NONE), 2u);
    EXPECT_EQ(sense[2] & 0x0F, 6);
    EXPECT_EQ(sense[12], 0x29);

    std::vector<json> j = journal("storelib");
    ASSERT_EQ(j.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(j[i]["op"], "scsi");
        EXPECT_EQ(j[i]["device"], 8);
        EXPECT_EQ(j[i]["cdb"], "000000000000");
        EXPECT_EQ(j[i]["dataSize"], 65); // head plus the library type's one-byte data area
    }
}


} // namespace
