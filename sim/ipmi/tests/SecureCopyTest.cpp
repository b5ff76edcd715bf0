// The secure copy from the host's drop box into the partition folders: update.xml and its
// hash, each file's hash, and the entries carried out in order.
#include "FatVolume.h"
#include "Md5.h"
#include "MgmtFixture.h"

#include <algorithm>
#include <cctype>

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// its expected content instead of throwing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// File elements in the shapes hosts write them.
std::string fileCopy(int order, const std::string& hash, const std::string& src, const std::string& dst,
                     const char* mode = "filecopy") {
    // The source is relative to the drop box. The destination starts with a partition's label in
    // either letter case, and the hash is that of the source file.
    return "\t<File order=\"" + std::to_string(order) + "\"><Hash>" + hash + "</Hash><Source>" + src +
           "</Source><Destination>" + dst + "</Destination><Mode>" + mode + "</Mode><Algorithm>MD5</Algorithm>\n</File>\n";
}
std::string fileMove(int order, const std::string& src, const std::string& dst, const char* mode = "filemove") {
    // Both paths lie in the partitions, hence SourceKARST in place of Source. No file comes from
    // the host, so the hash is empty.
    return "\t<File order=\"" + std::to_string(order) + "\"><Hash></Hash><SourceKARST>" + src +
           "</SourceKARST>\n<Destination>" + dst + "</Destination>\n<Mode>" + mode +
           "</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n";
}
// For the modes that work on a single path: dirmake, dirdelete and filedelete.
std::string fileDest(int order, const std::string& dst, const char* mode) {
    return "\t<File order=\"" + std::to_string(order) + "\"><Hash></Hash><Destination>" + dst +
           "</Destination><Mode>" + mode + "</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n";
}
std::string upperHex(std::string s) {
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string withoutAlgorithm(std::string element) {
    // Relies on the exact text the builders above write. If that text changes, find() returns npos
    // and erase() throws, so the row cannot quietly test an unaltered element.
    size_t at = element.find("<Algorithm>MD5</Algorithm>\n");
    return element.erase(at, std::string("<Algorithm>MD5</Algorithm>\n").size());
}
std::string withoutOrder(std::string element) {
    // Cuts from the space before order up to the closing bracket: <File order="1"> becomes <File>.
    size_t at = element.find(" order=\"");
    return element.erase(at, element.find('>', at) - at);
}
// The trailing blank line is part of the bytes that are hashed, so the file and the hash must come
// from the same string.
std::string document(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KARST_Update>\n" + files + "</KARST_Update>\n\n";
}

} // namespace

class SecureCopyTest : public MgmtTest {
protected:
    std::string m_drop;

    // The rules have to be installed before the attach, as they give the device its name under
    // dev/. Each test starts with an open session and an attached, empty drop box of 96 units in
    // dynamic slot 0.
    void SetUp() override {
        MgmtTest::SetUp();
        installRules();
        begin();
        ASSERT_EQ(createDrop(96).status(), 0);
        ASSERT_EQ(attach(0, 0x01).status(), 0);
        // The host writes through the device name, as it would through the mounted volume.
        m_drop = dev("SECUPD");
    }
    // Works while the drop box is attached, since the device name leads to its contents only then.
    // Folders in the name are made as needed.
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(fs::path(m_drop + "/" + name).parent_path());
        std::ofstream(m_drop + "/" + name, std::ios::binary) << bytes;
    }
    // Detaches the drop box and sends the header and the four hash parts; returns the
    // status byte of the last part.
    int secureCopy(const std::string& hash, bool detachFirst = true) {
        // Pass false when the drop box is already detached, or to see what happens when it is not.
        if (detachFirst) {
            EXPECT_EQ(detach(0, 0x01).status(), 0);
        }
        // The header: byte 5 is 0 and byte 7 is the mask of the dynamic slot that holds the drop
        // box, here slot 0.
        EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x01}}).status(), 0);
        int last = -1;
        // The offsets 0, 10, 20 and 30 cut the 32 digits into 10, 10, 10 and 2. The copy happens
        // on the fourth part, so its status is the result of the whole update.
        for (size_t at = 0; at < 32; at += 10) {
            IPMICmdIoctlReq r = oem(9, 17, 7, {{3, m_handle & 0xFF}, {4, m_handle >> 8}, {5, 0x01}});
            // substr throws when its start lies beyond the end, so a hash that is too short still
            // gives four parts, the later ones empty.
            std::string piece = at < hash.size() ? hash.substr(at, 10) : "";
            std::memcpy(r.data + 6, piece.data(), piece.size());
            last = send(r).status();
        }
        return last;
    }
    // Leaves the drop box detached. A test that runs a second update has to attach it again before
    // it writes files.
    int run(const std::string& xml) {
        put("update.xml", xml);
        return secureCopy(mgmtsim::md5Hex(xml));
    }
    std::string reason() { return lastJournal().value("reason", ""); }
};

