// The library object without a management controller: error vocabulary, error convention,
// the KAL log, and the label rule of the partition table.
#include "KalFixture.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <set>

// Walks through every value an unsigned char can take. Of the 54 values from 0 to 53, code 10 has
// no name, which leaves 53.
TEST(KalErrors, FiftyThreeNamedCodesWithoutTen) {
    std::set<std::string> names;
    // The counter is wider than the code on purpose: an unsigned char would wrap from 255 to 0 and
    // the loop would not end.
    for (unsigned code = 0; code <= 255; code++) {
        const char* name = kalErrorName(static_cast<unsigned char>(code));
        if (code == 10 || code > 53) {
            EXPECT_EQ(name, nullptr) << code;
            continue;
        }
        ASSERT_NE(name, nullptr) << code;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(name).rfind("KAL_", 0), 0u) << name;
        names.insert(name);
    }
    // The set drops duplicates, so this size also proves that no two codes share a name.
    EXPECT_EQ(names.size(), 53u);
    // Every code with its value and name, as other programs read them back from this library.
    struct {
        // The library's constant stands beside a literal value, so renumbering a constant is
        // caught even if its name lookup is changed to match.
        unsigned char constant;
        unsigned value;
        const char* name;
    } codes[] = {
#define CODE(name, value) {name, value, #name}
        CODE(KAL_OK_CODE, 0),
        CODE(KAL_IPMIERROR, 1),
        CODE(KAL_NOKARSTSESS, 2),
        CODE(KAL_INVKARSTPART, 3),
        CODE(KAL_PARTSIZELOW, 4),
        CODE(KAL_GETSESSFAIL, 5),
        CODE(KAL_NOSRCFILE, 6),
        CODE(KAL_NODESTFILE, 7),
        CODE(KAL_SRCFILEMISSING, 8),
        CODE(KAL_ADDORDERERROR, 9),
        CODE(KAL_DIRISEMPTY, 11),
        CODE(KAL_EWRONGORDER, 12),
        CODE(KAL_HASHMISMATCH, 13),
        CODE(KAL_NODYNPRESENT, 14),
        CODE(KAL_INSTIPMIERROR, 15),
        CODE(KAL_JOLTNOTPRES, 16),
        CODE(KAL_NOINSTANCE, 17),
        CODE(KAL_NOSUCHREQUEST, 18),
        CODE(KAL_INVPARTNAME, 19),
        CODE(KAL_NOKARSTPRESENT, 20),
        CODE(KAL_KARSTDISABLED, 21),
        CODE(KAL_DYNPARTERR, 22),
        CODE(KAL_DETACHFAILED, 23),
        CODE(KAL_SKCFAILED, 24),
        CODE(KAL_DELETEDROPBOXERR, 25),
        CODE(KAL_READWRITEERR, 26),
        CODE(KAL_FINDMOUNTERR, 27),
        CODE(KAL_CMDTIMEDOUT, 28),
        CODE(KAL_SESSIONACTIVE, 29),
        CODE(KAL_ENDSESSERR, 30),
        CODE(KAL_INTERROR, 31),
        CODE(KAL_INVEVJREQ, 32),
        CODE(KAL_NOFILEFOUND, 33),
        CODE(KAL_GETSTATFAIL, 34),
        CODE(KAL_DYNPARTEXISTS, 35),
        CODE(KAL_SIZEGT2GB, 36),
        CODE(KAL_ATTACHPARTFAIL, 37),
        CODE(KAL_NOSPACEONKARST, 38),
        CODE(KAL_GOTNOHANDLE, 39),
        CODE(KAL_PARTNOTMOUNTED, 40),
        CODE(KAL_FINDVOLFAILED, 41),
        CODE(KAL_GETVOLINFO, 42),
        CODE(KAL_FINDNEXTVOL, 43),
        CODE(KAL_DELDYNPARTERR, 44),
        CODE(KAL_GKRSFAILED, 45),
        CODE(KAL_JOLTINSTALLERROR, 46),
        CODE(KAL_COPYVERIFYFAIL, 47),
        CODE(KAL_GETSTATEERROR, 48),
        CODE(KAL_SETSTATEERROR, 49),
        CODE(KAL_RESEXTCFG, 50),
        CODE(KAL_SETEXTCFG, 51),
        CODE(KAL_UNSUPPORTEDOS, 52),
        CODE(KAL_PACKAGEXMLERROR, 53),
#undef CODE
    };
    // Guards the table itself: a row left out would otherwise go unnoticed by the loop.
    ASSERT_EQ(std::size(codes), 53u);
    for (auto& c : codes) {
        EXPECT_EQ(c.constant, c.value) << c.name;
        EXPECT_STREQ(kalErrorName(static_cast<unsigned char>(c.value)), c.name);
    }
}

