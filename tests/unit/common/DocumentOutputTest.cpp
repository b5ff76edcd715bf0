// The document's output file: replaced only when complete, never confused with an input.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/DocumentOutput.h"
#include "tests/unit/TempDir.h"

namespace {
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(DocumentOutput, RegularFileIsReplacedOnlyWhenTheDocumentIsComplete) {
    TempDir dir;
    const auto target = dir.path() / "FW1.rom";
    std::ofstream(target) << "an image the run reads";
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    DocumentOutput out;
    ASSERT_TRUE(out.open(target.string()));
    out.write("<?xml");
    out.write(" piece two");
    // Until the end the old file is whole, and what is written is a hidden file beside it.
    EXPECT_EQ(slurp(target), "an image the run reads");
    const auto during = names(dir.path());
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0].rfind(".FW1.rom.", 0), 0u) << during[0];
    // Both are the run's own: the old file and the one that will take its name.
    struct stat hidden;
    ASSERT_EQ(stat((dir.path() / during[0]).c_str(), &hidden), 0);
    const std::vector<FileIdentity> expected = {{hidden.st_dev, hidden.st_ino},
                                                {before.st_dev, before.st_ino}};
    EXPECT_EQ(out.files(), expected);

    out.finish();
    EXPECT_EQ(slurp(target), "<?xml piece two");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"FW1.rom"});
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
}

TEST(DocumentOutput, NewFileAppearsAtTheEndAndOtherTargetsAreWrittenDirectly) {
    TempDir dir;
    const auto target = dir.path() / "out.xml";
    {
        DocumentOutput out;
        ASSERT_TRUE(out.open(target.string()));
        out.write("doc");
        EXPECT_FALSE(std::filesystem::exists(target));
    } // the destructor finishes
    EXPECT_EQ(slurp(target), "doc");

    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        DocumentOutput out;
        ASSERT_TRUE(out.open(fifo.string()));
        out.write("through the pipe");
    }
    char buffer[64] = {};
    EXPECT_EQ(read(reader, buffer, sizeof buffer), 16);
    EXPECT_STREQ(buffer, "through the pipe");
    close(reader);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"fifo", "out.xml"}));

    DocumentOutput missing;
    EXPECT_FALSE(missing.open((dir.path() / "no" / "out.xml").string()));
}

TEST(DocumentOutput, FileInAFolderWithoutRoomForANewOneIsWrittenAtTheEnd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    TempDir dir; // root's folder: another user may write the file but make nothing beside it
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const auto target = dir.path() / "FW1.rom";
    std::ofstream(target) << "an image the run reads";
    const uid_t nobody = 65534;
    ASSERT_EQ(chown(target.c_str(), nobody, nobody), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(10);
        DocumentOutput out;
        if (!out.open(target.string()))
            _exit(11);
        out.write("<?xml");
        out.write(" doc");
        if (slurp(target) != "an image the run reads" || out.files().size() != 1)
            _exit(12); // untouched until the end
        out.finish();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(target), "<?xml doc");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"FW1.rom"});
}

// A document whose writing stops half way (the file size limit here, a full disk alike) never
// takes the old file's place; the half-written replacement is removed.
TEST(DocumentOutput, DocumentCutShortLeavesTheOldFile) {
    TempDir dir;
    const auto target = dir.path() / "inventory.xml";
    std::ofstream(target) << "the last complete document";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN); // writes past the limit fail with EFBIG instead
        const struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        freopen("/dev/null", "w", stderr);
        DocumentOutput out;
        if (!out.open(target.string()))
            _exit(2);
        out.write(std::string(60, 'a'));
        out.write(std::string(60, 'b')); // runs past the limit
        out.write("</SVMInventory>");
        out.finish();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(target), "the last complete document");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"inventory.xml"});
}
