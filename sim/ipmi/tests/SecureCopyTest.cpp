// The secure copy from the host's drop box into the partition folders: update.xml and its
// hash, each file's hash, and the entries carried out in order.
#include "Md5.h"
#include "MgmtFixture.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// File elements in the shapes hosts write them.
std::string fileCopy(int order, const std::string& hash, const std::string& src, const std::string& dst,
                     const char* mode = "filecopy") {
    return "\t<File order=\"" + std::to_string(order) + "\"><Hash>" + hash + "</Hash><Source>" + src +
           "</Source><Destination>" + dst + "</Destination><Mode>" + mode + "</Mode><Algorithm>MD5</Algorithm>\n</File>\n";
}
std::string fileMove(int order, const std::string& src, const std::string& dst, const char* mode = "filemove") {
    return "\t<File order=\"" + std::to_string(order) + "\"><Hash></Hash><SourceKARST>" + src +
           "</SourceKARST>\n<Destination>" + dst + "</Destination>\n<Mode>" + mode +
           "</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n";
}
std::string fileDest(int order, const std::string& dst, const char* mode) {
    return "\t<File order=\"" + std::to_string(order) + "\"><Hash></Hash><Destination>" + dst +
           "</Destination><Mode>" + mode + "</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n";
}
std::string document(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KARST_Update>\n" + files + "</KARST_Update>\n\n";
}

} // namespace

class SecureCopyTest : public MgmtTest {
protected:
    std::string m_drop;

    void SetUp() override {
        MgmtTest::SetUp();
        installRules();
        begin();
        ASSERT_EQ(createDrop(96).status(), 0);
        ASSERT_EQ(attach(0, 0x01).status(), 0);
        // The host writes through the device name, as it would through the mounted volume.
        m_drop = dev("SECUPD");
    }
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(fs::path(m_drop + "/" + name).parent_path());
        std::ofstream(m_drop + "/" + name, std::ios::binary) << bytes;
    }
    // Detaches the drop box and sends the header and the four hash parts; returns the
    // status byte of the last part.
    int secureCopy(const std::string& hash, bool detachFirst = true) {
        if (detachFirst) {
            EXPECT_EQ(detach(0, 0x01).status(), 0);
        }
        EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x01}}).status(), 0);
        int last = -1;
        for (size_t at = 0; at < 32; at += 10) {
            IPMICmdIoctlReq r = oem(9, 17, 7, {{3, m_handle & 0xFF}, {4, m_handle >> 8}, {5, 0x01}});
            std::string piece = at < hash.size() ? hash.substr(at, 10) : "";
            std::memcpy(r.data + 6, piece.data(), piece.size());
            last = send(r).status();
        }
        return last;
    }
    int run(const std::string& xml) {
        put("update.xml", xml);
        return secureCopy(mgmtsim::md5Hex(xml));
    }
    std::string reason() { return lastJournal().value("reason", ""); }
};

TEST_F(SecureCopyTest, FirstUpdateOfAComponentBuildsItsFolders) {
    put("1F2A/current/package.xml", "<SoftwareComponent/>");
    put("1F2A/current/FW1.rom", std::string(100, 'x'));
    std::string xml = document(fileDest(1, "krs022/1F2A", "dirmake") + fileDest(2, "krs022/1F2A/current", "dirmake") +
                               fileCopy(3, mgmtsim::md5Hex("<SoftwareComponent/>"), "1F2A/current/package.xml",
                                        "krs022/1F2A/current/package.xml") +
                               fileCopy(4, mgmtsim::md5Hex(std::string(100, 'x')), "1F2A/current/FW1.rom",
                                        "krs022/1F2A/current/FW1.rom"));
    EXPECT_EQ(run(xml), 0) << reason();
    EXPECT_EQ(slurp(part("KRS022") + "/1F2A/current/package.xml"), "<SoftwareComponent/>");
    EXPECT_EQ(slurp(part("KRS022") + "/1F2A/current/FW1.rom"), std::string(100, 'x'));
    json line = lastJournal();
    EXPECT_EQ(line["command"], "SECKARSTUP_HASHDATA");
    EXPECT_EQ(line["hash"], mgmtsim::md5Hex(xml));
    ASSERT_EQ(line["actions"].size(), 4u);
    EXPECT_EQ(line["actions"][2]["mode"], "filecopy");
}

