// The pieces of the copy pipeline that need no store: update.xml, the drop box size, the
// packing passes, the repository's rotation entries, package.xml and the verification.
#include "CopyPlan.h"
#include "Md5Wrapper.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

namespace {

// Checks the planning side of a copy without a store, with entries built by hand here instead of
// by AddFile. The tests follow the order of the work: entries become update.xml text, their sizes
// decide the drop box, planPass divides the list into passes, and notePiecePacked records how far
// a split file has come so that the next pass can go on from there. The later tests feed
// planRotation an in-memory folder tree, and give readComponentId and firstCopyMismatch real files
// in a temporary folder.
cfgEntry entry(exmlMode mode, uint32_t order, const std::string& src, const std::string& dst,
               uint32_t size = 0, const std::string& hash = "") {
    cfgEntry e{};
    e.order = order;
    e.mode = mode;
    e.algorithm = 1;
    e.size = size;
    e.source = src;
    e.destination = dst;
    e.hash = hash;
    return e;
}

// Renders a single entry as its File element. The expectation in here makes a mode that has no
// form fail the calling test; the refused modes are therefore tried with AddCfgEntry directly.
std::string element(const cfgEntry& e, bool useSource = false) {
    std::ostringstream out;
    EXPECT_TRUE(AddCfgEntry(&out, e, "", useSource));
    return out.str();
}

} // namespace

