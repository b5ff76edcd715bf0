// The copy list (StartCopyFile, AddFile, EndCopyFile) and the secure copy command against
// the simulated management controller.
#include "IPMIRequest.h"
#include "KalFixture.h"
#include "KalSimFixture.h"
#include "KarstPartInfo.h"
#include "Md5Wrapper.h"
#include "SecureKarst.h"

#include <cstring>
#include <sys/stat.h>

using CopyList = ScratchCwd;

// Drives the copy list and the secure copy against a scratch working folder and a simulated
// controller. One test walks a list through its life: AddFile is refused until StartCopyFile opens
// the list, accepted entries take order numbers in turn, and EndCopyFile returns the state to 0.
// The other opens a session, creates the drop box partition, writes update.xml into it and hands
// over that file's MD5, then reads the command journal to see how the hash travelled.
TEST_F(CopyList, OpenAddAndClose) {
    touch("kaldebuglog");
    touch("a.bin", "hello");
    ASSERT_EQ(mkdir(m_dir.file("folder").c_str(), 0755), 0);
    secureKarst k;
    EXPECT_FALSE(k.AddFile("a.bin", "krs022/C/a.bin", filecopy));
    EXPECT_EQ(k.getKALError(), KAL_ADDORDERERROR) << "no copy open";

    ASSERT_TRUE(k.StartCopyFile());
    EXPECT_FALSE(k.StartCopyFile());
    EXPECT_EQ(k.getKALError(), KAL_EWRONGORDER);
    EXPECT_NE(read("KAL_DBG.log").find("l_state != 0"), std::string::npos);

    // The source is checked before the destination: with both empty, the error is KAL_NOSRCFILE. A
    // folder given as the source of a filecopy counts as a missing file, because only a regular
    // file will do.
    struct {
        const char* source;
        const char* destination;
        exmlMode mode;
        unsigned char error;
    } refused[] = {
        {"", "krs022/C/a.bin", filecopy, KAL_NOSRCFILE},
        {"", "", filemove, KAL_NOSRCFILE},
        {"a.bin", "", fileappend, KAL_NODESTFILE},
        {"missing.bin", "krs022/C/m", filecopy, KAL_SRCFILEMISSING},
        {"folder", "krs022/C/folder", filecopy, KAL_SRCFILEMISSING},
    };
    for (auto& r : refused) {
        EXPECT_FALSE(k.AddFile(r.source, r.destination, r.mode)) << r.source << " " << r.destination;
        EXPECT_EQ(k.getKALError(), r.error) << r.source << " " << r.destination;
    }
    EXPECT_TRUE(k.m_copyEntries.empty());

    // Five calls succeed but four entries result: the repeated pair reports success without being
    // listed again, so the dirmake that follows sits at index 1 with order 2.
    ASSERT_TRUE(k.AddFile("a.bin", "krs022/C/a.bin", filecopy));
    ASSERT_TRUE(k.AddFile("a.bin", "krs022/C/a.bin", filecopy)) << "the same pair again";
    ASSERT_TRUE(k.AddFile("", "krs022/C", dirmake));
    ASSERT_TRUE(k.AddFile("krs001/x", "krs022/x", filemove));
    ASSERT_TRUE(k.AddFile("krs022/old", "", dirdelete));
    ASSERT_EQ(k.m_copyEntries.size(), 4u);
    const cfgEntry& copy = k.m_copyEntries[0];
    EXPECT_EQ(copy.order, 1u);
    EXPECT_EQ(copy.partition, 22);
    EXPECT_EQ(copy.size, 5u);
    EXPECT_TRUE(S_ISREG(copy.fileMode));
    EXPECT_EQ(copy.hash, "") << "the hash is taken from the bytes the copy reads";
    EXPECT_EQ(copy.listed.size, 5u);
    EXPECT_EQ(copy.algorithm, 1u);
    EXPECT_EQ(k.m_copyEntries[1].order, 2u) << "the repeated pair took no order number";
    EXPECT_EQ(k.m_copyEntries[1].hash, "");
    EXPECT_EQ(k.m_copyEntries[2].partition, 1) << "a move names the partition of its source";
    // The caller gives the folder to delete as the source and leaves the destination empty; the
    // entry carries that path as its destination.
    EXPECT_EQ(k.m_copyEntries[3].destination, "krs022/old") << "update.xml names the folder to delete";

    EXPECT_TRUE(k.EndCopyFile());
    EXPECT_EQ(k.m_copyState, 0u);
    EXPECT_FALSE(k.AddFile("", "krs022/D", dirmake));
    EXPECT_EQ(k.getKALError(), KAL_ADDORDERERROR);
    ASSERT_TRUE(k.StartCopyFile());
    EXPECT_TRUE(k.m_copyEntries.empty()) << "a new copy starts with an empty list";
}

using SecureCopy = KalSim;

// The header names the drop box; the hash follows in parts of 10, 10, 10 and 2 characters.
TEST_F(SecureCopy, HashTravelsInFourPartsAndTheStoreCarriesUpdateXmlOut) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    // The session handle goes in low byte first: a handle of 0x1234 would put 0x34 in data[3] and
    // 0x12 in data[4].
    IPMIReqBuf.data[3] = static_cast<unsigned char>(k.m_sessionHandle & 0xff);
    IPMIReqBuf.data[4] = static_cast<unsigned char>(k.m_sessionHandle >> 8);
    IPMIReqBuf.data[5] = 96;
    // Six characters without a terminator fill data[7] to data[12], so the key type follows
    // directly in data[13].
    std::memcpy(&IPMIReqBuf.data[7], "SECUPD", 6);
    IPMIReqBuf.data[13] = USB_KEY;
    ASSERT_EQ(k.IPMIRequest(CREATEDYNPART, &IPMIReqBuf, LEN_CREATEDYNPART.req, LEN_CREATEDYNPART.rsp), 0);
    karstPartInfo[dynPartSlot].slotBit = 1;

    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KARST_Update>\n"
                            "\t<File order=\"1\"><Hash></Hash><Destination>krs022/C</Destination>"
                            "<Mode>dirmake</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n</KARST_Update>\n\n";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // copy starts. Binary mode keeps its bytes equal to the string hashed below.
    std::ofstream(m_world + "/partitions/dynamic0-SECUPD/update.xml", std::ios::binary) << xml;
    md5wrapper md5;
    const std::string hash = md5.getHashFromString(xml);
    // Drops the commands of the session and partition setup, so the loop below sees those of the
    // copy alone.
    clearJournal();
    EXPECT_TRUE(k.SecureKarstCopy(k.m_sessionHandle, hash));
    std::vector<std::string> parts;
    for (const json& c : commands())
        if (c.value("command", "") == "SECKARSTUP_HASHDATA")
            parts.push_back(c.value("hash_part", ""));
        else
            EXPECT_EQ(c.value("command", ""), "UPDATEHASHHDR");
    EXPECT_EQ(parts, (std::vector<std::string>{hash.substr(0, 10), hash.substr(10, 10), hash.substr(20, 10),
                                               hash.substr(30)}));
    EXPECT_TRUE(std::filesystem::is_directory(m_world + "/partitions/KRS022/C"));
    EXPECT_NE(
        kalLog().find("Secure Karst CopyPart 4 Hash: " + std::string(1, hash[30]) + " " + hash[31] + " "),
        std::string::npos);

    // A hash that is not update.xml's: refused.
    EXPECT_FALSE(k.SecureKarstCopy(k.m_sessionHandle, std::string(32, '0')));
}