TEST_F(SecureCopyTest, RotationMovesCurrentToPreviousBeforeTheNewFilesArrive) {
    fs::create_directories(part("KRS022") + "/1F2A/current");
    fs::create_directories(part("KRS022") + "/1F2A/previous");
    std::ofstream(part("KRS022") + "/1F2A/previous/old.rom") << "oldest";
    std::ofstream(part("KRS022") + "/1F2A/current/FW1.rom") << "older";
    put("1F2A/current/FW1.rom", "newest");
    std::string xml = document(fileDest(1, "krs022/1F2A/previous/old.rom", "filedelete") +
                               fileMove(2, "krs022/1F2A/current/FW1.rom", "krs022/1F2A/previous/FW1.rom") +
                               fileCopy(3, mgmtsim::md5Hex("newest"), "1F2A/current/FW1.rom",
                                        "KRS022/1F2A/current/FW1.rom"));
    EXPECT_EQ(run(xml), 0) << reason();
    EXPECT_FALSE(fs::exists(part("KRS022") + "/1F2A/previous/old.rom"));
    EXPECT_EQ(slurp(part("KRS022") + "/1F2A/previous/FW1.rom"), "older");
    EXPECT_EQ(slurp(part("KRS022") + "/1F2A/current/FW1.rom"), "newest");
}

TEST_F(SecureCopyTest, PiecesAreAppendedAcrossPasses) {
    fs::create_directories(part("KRS022") + "/C/current");
    put("FileChunk0", "first half ");
    EXPECT_EQ(run(document(fileCopy(0, mgmtsim::md5Hex("first half "), "FileChunk0", "krs022/C/current/big.bin"))), 0)
        << reason();
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    fs::remove(m_drop + "/FileChunk0");
    put("FileChunk1", "second half");
    EXPECT_EQ(run(document(fileCopy(0, mgmtsim::md5Hex("second half"), "FileChunk1", "krs022/C/current/big.bin",
                                    "fileappend"))),
              0)
        << reason();
    EXPECT_EQ(slurp(part("KRS022") + "/C/current/big.bin"), "first half second half");
}

TEST_F(SecureCopyTest, FolderEntriesMoveDeleteAndMake) {
    fs::create_directories(part("KRS022") + "/A/sub");
    std::ofstream(part("KRS022") + "/A/sub/f") << "f";
    fs::create_directories(part("KRS001") + "/gone/deep");
    std::string xml = document(fileMove(1, "krs022/A", "krs022/B", "dirmove") + fileDest(2, "krs001/gone", "dirdelete") +
                               fileDest(3, "krs001/new/deeper", "dirmake") + fileDest(4, "krs001/new", "dirmake"));
    EXPECT_EQ(run(xml), 0) << reason();
    EXPECT_EQ(slurp(part("KRS022") + "/B/sub/f"), "f");
    EXPECT_FALSE(fs::exists(part("KRS022") + "/A"));
    EXPECT_FALSE(fs::exists(part("KRS001") + "/gone"));
    EXPECT_TRUE(fs::is_directory(part("KRS001") + "/new/deeper"));
}

TEST_F(SecureCopyTest, RefusalsLeaveThePartitionsUntouched) {
    fs::create_directories(part("KRS022") + "/C");
    put("a.bin", "payload");
    const std::string good = fileCopy(1, mgmtsim::md5Hex("payload"), "a.bin", "krs022/C/a.bin");
    struct Row {
        const char* what;
        std::string xml;
        std::string hash; // empty: the MD5 of xml
        const char* reason;
    };
    const Row rows[] = {
        {"tampered update.xml", document(good), mgmtsim::md5Hex(document(good) + " "), "update.xml MD5"},
        {"tampered file", document(fileCopy(1, mgmtsim::md5Hex("payloaD"), "a.bin", "krs022/C/a.bin")), "",
         "hash of drop box file"},
        {"not well-formed", "<?xml version=\"1.0\"?>\n<KARST_Update>\n<File>", "", "not well-formed"},
        {"wrong root", "<?xml version=\"1.0\"?>\n<Update/>\n", "", "root element"},
        {"missing file", document(good + fileCopy(2, mgmtsim::md5Hex("x"), "nothere.bin", "krs022/C/x")), "",
         "missing"},
        {"unknown partition", document(fileCopy(1, mgmtsim::md5Hex("payload"), "a.bin", "krs099/C/a.bin")), "",
         "names no partition"},
        {"climbing out", document(fileCopy(1, mgmtsim::md5Hex("payload"), "a.bin", "krs022/../../x")), "", "\"..\""},
        {"source outside the drop box", document(fileCopy(1, mgmtsim::md5Hex("payload"), "../KRS022/x", "krs022/C/a")),
         "", "\"..\""},
        {"unsupported mode", document(fileDest(1, "krs022/C", "dircopy")), "", "not carried out"},
        {"SHA1 hash", document(good.substr(0, good.find("MD5")) + "SHA1</Algorithm>\n</File>\n"), "", "SHA1"},
        {"whole partition deleted", document(fileDest(1, "krs022", "dirdelete")), "", "whole partition"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(attach(0, 0x01).status(), 0);
        put("update.xml", row.xml);
        EXPECT_EQ(secureCopy(row.hash.empty() ? mgmtsim::md5Hex(row.xml) : row.hash), 1);
        EXPECT_NE(reason().find(row.reason), std::string::npos) << reason();
        EXPECT_FALSE(fs::exists(part("KRS022") + "/C/a.bin"));
        EXPECT_EQ(pollStatus(9), 1) << "polling reports the refusal";
    }
}

TEST_F(SecureCopyTest, AFailingEntryStopsTheRestAndSaysWhich) {
    put("a.bin", "a");
    std::string xml = document(fileDest(1, "krs022/C", "dirmake") + fileDest(2, "krs022/C/none.bin", "filedelete") +
                               fileCopy(3, mgmtsim::md5Hex("a"), "a.bin", "krs022/C/a.bin"));
    EXPECT_EQ(run(xml), 1);
    EXPECT_NE(reason().find("File 2 (filedelete krs022/C/none.bin)"), std::string::npos) << reason();
    EXPECT_TRUE(fs::is_directory(part("KRS022") + "/C")) << "the entry before stays done";
    EXPECT_FALSE(fs::exists(part("KRS022") + "/C/a.bin"));
}

TEST_F(SecureCopyTest, FileCopyNeedsItsFolder) {
    put("a.bin", "a");
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex("a"), "a.bin", "krs022/nofolder/a.bin"))), 1);
    EXPECT_NE(reason().find("destination folder missing"), std::string::npos);
}