TEST_F(SecureCopyTest, FirstUpdateOfAComponentBuildsItsFolders) {
    put("1F2A/current/package.xml", "<SoftwareComponent/>");
    put("1F2A/current/FW1.rom", std::string(100, 'x'));
    // The entries are carried out in order, and filecopy does not make folders, so each folder has
    // an entry before the files that go into it.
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
    EXPECT_EQ(line["update_xml"], xml);
    ASSERT_EQ(line["actions"].size(), 4u);
    // Index 2 is the third entry, the first filecopy after the two dirmakes.
    EXPECT_EQ(line["actions"][2]["mode"], "filecopy");
}

TEST_F(SecureCopyTest, RotationMovesCurrentToPreviousBeforeTheNewFilesArrive) {
    // part() writes straight into the partition folder, without the host or an attachment, to set
    // up what an earlier update would have left.
    fs::create_directories(part("KRS022") + "/1F2A/current");
    fs::create_directories(part("KRS022") + "/1F2A/previous");
    std::ofstream(part("KRS022") + "/1F2A/previous/old.rom") << "oldest";
    std::ofstream(part("KRS022") + "/1F2A/current/FW1.rom") << "older";
    put("1F2A/current/FW1.rom", "newest");
    // The order matters: if the copy ran before the move, the new file would replace the old one
    // and then be moved to previous. One destination is written KRS022 and the others krs022; both
    // name the same partition.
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
    // The first pass makes big.bin with filecopy, and the second adds to it with fileappend. Each
    // hash covers just the piece in the drop box, not the file as it grows.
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
    // Entry 1 moves a folder with its contents and entry 2 deletes one that is not empty. Entry 3
    // makes new and deeper in one step, so entry 4 finds its folder already there and must still
    // succeed.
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
    // An entry that would be accepted; many rows change a single thing in it. The SHA1 row cuts it
    // at the first "MD5", which is the Algorithm text, because a lower-case hex hash cannot
    // contain those letters.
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
        {"missing file", document(fileCopy(1, mgmtsim::md5Hex("x"), "nothere.bin", "krs022/C/x")), "", "missing"},
        {"unknown partition", document(fileCopy(1, mgmtsim::md5Hex("payload"), "a.bin", "krs099/C/a.bin")), "",
         "names no partition"},
        {"climbing out", document(fileCopy(1, mgmtsim::md5Hex("payload"), "a.bin", "krs022/../../x")), "", "\"..\""},
        {"source outside the drop box", document(fileCopy(1, mgmtsim::md5Hex("payload"), "../KRS022/x", "krs022/C/a")),
         "", "\"..\""},
        {"unsupported mode", document(fileDest(1, "krs022/C", "dircopy")), "", "not carried out"},
        {"SHA1 hash", document(good.substr(0, good.find("MD5")) + "SHA1</Algorithm>\n</File>\n"), "", "SHA1"},
        {"whole partition deleted", document(fileDest(1, "krs022", "dirdelete")), "", "whole partition"},
        {"upper-case file hash", document(fileCopy(1, upperHex(mgmtsim::md5Hex("payload")), "a.bin", "krs022/C/a.bin")),
         "", "hash of drop box file"},
        {"repeated order", document(fileDest(1, "krs022/C/x", "dirmake") + good), "", "repeats order number 1"},
        {"no order", document(withoutOrder(good)), "", "no decimal order number"},
        {"no Algorithm", document(withoutAlgorithm(good)), "", "no Algorithm element"},
        {"no Algorithm on a dirmake", document(withoutAlgorithm(fileDest(1, "krs022/C/x", "dirmake"))), "",
         "no Algorithm element"},
        {"a character FAT refuses", document(fileCopy(1, mgmtsim::md5Hex("payload"), "a.bin", "krs022/C/a?.bin")), "",
         "name FAT cannot hold (the character ?)"},
        {"a folder FAT refuses", document(fileDest(1, "krs022/C/x|y", "dirmake")), "",
         "name FAT cannot hold (the character |)"},
        {"a control character (a tab: XML holds no other)",
         document(fileCopy(1, mgmtsim::md5Hex("payload"), "a.bin", "krs022/C/a\t.bin")), "",
         "name FAT cannot hold (a control character)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row before left the drop box detached. a.bin stays in it from row to row, while
        // update.xml is replaced.
        ASSERT_EQ(attach(0, 0x01).status(), 0);
        put("update.xml", row.xml);
        // Only the first row brings its own hash. The others pass the check on update.xml, so the
        // refusal comes from the fault the row is about.
        EXPECT_EQ(secureCopy(row.hash.empty() ? mgmtsim::md5Hex(row.xml) : row.hash), 1);
        EXPECT_NE(reason().find(row.reason), std::string::npos) << reason();
        EXPECT_FALSE(fs::exists(part("KRS022") + "/C/a.bin"));
        EXPECT_EQ(pollStatus(9), 1) << "polling reports the refusal";
    }
}