TEST(UpdateXml, ElementsByMode) {
    const std::string h = "0123456789abcdef0123456789abcdef";
    struct Row {
        const char* what;
        cfgEntry e;
        bool useSource;
        const char* text;
    };
    // Algorithm 0 is written as SHA1, while the 1 that entry() sets is written as MD5.
    cfgEntry sha1 = entry(dirmake, 9, "", "krs022/C");
    sha1.algorithm = 0;
    // The texts are compared byte for byte, and the line breaks differ between modes: filemove
    // breaks the line after Destination, dirmove does not. For a filecopy, Source is derived from
    // the destination without its partition, so krs022/1F2A/current/FW1.rom gives
    // 1F2A/current/FW1.rom and the host path /img/FW1.rom does not appear. With useSource set, the
    // entry's own source is written instead, which is how a piece gets its name FileChunk1. Moves
    // name their origin in SourceKARST.
    const Row rows[] = {
        {"filecopy: Source is the path inside the partition",
         entry(filecopy, 3, "/img/FW1.rom", "krs022/1F2A/current/FW1.rom", 100, h), false,
         "\t<File "
         "order=\"3\"><Hash>0123456789abcdef0123456789abcdef</Hash><Source>1F2A/current/FW1.rom</Source>"
         "<Destination>krs022/1F2A/current/FW1.rom</Destination><Mode>filecopy</Mode><Algorithm>MD5</"
         "Algorithm>\n"
         "</File>\n"},
        {"piece: Source is the piece's name", entry(fileappend, 3, "FileChunk1", "krs022/C/big.bin", 0, h),
         true,
         "\t<File order=\"3\"><Hash>0123456789abcdef0123456789abcdef</Hash><Source>FileChunk1</Source>"
         "<Destination>krs022/C/big.bin</Destination><Mode>fileappend</Mode><Algorithm>MD5</Algorithm>\n</"
         "File>\n"},
        {"filemove", entry(filemove, 4, "krs022/C/current/a", "krs022/C/previous/a"), false,
         "\t<File order=\"4\"><Hash></Hash><SourceKARST>krs022/C/current/a</SourceKARST>\n"
         "<Destination>krs022/C/previous/a</Destination>\n<Mode>filemove</Mode>\n<Algorithm>MD5</Algorithm>\n"
         "</File>\n"},
        {"dirmove", entry(dirmove, 5, "krs022/A", "krs022/B"), false,
         "\t<File "
         "order=\"5\"><Hash></Hash><SourceKARST>krs022/A</SourceKARST>\n<Destination>krs022/B</Destination>"
         "<Mode>dirmove</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"filedelete", entry(filedelete, 6, "", "krs022/C/previous/a"), false,
         "\t<File "
         "order=\"6\"><Hash></Hash><Destination>krs022/C/previous/a</Destination>\n<Mode>filedelete</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"dirdelete", entry(dirdelete, 7, "krs022/old", "krs022/old"), false,
         "\t<File order=\"7\"><Hash></Hash><Destination>krs022/old</Destination>\n<Mode>dirdelete</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"dirmake: no Source, Destination and Mode on one line", entry(dirmake, 1, "", "krs022/1F2A"), false,
         "\t<File order=\"1\"><Hash></Hash><Destination>krs022/1F2A</Destination><Mode>dirmake</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"SHA1", sha1, false,
         "\t<File order=\"9\"><Hash></Hash><Destination>krs022/C</Destination><Mode>dirmake</Mode>\n"
         "<Algorithm>SHA1</Algorithm>\n</File>\n"},
        {"markup in a name stays text", entry(filecopy, 2, "/img/a&b<c>.rom", "krs022/C/a&b<c>.rom", 1, h),
         false,
         "\t<File "
         "order=\"2\"><Hash>0123456789abcdef0123456789abcdef</Hash><Source>C/a&amp;b&lt;c&gt;.rom</Source>"
         "<Destination>krs022/C/a&amp;b&lt;c&gt;.rom</Destination><Mode>filecopy</Mode>"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(element(row.e, row.useSource), row.text) << row.what;

    std::ostringstream none;
    EXPECT_FALSE(AddCfgEntry(&none, entry(dircopy, 1, "a", "krs022/a"), "", false)) << "dircopy has no form";
    EXPECT_FALSE(AddCfgEntry(&none, entry(ssib, 1, "a", ""), "", false)) << "ssib has no form";
}

// Header, elements and footer are written to one stream in this order. The empty line at the end
// belongs to the document, so it also counts in a hash taken over the file.
TEST(UpdateXml, DocumentFrame) {
    std::ostringstream out;
    ASSERT_TRUE(AddCfgHdr(&out));
    ASSERT_TRUE(AddCfgEntry(&out, entry(dirmake, 1, "", "krs022/C"), "", false));
    ASSERT_TRUE(AddCfgFtr(&out));
    EXPECT_EQ(out.str(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KARST_Update>\n"
              "\t<File order=\"1\"><Hash></Hash><Destination>krs022/C</Destination><Mode>dirmake</Mode>\n"
              "<Algorithm>MD5</Algorithm>\n</File>\n</KARST_Update>\n\n");
}

TEST(UpdateXml, BoundedCopies) {
    // Eight bytes hold seven characters and the terminator: "/tmp/" and "ab" make 5 + 2 = 7 and
    // just fit. One more character fails, and a failed call leaves an empty string, not a
    // shortened one, so a caller that ignores the result loses the text that was there before.
    char buf[8] = "x";
    EXPECT_EQ(strcpy_s(buf, sizeof buf, "/tmp/"), 0);
    EXPECT_EQ(strcat_s(buf, sizeof buf, "ab"), 0);
    EXPECT_STREQ(buf, "/tmp/ab");
    EXPECT_NE(strcat_s(buf, sizeof buf, "c"), 0) << "one byte too many";
    EXPECT_STREQ(buf, "");
    EXPECT_NE(strcpy_s(buf, sizeof buf, "12345678"), 0);
    EXPECT_STREQ(buf, "");
}

TEST(CopyPacking, DropBoxSize) {
    // The request is the sum of the filecopy sizes, at least 2 MiB, rounded up to a multiple of
    // 32768, plus 1 MiB, and at most 30408704. For 2097153 bytes, one over 2 MiB, the sum rises to
    // 65 * 32768 = 2129920 before the margin is added. In the last row neither file reaches the
    // cap alone; their sum of 29500000 with the margin does.
    struct Row {
        std::vector<uint32_t> sizes;
        unsigned int size;
    } rows[] = {
        {{100, 100, 100}, 3145728},     // the 2 MiB minimum and the margin
        {{}, 3145728},                  // an empty copy asks for the minimum as well
        {{3145728}, 4194304},           // a whole number of units is kept
        {{2097153}, 2129920 + 1048576}, // raised to the next unit
        {{40000000}, 30408704},         // capped
        {{20000000, 9500000}, 30408704},
    };
    for (const Row& row : rows) {
        std::vector<cfgEntry> list;
        for (uint32_t s : row.sizes)
            list.push_back(entry(filecopy, 1, "f", "krs022/f", s));
        // At 50000000 bytes this entry would push each row to the cap if its size were counted.
        list.push_back(entry(fileappend, 2, "g", "krs022/g", 50000000)); // only filecopy counts
        EXPECT_EQ(dropBoxRequestSize(list), row.size) << row.sizes.size() << " files";
    }
}

namespace {

// A comparable copy of the fields of a PackStep, so that whole passes can be compared with a table
// of expected values.
struct Packed {
    size_t index;
    PackStep::Kind kind;
    uint32_t offset, length;
    unsigned number;
    bool operator==(const Packed& o) const {
        return index == o.index && kind == o.kind && offset == o.offset && length == o.length &&
               number == o.number;
    }
};

// Runs every pass of a copy list as CompleteCopyFile does and returns what each one took.
std::vector<std::vector<Packed>> passes(std::vector<cfgEntry> list, unsigned int dropBoxSize) {
    // The list came in by value, so the progress noted below stays in this copy and the caller's
    // table is left as it was.
    std::vector<std::vector<Packed>> out;
    size_t processed = 0;
    // The limit of 100 passes ends the test with a wrong result, not an endless loop, if a plan
    // stops moving forward.
    while (processed < list.size() && out.size() < 100) {
        PassPlan plan = planPass(list, processed, dropBoxSize);
        std::vector<Packed> pass;
        for (const PackStep& s : plan.steps) {
            pass.push_back({s.index, s.kind, s.offset, s.length, s.number});
            // planPass only plans. Unless the piece is noted in the entry, the next call would
            // plan the same bytes again, since a file that is not finished is taken up again at
            // the same index.
            if (s.kind == PackStep::Piece)
                notePiecePacked(list[s.index], s.length, s.number);
        }
        out.push_back(pass);
        // The next pass starts where this plan ended; while a split file still has bytes left,
        // that is the same entry.
        processed = plan.next;
    }
    return out;
}

const PackStep::Kind W = PackStep::WholeFile, P = PackStep::Piece, E = PackStep::Element,
                     I = PackStep::Ignored;

} // namespace

TEST(CopyPacking, Passes) {
    // The largest drop box that dropBoxRequestSize asks for. A piece fills it except for 1 MiB:
    // 30408704 - 1048576 = 29360128, which leaves 40000000 - 29360128 = 10639872 bytes for the
    // second piece.
    const unsigned int G = 30408704;
    std::vector<cfgEntry> rollback = {entry(dirmake, 1, "", "krs022/C"),
                                      entry(dirmake, 2, "", "krs022/C/current"),
                                      entry(filecopy, 3, "package.xml", "krs022/C/current/package.xml", 600),
                                      entry(filecopy, 4, "big", "krs022/C/current/big", 40000000)};
    // In want, the outer list holds the passes and the inner one the steps of a pass, each as
    // index, kind, offset, length and piece number. The files of 20000000 and 9500000 bytes would
    // each fit alone, but together they come to 29500000, more than the 29360128 available, so the
    // second waits for the next pass. In the rollback list the big file does not fill up the room
    // left beside package.xml; its first piece opens a new pass.
    struct Row {
        const char* what;
        std::vector<cfgEntry> list;
        unsigned int size;
        std::vector<std::vector<Packed>> want;
    } rows[] = {
        {"three small files in one pass",
         {entry(filecopy, 1, "a", "krs022/a", 100), entry(filecopy, 2, "b", "krs022/b", 100),
          entry(filecopy, 3, "c", "krs022/c", 100)},
         3145728,
         {{{0, W, 0, 0, 0}, {1, W, 0, 0, 0}, {2, W, 0, 0, 0}}}},
        {"40,000,000 bytes as two pieces",
         {entry(filecopy, 1, "big", "krs022/big", 40000000)},
         G,
         {{{0, P, 0, 29360128, 0}}, {{0, P, 29360128, 10639872, 1}}}},
        {"20,000,000 and 9,500,000 bytes in two passes",
         {entry(filecopy, 1, "a", "krs022/a", 20000000), entry(filecopy, 2, "b", "krs022/b", 9500000)},
         G,
         {{{0, W, 0, 0, 0}}, {{1, W, 0, 0, 0}}}},
        {"a piece starts a pass of its own",
         rollback,
         G,
         {{{0, E, 0, 0, 0}, {1, E, 0, 0, 0}, {2, W, 0, 0, 0}},
          {{3, P, 0, 29360128, 0}},
          {{3, P, 29360128, 10639872, 1}}}},
        {"an ignored fileappend takes no element",
         {entry(fileappend, 1, "x", "krs022/x", 10), entry(filecopy, 2, "a", "krs022/a", 10)},
         3145728,
         {{{0, I, 0, 0, 0}, {1, W, 0, 0, 0}}}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(passes(row.list, row.size), row.want) << row.what;
}

// The File elements of one update.xml never share an order number: a piece carries its
// entry's position, which may be another entry's order number.
TEST(CopyPacking, OrderNumbersOfAPassAreDistinct) {
    // The order numbers run one ahead of the positions, which makes a clash possible: big is at
    // position 3, so its pieces are numbered 3, the order of package.xml. The two must therefore
    // not meet in one pass.
    std::vector<cfgEntry> list = {entry(dirmake, 1, "", "krs022/C"),
                                  entry(dirmake, 2, "", "krs022/C/current"),
                                  entry(filecopy, 3, "package.xml", "krs022/C/current/package.xml", 600),
                                  entry(filecopy, 4, "big", "krs022/C/current/big", 40000000),
                                  entry(filecopy, 5, "small", "krs022/C/current/small", 100)};
    for (const auto& pass : passes(list, 30408704)) {
        // A new set for each pass, because numbers may recur between passes: both pieces of big
        // carry 3.
        std::set<uint32_t> orders;
        for (const Packed& p : pass)
            EXPECT_TRUE(orders.insert(p.kind == P ? uint32_t(p.index) : list[p.index].order).second);
    }
}

// notePiecePacked returns true only when the copied bytes reach the entry's size: 60 of 100 is not
// enough, 60 + 40 is. Pieces are numbered from 0, so after piece 0 the next number is 1.
TEST(CopyPacking, PieceProgress) {
    cfgEntry e = entry(filecopy, 1, "big", "krs022/big", 100);
    EXPECT_FALSE(notePiecePacked(e, 60, 0));
    EXPECT_EQ(progressState(e), PROGRESS_MORE);
    EXPECT_EQ(nextPieceNumber(e), 1u);
    EXPECT_EQ(e.copied, 60u);
    EXPECT_TRUE(notePiecePacked(e, 40, 1));
    EXPECT_EQ(progressState(e), PROGRESS_DONE);
}

namespace {

// Turns each planned entry into a line such as "filemove A -> B", without the arrow when there is
// no source. This way a row states both the content and the order of the plan.
std::vector<std::string> described(const std::vector<PlannedEntry>& list) {
    std::vector<std::string> out;
    for (const PlannedEntry& e : list)
        out.push_back(std::string(modeWord(e.mode)) + " " + (e.source.empty() ? "" : e.source + " -> ") +
                      e.destination);
    return out;
}

} // namespace

TEST(RepositoryLayout, RotationEntries) {
    using Tree = std::map<std::string, std::vector<std::string>>;
    // The empty key stands for the root of the partition. A folder named in a listing but absent
    // as a key would count as unreadable, which is why even an empty folder has its own key with
    // no names.
    struct Row {
        const char* what;
        Tree tree; // folder (relative to the partition) -> names
        std::vector<std::string> want;
    } rows[] = {
        {"first update", {{"", {"OTHER"}}}, {"dirmake krs022/1F2A", "dirmake krs022/1F2A/current"}},
        {"second update: current with a and b",
         {{"", {"1F2A"}}, {"1F2A", {"current"}}, {"1F2A/current", {"a", "package.xml"}}},
         {"dirmake krs022/1F2A/previous", "filemove krs022/1F2A/current/a -> krs022/1F2A/previous/a",
          "filemove krs022/1F2A/current/package.xml -> krs022/1F2A/previous/package.xml"}},
        {"third update: both filled",
         {{"", {"1F2A"}},
          {"1F2A", {"previous", "current"}},
          {"1F2A/previous", {"old1", "old2"}},
          {"1F2A/current", {"package.xml"}}},
         {"filedelete krs022/1F2A/previous/old1", "filedelete krs022/1F2A/previous/old2",
          "filemove krs022/1F2A/current/package.xml -> krs022/1F2A/previous/package.xml"}},
        // A set that never landed whole (no package.xml) is not rotated: previous stays.
        {"incomplete current beside previous",
         {{"", {"1F2A"}},
          {"1F2A", {"previous", "current"}},
          {"1F2A/previous", {"old1", "package.xml"}},
          {"1F2A/current", {"a", "b"}}},
         {"filedelete krs022/1F2A/current/a", "filedelete krs022/1F2A/current/b"}},
        {"empty current, no previous", {{"", {"1F2A"}}, {"1F2A", {"current"}}, {"1F2A/current", {}}}, {}},
        {"component folder without current",
         {{"", {"1F2A"}}, {"1F2A", {}}},
         {"dirmake krs022/1F2A/previous", "dirmake krs022/1F2A/current"}},
    };
    // The order inside a plan matters: previous is emptied before the files of current move in,
    // otherwise two sets would mix there. Whether package.xml is present in current decides if the
    // set is moved or just deleted. Previous is created only when needed: not on a first update,
    // nor for an empty current.
    for (const Row& row : rows) {
        const Tree tree = row.tree;
        // Stands in for listing the store's folders. It returns false for an unknown folder and
        // leaves names alone then; the tree it refers to lives as long as the loop body that uses
        // it.
        FolderLister list = [&tree](const std::string& rel, std::vector<std::string>& names) {
            auto it = tree.find(rel);
            if (it == tree.end())
                return false;
            names = it->second;
            return true;
        };
        std::vector<PlannedEntry> out;
        ASSERT_TRUE(planRotation("1F2A", list, out)) << row.what;
        EXPECT_EQ(described(out), row.want) << row.what;
    }
    // A folder that cannot be listed stops the preparation.
    FolderLister broken = [](const std::string& rel, std::vector<std::string>& names) {
        // The root listing succeeds and shows the component folder, so the plan has to look inside
        // it, and that listing fails. The names are filled in even then: only the return value
        // tells that they do not count.
        names = {"1F2A"};
        return rel.empty();
    };
    std::vector<PlannedEntry> out;
    EXPECT_FALSE(planRotation("1F2A", broken, out));
}

TEST(RepositoryLayout, ComponentIdOfPackageXml) {
    TempDir dir;
    const std::string head = "<?xml version=\"1.0\"?>\n";
    // The lowest ID is found by comparing text, so "0A91" comes before "1F2A". In the row with
    // "../x" that ID sorts first, and the whole file is refused; the plain "1F2A" beside it is not
    // taken as a substitute.
    struct Row {
        const char* what;
        std::string xml;
        const char* id;  // nullptr: refused
        const char* why; // the log text of a refusal
    } rows[] = {
        {"the lowest of two",
         head + "<SoftwareComponent><SupportedDevices><Device componentID=\"1F2A\"/><Device "
                "componentID=\"0A91\"/>"
                "</SupportedDevices></SoftwareComponent>",
         "0A91", nullptr},
        {"from every SupportedDevices, Devices without the attribute skipped",
         head + "<SoftwareComponent><SupportedDevices><Device/></SupportedDevices><Name/>"
                "<SupportedDevices><Device componentID=\"B-2_x.1\"/></SupportedDevices></SoftwareComponent>",
         "B-2_x.1", nullptr},
        {"another root",
         head + "<Package><SupportedDevices><Device componentID=\"1\"/></SupportedDevices></Package>",
         nullptr, "Root node is not SoftwareComponent"},
        {"no component ID", head + "<SoftwareComponent><SupportedDevices/></SoftwareComponent>", nullptr,
         "Did not find SupportedDevices or Device or componentID"},
        {"not well-formed", head + "<SoftwareComponent>", nullptr, "Could not open package.xml"},
        {"a path that climbs out",
         head + "<SoftwareComponent><SupportedDevices><Device componentID=\"../x\"/><Device "
                "componentID=\"1F2A\"/>"
                "</SupportedDevices></SoftwareComponent>",
         nullptr, "Component ID is not a plain folder name"},
        {"a path of two components",
         head + "<SoftwareComponent><SupportedDevices><Device componentID=\"0A/91\"/></SupportedDevices>"
                "</SoftwareComponent>",
         nullptr, "Component ID is not a plain folder name"},
        {"an external entity is not loaded",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE SoftwareComponent [<!ENTITY e SYSTEM \"" + dir.file("secret") +
             "\">]>\n<SoftwareComponent><SupportedDevices><Device componentID=\"&e;\"/></SupportedDevices>"
             "</SoftwareComponent>",
         nullptr, "Could not open package.xml"},
        {"an external DTD is not loaded for its attribute defaults",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE SoftwareComponent SYSTEM \"" + dir.file("defaults.dtd") +
             "\">\n<SoftwareComponent><SupportedDevices><Device/></SupportedDevices></SoftwareComponent>",
         nullptr, "Did not find SupportedDevices or Device or componentID"},
    };
    // Both files really exist, so the two external rows cannot be refused merely because a file
    // was missing. If the DTD were read, its default would give the bare Device the ID LEAKED,
    // which is a plain folder name and would be accepted.
    dir.write("secret", "LEAKED");
    dir.write("defaults.dtd", "<!ATTLIST Device componentID CDATA \"LEAKED\">\n");
    for (const Row& row : rows) {
        std::string path = dir.write("package.xml", row.xml);
        // The preset value shows that a refusal leaves the caller's id untouched, so a half-read
        // ID cannot be picked up by mistake.
        std::string id = "unchanged", why;
        bool ok = readComponentId(path, id, why);
        if (row.id) {
            EXPECT_TRUE(ok) << row.what << ": " << why;
            EXPECT_EQ(id, row.id) << row.what;
        } else {
            EXPECT_FALSE(ok) << row.what << ": " << id;
            EXPECT_EQ(why, row.why) << row.what;
            EXPECT_EQ(id, "unchanged") << row.what;
        }
    }
    std::string id, why;
    EXPECT_FALSE(readComponentId(dir.file("none.xml"), id, why));
    EXPECT_EQ(why, "Could not open package.xml");
    // A FIFO with no writer would block a plain open for ever; a folder is no file either.
    ASSERT_EQ(mkfifo(dir.file("fifo.xml").c_str(), 0600), 0);
    // A folder can be opened for reading on Linux, so a successful open alone does not prove that
    // there is a file to parse.
    ASSERT_EQ(mkdir(dir.file("folder.xml").c_str(), 0700), 0);
    for (const char* name : {"fifo.xml", "folder.xml"}) {
        EXPECT_FALSE(readComponentId(dir.file(name), id, why)) << name;
        EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
    }
}

TEST(RepositoryLayout, SafeComponentIds) {
    // Three dots are an ordinary folder name; only "." and ".." have a meaning of their own in a
    // path.
    for (const char* good : {"1F2A", "a", "x.y", "A-b_9", "..."})
        EXPECT_TRUE(isSafeComponentId(good)) << good;
    // Separators, white space and bytes outside ASCII are refused, as is the empty name, which
    // would make the component folder the partition's root.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "../x", "a\nb", "é"})
        EXPECT_FALSE(isSafeComponentId(bad)) << bad;
}

TEST(CopyVerification, FirstMismatch) {
    TempDir dir;
    md5wrapper md5;
    std::filesystem::create_directories(dir.path() / "C");
    dir.write("C/a.rom", "aaaa");
    dir.write("C/b.rom", "bbbc"); // one byte differs from the host file
    // The mount path ends in a slash because the rest of the destination is appended to it:
    // krs022/C/a.rom is looked for at the mount path followed by C/a.rom.
    const std::string mount = dir.path().string() + "/";
    std::vector<cfgEntry> list = {entry(dirmake, 1, "", "krs022/C"),
                                  entry(filecopy, 2, "a", "krs022/C/a.rom", 4, md5.getHashFromString("aaaa")),
                                  entry(filecopy, 3, "b", "krs022/C/b.rom", 4, md5.getHashFromString("bbbb")),
                                  entry(filecopy, 4, "x", "krs022/C/missing", 1, md5.getHashFromString("x"))};
    std::vector<std::string> seen;
    // The result is an index into the list, here 2 for b.rom. The check stops there, so the
    // missing file at index 3 is not reported to the callback.
    EXPECT_EQ(firstCopyMismatch(list, mount, [&](const std::string& t) { seen.push_back(t); }), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{mount + "C/a.rom", mount + "C/b.rom"}))
        << "dirmake not examined";
    // With the hash of what is really stored, b.rom passes and the search goes on to the missing
    // file at index 3.
    list[2].hash = md5.getHashFromString("bbbc");
    EXPECT_EQ(firstCopyMismatch(list, mount), 3u) << "a missing file is a mismatch";
    list.pop_back();
    list.push_back(entry(fileappend, 5, "FileChunk1", "krs022/C/a.rom", 4, md5.getHashFromString("aaaa")));
    // The size of the list, 4 here, means that no mismatch was found; it is one past the last
    // valid index, so a caller must compare before using it to reach an entry.
    EXPECT_EQ(firstCopyMismatch(list, mount), list.size());
}

TEST(RepositoryLayout, NamesTheStoreCanHold) {
    // The names with escapes are valid UTF-8 sequences of two, three and four bytes.
    for (const char* good : {"FW1.rom", "fw 2.ROM", "image-\xc3\xa9.bin", "\xe2\x82\xac.rom", "\xf0\x9f\x98\x80"}) {
        std::string why;
        EXPECT_TRUE(storeCanHoldName(good, why)) << good << ": " << why;
    }
    // The length given for "a\0b" keeps the zero byte inside the name; a plain literal would end
    // at "a". The last ones are malformed UTF-8: sequences cut short, an overlong form of the
    // slash, a surrogate and a code point above U+10FFFF.
    const std::string bad[] = {"", ".", "..", "a<b", "a>b", "a:b", "a*b", "a?b", "a\"b", "a|b", "a\\b", "a/b",
                               std::string("a\0b", 3), "a\tb", "a\x7f", "FW\xff.rom", "\xc3", "\xc0\xaf",
                               "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
    for (const std::string& name : bad) {
        std::string why;
        EXPECT_FALSE(storeCanHoldName(name, why)) << name;
        EXPECT_FALSE(why.empty());
    }
    // Names that fold to the same text differ only in the case of ASCII letters, so the two
    // spellings of FW1.rom would be one file on a FAT volume.
    EXPECT_EQ(fatFoldedName("fw1.ROM"), fatFoldedName("FW1.rom"));
    EXPECT_NE(fatFoldedName("\xc3\xa9"), fatFoldedName("\xc3\x89")) << "only ASCII letters are folded";
}