using KalLog = ScratchCwd;

TEST_F(KalLog, NoMarkerNoLog) {
    { secureKarst k; }
    // Both the constructor and the destructor have run by now, and neither creates the log without
    // the marker file.
    EXPECT_FALSE(exists("KAL_DBG.log"));
    // an old log is left as it is
    touch("KAL_DBG.log", "old run\n");
    { secureKarst k; }
    EXPECT_EQ(read("KAL_DBG.log"), "old run\n");
    EXPECT_FALSE(kalLogEnabled());
}

TEST_F(KalLog, EachObjectTruncatesAndPrefixesModuleAndLine) {
    touch("kaldebuglog");
    touch("KAL_DBG.log", "left from an earlier run\n");
    // The second round starts with the first round's log in place. Finding a single start line
    // afterwards shows that the file was truncated and not appended to.
    for (int object = 0; object < 2; object++) {
        {
            secureKarst k;
            EXPECT_TRUE(kalLogEnabled());
            EXPECT_FALSE(k.IsSessionActive());
        }
        EXPECT_FALSE(kalLogEnabled()) << "closed at teardown";
        std::vector<std::string> log = lines("KAL_DBG.log");
        // The start line alone would leave the prefix check below almost nothing to look at.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0], "Debug message logging started.");
        const std::regex prefixed(R"(common/source/[A-Za-z0-9]+:[0-9]+: .*)");
        // Starts at 1 because the start line carries no module and line prefix.
        for (size_t i = 1; i < log.size(); i++) {
            if (log[i].empty())
                continue; // texts with a newline of their own leave an empty line
            EXPECT_TRUE(std::regex_match(log[i], prefixed)) << "line " << i << ": " << log[i];
        }
        EXPECT_EQ(read("KAL_DBG.log").find("earlier run"), std::string::npos);
        EXPECT_EQ(std::count(log.begin(), log.end(), "Debug message logging started."), 1);
    }
    // the failed library load is told from the object's own module
    EXPECT_NE(read("KAL_DBG.log").find("common/source/SecureKarst:"), std::string::npos);
}