TEST_F(SecureCopyTest, AFailingEntryStopsTheRestAndSaysWhich) {
    put("a.bin", "a");
    // Entry 2 deletes a file that does not exist. That is an error, unlike a dirmake of an
    // existing folder, and it keeps entry 3 from running although nothing is wrong with entry 3.
    std::string xml = document(fileDest(1, "krs022/C", "dirmake") + fileDest(2, "krs022/C/none.bin", "filedelete") +
                               fileCopy(3, mgmtsim::md5Hex("a"), "a.bin", "krs022/C/a.bin"));
    EXPECT_EQ(run(xml), 1);
    EXPECT_NE(reason().find("File 2 (filedelete krs022/C/none.bin)"), std::string::npos) << reason();
    EXPECT_TRUE(fs::is_directory(part("KRS022") + "/C")) << "the entry before stays done";
    EXPECT_FALSE(fs::exists(part("KRS022") + "/C/a.bin"));
    // Each entry is checked when its turn comes: a file missing from the drop box stops the
    // copy there, after the files before it have landed.
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    xml = document(fileCopy(1, mgmtsim::md5Hex("a"), "a.bin", "krs022/C/a.bin") +
                   fileCopy(2, mgmtsim::md5Hex("x"), "nothere.bin", "krs022/C/x") + fileDest(3, "krs022/D", "dirmake"));
    // Folder C is left from the first update, so entry 1 has its destination and lands before
    // entry 2 fails.
    EXPECT_EQ(run(xml), 1);
    EXPECT_NE(reason().find("File 2 (filecopy): drop box file \"nothere.bin\" is missing"), std::string::npos)
        << reason();
    EXPECT_TRUE(fs::exists(part("KRS022") + "/C/a.bin"));
    EXPECT_FALSE(fs::exists(part("KRS022") + "/D"));
}