TEST_F(SecureCopyTest, LinksInTheDropBoxAreNotFollowed) {
    fs::create_directories(part("KRS022") + "/C");
    std::ofstream(m_root + "/secret") << "secret";
    fs::create_symlink(m_root + "/secret", m_drop + "/a.bin");
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex("secret"), "a.bin", "krs022/C/a.bin"))), 1);
    EXPECT_NE(reason().find("link"), std::string::npos) << reason();
}

TEST_F(SecureCopyTest, TheDropBoxMustBeDetachedAndNotOverfilled) {
    put("update.xml", document(""));
    EXPECT_EQ(secureCopy(mgmtsim::md5Hex(document("")), false), 8);
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    put("big.bin", std::string(96 * 32768, 'z'));
    EXPECT_EQ(secureCopy(mgmtsim::md5Hex(document(""))), 1);
    EXPECT_NE(reason().find("more than its"), std::string::npos);
}

TEST_F(SecureCopyTest, HashDataNeedsItsHeaderAndFourParts) {
    put("update.xml", document(""));
    ASSERT_EQ(detach(0, 0x01).status(), 0);
    EXPECT_EQ(sendS(9, 17, 7, {{5, 0x01}, {6, 'a'}}).status(), 1) << "no header";
    EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x02}}).status(), 6) << "no drop box in slot 1";
    EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x03}}).status(), 6) << "two slots";
    EXPECT_EQ(sendS(9, 17, 7, {{5, 0x02}}).status(), 3);
    EXPECT_EQ(secureCopy("0123456789", false), 1);
    EXPECT_NE(reason().find("32 hexadecimal"), std::string::npos);
    // An empty update.xml with the right hash is carried out: nothing to do.
    EXPECT_EQ(secureCopy(mgmtsim::md5Hex(document("")), false), 0) << reason();
}

TEST_F(SecureCopyTest, ProcessingSecureCopyIsPolledToItsResult) {
    json t = defaultTopology();
    t["faults"] = {{{"command", "SECKARSTUP_HASHDATA"}, {"part", 4}, {"reply", 0xFF}, {"polls", 2}}};
    writeTopology(t);
    fs::create_directories(part("KRS022") + "/C");
    put("a.bin", "a");
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex("a"), "a.bin", "krs022/C/a.bin"))), 0xFF);
    EXPECT_TRUE(fs::exists(part("KRS022") + "/C/a.bin"));
    EXPECT_EQ(pollStatus(9), 2);
    EXPECT_EQ(pollStatus(9), 2);
    EXPECT_EQ(pollStatus(9), 0);
}

TEST(Md5, Rfc1321Suite) {
    const std::pair<std::string, const char*> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"}};
    for (auto& [in, out] : rows)
        EXPECT_EQ(mgmtsim::md5Hex(in), out) << in;
}

TEST(Md5, PiecewiseEqualsWhole) {
    std::string bytes;
    for (int i = 0; i < 1025 + 64; ++i)
        bytes += char(i * 7);
    for (size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1024u}) {
        mgmtsim::Md5 m;
        m.update(bytes.data(), split);
        m.update(bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(m.hexDigest(), mgmtsim::md5Hex(bytes)) << split;
    }
}