TEST_F(KalLog, PlantedLogNameIsNeitherFollowedNorWaitedOn) {
    touch("kaldebuglog");
    touch("victim", "precious\n");
    ASSERT_EQ(symlink("victim", "KAL_DBG.log"), 0);
    { secureKarst k; }
    // Had the link been followed, opening the log would have emptied or overwritten this file.
    EXPECT_EQ(read("victim"), "precious\n");
    ASSERT_EQ(unlink("KAL_DBG.log"), 0);
    // Opening a FIFO for writing would wait for a reader for ever.
    ASSERT_EQ(mkfifo("KAL_DBG.log", 0600), 0);
    { secureKarst k; }
    struct stat st;
    // lstat looks at the name itself. The FIFO must still be there, neither replaced by a regular
    // file nor removed. Had the open waited for a reader, the test would hang before this point.
    ASSERT_EQ(lstat("KAL_DBG.log", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(KalLog, MissingObjectGives17AndSaysSo) {
    touch("kaldebuglog");
    // There is no object here to open the log, so the test opens it directly; the marker file is
    // still needed.
    ASSERT_TRUE(kalLogOpen());
    EXPECT_EQ(getKALError(nullptr), KAL_NOINSTANCE);
    // Closed before the file is read, so that no text is still held in a buffer.
    kalLogClose();
    EXPECT_NE(read("KAL_DBG.log").find("secureKarst object does not exist"), std::string::npos);
}

TEST_F(KalLog, WithoutSessionTheSessionOperationsLeaveCode2) {
    secureKarst k;
    // Even this query stores an error code when it answers false, as the next line shows.
    EXPECT_FALSE(k.IsSessionActive());
    EXPECT_EQ(getKALError(&k), KAL_NOKARSTSESS);
    // The code is reset before each operation; otherwise the 2 left by the previous one would pass
    // for the result of the next.
    k.storeErrorInfo(KAL_OK_CODE);
    EXPECT_FALSE(k.EndKarstSession());
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    k.storeErrorInfo(KAL_OK_CODE);
    // The empty bitmap alone could also mean that no partitions exist; the stored code tells the
    // two apart.
    EXPECT_EQ(k.getPartIndexInfo(), 0);
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    k.storeErr(KAL_OK_CODE);
    EXPECT_FALSE(k.getPartInfo(0xff));
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
}

TEST(KalObject, SwapBytes) {
    EXPECT_EQ(secureKarst::swapBytes(0x1234), 0x3412);
}

using KarstLabels = ScratchCwd;

// The number comes from the characters at positions 3 to 5, which must all be digits; anything
// else gives 0. The prefix is not examined, so XYZ999 gives 999, and characters after the sixth
// are ignored, so KRS0221 gives 22. There is no range check either: callers must compare with the
// table size and remember that 0 is also the record number of SECUPD.
TEST_F(KarstLabels, PartitionNumberFromLabelDigits) {
    secureKarst k;
    struct {
        const char* label;
        unsigned short number;
    } cases[] = {
        {"KRS022", 22}, {"krs022", 22}, {"SECUPD", 0}, {"KRS001", 1},   {"KRS256", 256}, {"XYZ999", 999},
        {"KRS0a2", 0},  {"KRS02", 0},   {"", 0},       {"KRS0221", 22}, {"KRS 22", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(k.getPartIndex(c.label), c.number) << '"' << c.label << '"';
}

TEST(KarstPartitionTable, BuiltInRecords) {
    // The table is global and other tests mark it, so it is rebuilt before its initial contents
    // are checked.
    buildKarstPartInfo();
    for (unsigned short n = 0; n < maxPartitions; n++) {
        const spartInfo& r = karstPartInfo[n];
        // A record's number equals its position, which is what lets a label's number serve
        // directly as an index. An assertion stops the test here, since the checks after it would
        // make no sense otherwise.
        ASSERT_EQ(r.partIndex, n);
        EXPECT_EQ(r.slotBit, 0);
        EXPECT_EQ(r.present, 0);
        // Sizes are kept in units of 1048576 bytes: a partSize of 25 gives 26214400 bytes.
        EXPECT_EQ(r.totalBytes, r.partSize * 1048576u) << n;
        // The group changes between records 20 and 21.
        EXPECT_EQ(r.partGroup, n <= 20 ? 1 : 0) << n;
        if (n > 0) {
            char label[16];
            snprintf(label, sizeof label, "KRS%03u", n);
            EXPECT_EQ(r.volLabel, label);
        }
    }
    EXPECT_EQ(karstPartInfo[0].volLabel, "SECUPD");
    struct {
        unsigned short n;
        const char* name;
        unsigned short size;
    } named[] = {{1, "UEFI", 25},
                 {2, "Service_Diags", 15},
                 {3, "ELI", 100},
                 {4, "Online_Diags", 35},
                 {5, "WinPE", 200},
                 {21, "DriverStore", 150},
                 {22, "FirmwareImages", 160},
                 {23, "EventJournal", 2}};
    for (auto& p : named) {
        EXPECT_EQ(karstPartInfo[p.n].partName, p.name);
        EXPECT_EQ(karstPartInfo[p.n].partSize, p.size);
        EXPECT_NE(karstPartInfo[p.n].partKind, 0u);
    }
    EXPECT_EQ(karstPartInfo[6].partName, "Reserved");
    EXPECT_EQ(karstPartInfo[6].platformTag, "N/A");
    // The last record exists but has no size.
    EXPECT_EQ(karstPartInfo[256].partSize, 0);
}