// FAT finds a name without regard to letter case and keeps the case it was made in: two
// names that differ only in case are one file, in the drop box and in the partition alike.
TEST_F(SecureCopyTest, NamesDifferingOnlyInCaseAreOneFile) {
    fs::create_directories(part("KRS022") + "/C/current");
    put("FW1.rom", "first");
    put("Other.ROM", "second");
    // Lists what is in the partition with the case as stored. Sorted, because directory iteration
    // has no fixed order.
    auto names = [&] {
        std::vector<std::string> found;
        for (auto& e : fs::recursive_directory_iterator(part("KRS022")))
            found.push_back(fs::relative(e.path(), part("KRS022")).string());
        std::sort(found.begin(), found.end());
        return found;
    };
    // Both the source and the destination names differ in case from what is stored. The second
    // copy replaces the content of the first but keeps the name FW1.rom.
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex("first"), "fw1.ROM", "krs022/c/CURRENT/FW1.rom") +
                           fileCopy(2, mgmtsim::md5Hex("second"), "other.rom", "krs022/C/current/fw1.ROM"))),
              0)
        << reason();
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "C/current", "C/current/FW1.rom"})) << "one file";
    EXPECT_EQ(slurp(part("KRS022") + "/C/current/FW1.rom"), "second");
    // Made anew, a file takes the case of the copy that makes it.
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    EXPECT_EQ(run(document(fileDest(1, "krs022/c/current/FW1.ROM", "filedelete") +
                           fileCopy(2, mgmtsim::md5Hex("second"), "OTHER.rom", "KRS022/C/Current/Fw1.Rom"))),
              0)
        << reason();
    // The deleted file comes back as Fw1.Rom, but the folder, which was not made anew, stays
    // "current" although the entry says Current.
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "C/current", "C/current/Fw1.Rom"}));
}

TEST_F(SecureCopyTest, FileCopyNeedsItsFolder) {
    put("a.bin", "a");
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex("a"), "a.bin", "krs022/nofolder/a.bin"))), 1);
    EXPECT_NE(reason().find("destination folder missing"), std::string::npos);
}

TEST_F(SecureCopyTest, LinksInTheDropBoxAreNotFollowed) {
    fs::create_directories(part("KRS022") + "/C");
    // The target lies in the host root outside the drop box, and the entry gives its true hash, so
    // the link alone is the reason for the refusal.
    std::ofstream(m_root + "/secret") << "secret";
    fs::create_symlink(m_root + "/secret", m_drop + "/a.bin");
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex("secret"), "a.bin", "krs022/C/a.bin"))), 1);
    EXPECT_NE(reason().find("link"), std::string::npos) << reason();
}

TEST_F(SecureCopyTest, TheDropBoxAndItsTargetsMustBeDetached) {
    fs::create_directories(part("KRS022") + "/C");
    put("a.bin", "a");
    std::string xml = document(fileCopy(1, mgmtsim::md5Hex("a"), "a.bin", "krs022/C/a.bin"));
    put("update.xml", xml);
    // The header is accepted while the drop box is attached; it is the last part that answers 8.
    EXPECT_EQ(secureCopy(mgmtsim::md5Hex(xml), false), 8) << "drop box still attached";
    // The host still holds the partition the copy writes to.
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    // This time the drop box is detached first, so the partition in static slot 0 is what stands
    // in the way.
    EXPECT_EQ(secureCopy(mgmtsim::md5Hex(xml)), 8);
    EXPECT_NE(reason().find("partition KRS022 is attached to the host"), std::string::npos) << reason();
    EXPECT_FALSE(fs::exists(part("KRS022") + "/C/a.bin"));
    ASSERT_EQ(detach(0x01, 0).status(), 0);
    // Attached again because secureCopy() detaches it itself. The update.xml and a.bin written at
    // the start are still there, so the same update now goes through.
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    EXPECT_EQ(secureCopy(mgmtsim::md5Hex(xml)), 0) << reason();
}

// The drop box is a FAT volume: tables, root folder and whole clusters come off its size.
TEST_F(SecureCopyTest, TheDropBoxHoldsWhatItsVolumeHolds) {
    // 96 units of 32,768 bytes are 3,145,728 bytes, or 3 MiB. A volume of that size gives 22,016
    // bytes to its tables and root folder, so a file 16,384 bytes short of the nominal size is
    // still too big.
    const size_t capacity = 96 * 32768;
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, size_t>> files;
        bool fits;
    };
    // Each file takes a whole cluster however small it is. With clusters of 2,048 bytes, 1,600
    // files need 3,276,800 bytes, more than the whole volume, although their contents add up to
    // 160,000.
    std::vector<std::pair<std::string, size_t>> small;
    for (int i = 0; i < 1600; ++i)
        small.push_back({"many/f" + std::to_string(i), 100});
    const Row rows[] = {
        {"the size less the host's 1 MiB margin", {{"big.bin", capacity - 1048576}}, true},
        {"the nominal size", {{"big.bin", capacity}}, false},
        {"the size less 16 KiB: the tables do not fit beside it", {{"big.bin", capacity - 16384}}, false},
        {"160,000 bytes in 1,600 files of one cluster each", small, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(attach(0, 0x01).status(), 0);
        // Clears what the row before wrote, or its files would count against this one. Removing a
        // path that does not exist is no error.
        fs::remove_all(m_drop + "/many");
        fs::remove(m_drop + "/big.bin");
        for (auto& [name, size] : row.files)
            put(name, std::string(size, 'z'));
        // An update without entries, so the outcome depends on nothing but how full the drop box
        // is.
        put("update.xml", document(""));
        EXPECT_EQ(secureCopy(mgmtsim::md5Hex(document(""))), row.fits ? 0 : 1) << reason();
        if (!row.fits) {
            EXPECT_NE(reason().find("overfilled"), std::string::npos) << reason();
        }
    }
}

// A partition is a FAT volume of its size too: the store's copy runs out of room there.
TEST_F(SecureCopyTest, APartitionHoldsWhatItsVolumeHolds) {
    // Together 2,500,000 bytes. That fits in the 3 MiB drop box but not in the 2 MiB (2,097,152
    // bytes) of KRS023, so the refusal comes from the partition.
    const std::string a(1500000, 'a'), b(1000000, 'b');
    put("a.bin", a);
    put("b.bin", b);
    // KRS023 has 2 MiB: a.bin fits, b.bin beside it does not.
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex(a), "a.bin", "krs023/a.bin") +
                           fileCopy(2, mgmtsim::md5Hex(b), "b.bin", "krs023/b.bin"))),
              1);
    EXPECT_NE(reason().find("File 2 (filecopy krs023/b.bin): no room on KRS023"), std::string::npos) << reason();
    EXPECT_EQ(fs::file_size(part("KRS023") + "/a.bin"), a.size()) << "the entry before stays done";
    EXPECT_FALSE(fs::exists(part("KRS023") + "/b.bin")) << "the file that did not fit is gone";
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex(b), "b.bin", "krs023/a.bin", "fileappend"))), 1);
    EXPECT_NE(reason().find("no room on KRS023"), std::string::npos) << reason();
    // The append is all or nothing: the file is back at its 1,500,000 bytes, without a part of
    // b.bin at its end.
    EXPECT_EQ(slurp(part("KRS023") + "/a.bin"), a) << "an append that did not fit is cut back";
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    // The same file goes onto the 160 MiB partition without trouble.
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex(b), "b.bin", "krs022/b.bin"))), 0) << reason();
}

TEST_F(SecureCopyTest, HashDataNeedsItsHeaderAndFourParts) {
    put("update.xml", document(""));
    ASSERT_EQ(detach(0, 0x01).status(), 0);
    // Each request from here on fails for a different reason, told apart by the status: 1 for
    // parts without a header, 6 for a slot mask that does not name one drop box, 3 for a malformed
    // request.
    EXPECT_EQ(sendS(9, 17, 7, {{5, 0x01}, {6, 'a'}}).status(), 1) << "no header";
    EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x02}}).status(), 6) << "no drop box in slot 1";
    EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x03}}).status(), 6) << "two slots";
    EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x01}, {9, 0x01}}).status(), 3) << "reserved header byte";
    // Byte 5 is neither 0 for the header nor 1 for hash data.
    EXPECT_EQ(sendS(9, 17, 7, {{5, 0x02}}).status(), 3);
    // An empty update.xml with the right hash is carried out: nothing to do.
    EXPECT_EQ(secureCopy(mgmtsim::md5Hex(document("")), false), 0) << reason();
}

// The four parts as the host sends them: 10, 10, 10 and 2 lower-case characters from byte
// 6, the rest of the 17 bytes zero. Anything else spoils the copy.
TEST_F(SecureCopyTest, TheHashTravelsInPartsOfTenTenTenAndTwo) {
    put("update.xml", document(""));
    ASSERT_EQ(detach(0, 0x01).status(), 0);
    const std::string hash = mgmtsim::md5Hex(document(""));
    std::string upper = hash;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* what;
        std::vector<std::string> parts;
        int reservedByte; // request byte set to 1 in the first part, or 0
        int badPart;      // the part refused, 0 when the copy goes through
    };
    const Row rows[] = {
        {"as the host sends it", {hash.substr(0, 10), hash.substr(10, 10), hash.substr(20, 10), hash.substr(30)}, 0, 0},
        {"upper-case digits", {upper.substr(0, 10), upper.substr(10, 10), upper.substr(20, 10), upper.substr(30)}, 0, 1},
        {"four parts of eight", {hash.substr(0, 8), hash.substr(8, 8), hash.substr(16, 8), hash.substr(24)}, 0, 1},
        {"the last part padded to ten", {hash.substr(0, 10), hash.substr(10, 10), hash.substr(20, 10),
                                         hash.substr(30) + "00000000"}, 0, 4},
        {"reserved byte 16 set", {hash.substr(0, 10), hash.substr(10, 10), hash.substr(20, 10), hash.substr(30)}, 16, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new header starts the count of parts afresh, so a row that was refused halfway does
        // not disturb the next.
        ASSERT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x01}}).status(), 0);
        std::vector<int> statuses;
        for (size_t i = 0; i < 4; ++i) {
            IPMICmdIoctlReq r = oem(9, 17, 7, {{3, m_handle & 0xFF}, {4, m_handle >> 8}, {5, 0x01}});
            // Bytes 6 to 16 are all that a 17-byte request has for its part, hence at most 11
            // characters.
            std::memcpy(r.data + 6, row.parts[i].data(), std::min<size_t>(row.parts[i].size(), 11));
            // Byte 16 is the one after the ten digits that start at byte 6, so it has to stay zero
            // even in a full part.
            if (i == 0 && row.reservedByte)
                r.data[row.reservedByte] = 1;
            statuses.push_back(send(r).status());
        }
        // The padded last part gives 0, 0, 0, 3. Parts of eight give 3, 1, 1, 1: the first is
        // refused, and that also drops the header the others needed.
        for (int i = 1; i <= 4; ++i) {
            // A refused part is invalid; the parts after it come without a header.
            int want = row.badPart == 0 || i < row.badPart ? 0 : i == row.badPart ? 3 : 1;
            EXPECT_EQ(statuses[size_t(i - 1)], want) << "part " << i;
        }
    }
}

TEST_F(SecureCopyTest, TheJournalKeepsEachUpdateXmlAndAFaultCanSpoilOneCopiedFile) {
    json t = defaultTopology();
    // "part" picks the fourth hash part, the one that carries out the copy. The spoiled byte goes
    // into the partition, not into the drop box, so the next copy can still deliver the right
    // content.
    t["faults"] = {{{"command", "SECKARSTUP_HASHDATA"}, {"part", 4}, {"corrupt_copy", "b.bin"}, {"offset", 3}}};
    writeTopology(t);
    fs::create_directories(part("KRS022") + "/C");
    put("a.bin", "aaaaaa");
    put("b.bin", "bbbbbb");
    std::string xml = document(fileCopy(1, mgmtsim::md5Hex("aaaaaa"), "a.bin", "krs022/C/a.bin") +
                               fileCopy(2, mgmtsim::md5Hex("bbbbbb"), "b.bin", "krs022/C/b.bin"));
    // The update still reports success; the difference shows only in the file itself and in the
    // journal.
    EXPECT_EQ(run(xml), 0) << reason();
    EXPECT_EQ(lastJournal()["update_xml"], xml);
    EXPECT_EQ(lastJournal()["corrupted"], "krs022/C/b.bin");
    EXPECT_EQ(slurp(part("KRS022") + "/C/a.bin"), "aaaaaa");
    EXPECT_EQ(slurp(part("KRS022") + "/C/b.bin"), "bbbcbb") << "one byte differs, at offset 3";
    // The fault fires once; the next copy is whole.
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    EXPECT_EQ(run(xml), 0) << reason();
    EXPECT_EQ(slurp(part("KRS022") + "/C/b.bin"), "bbbbbb");
    EXPECT_FALSE(lastJournal().contains("corrupted"));
}

TEST_F(SecureCopyTest, ProcessingSecureCopyIsPolledToItsResult) {
    json t = defaultTopology();
    t["faults"] = {{{"command", "SECKARSTUP_HASHDATA"}, {"part", 4}, {"reply", 0xFF}, {"polls", 2}}};
    writeTopology(t);
    fs::create_directories(part("KRS022") + "/C");
    put("a.bin", "a");
    EXPECT_EQ(run(document(fileCopy(1, mgmtsim::md5Hex("a"), "a.bin", "krs022/C/a.bin"))), 0xFF);
    // The copy is already done when the reply says 0xFF. Polling delays the answer, not the work.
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
    // The last two inputs, 62 and 80 bytes, need a second 64-byte block: the first because the
    // padding and length take at least 9 bytes more, the second for its own content.
    for (auto& [in, out] : rows)
        EXPECT_EQ(mgmtsim::md5Hex(in), out) << in;
}

TEST(Md5, PiecewiseEqualsWhole) {
    std::string bytes;
    // 1,089 bytes are 17 blocks of 64 and one byte over, so the final block is partly filled.
    for (int i = 0; i < 1025 + 64; ++i)
        bytes += char(i * 7);
    // The splits lie at and next to the 64-byte block edge and at 55 and 56, where the padding
    // stops fitting into one block. A split at 0 makes the first update empty.
    for (size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1024u}) {
        mgmtsim::Md5 m;
        m.update(bytes.data(), split);
        m.update(bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(m.hexDigest(), mgmtsim::md5Hex(bytes)) << split;
    }
}

// The largest drop box the host asks for, as its volume lays it out.
TEST(FatVolume, LayoutOfTheLargestDropBox) {
    mgmtsim::FatLayout l = mgmtsim::fatLayout(30408704);
    EXPECT_EQ(l.clusterBytes, 2048u);
    // 149 sectors of 512 bytes: 1 boot sector, two tables of 58 and 32 for the root folder.
    EXPECT_EQ(l.overheadBytes, 76288u);
    // The division rounds down: 30,332,416 / 2,048 is 14,810.75, and the last three quarters of a
    // cluster cannot be used.
    EXPECT_EQ(l.dataClusters, (30408704u - 76288u) / 2048u);
    // Clusters of 2,048 bytes would make 131,072 of them in 256 MiB, more than a 16-bit table can
    // number, so the cluster size doubles.
    EXPECT_EQ(mgmtsim::fatLayout(256ull << 20).clusterBytes, 4096u);
    EXPECT_EQ(mgmtsim::fatLayout(3u << 20).overheadBytes, (1u + 2u * 5u + 32u) * 512u) << "12-bit tables";
}
