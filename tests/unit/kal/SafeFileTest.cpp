// Opening log files and vetting files of the working folder: what a planted link, FIFO or
// writable file can and cannot make the program do.
#include "base/SafeFile.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up as a
// text mismatch.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(SafeFile, LogFileIsOnlyEverARegularFileOpenedWithoutFollowingALink) {
    TempDir dir;
    const std::string victim = dir.write("victim", "precious\n");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        bool opens;
        // The errno expected along with -1; cases that open do not look at it.
        int error;
    } cases[] = {
        {"nothing there", [](const std::string&) {}, true, 0},
        {"an earlier log", [&](const std::string&) { dir.write("log", "old run\n"); }, true, 0},
        {"link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
         false, ELOOP},
        {"link to nothing",
         [&](const std::string& p) { ASSERT_EQ(symlink(dir.file("made").c_str(), p.c_str()), 0); }, false,
         ELOOP},
        {"hard link to a file", [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); },
         false, EMLINK},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false, EINVAL},
        {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("log");
        // The cases share one path, so whatever the last one left must go first, a folder
        // included. remove_all deletes a symbolic link itself and not its target, so the victim
        // outlives the link cases.
        std::filesystem::remove_all(path);
        c.plant(path);
        // Cleared so that an errno left by the removal or the planting cannot pass for the one
        // openLogFile sets.
        errno = 0;
        const int fd = openLogFile(path);
        if (!c.opens) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // The caller must get a blocking descriptor, even if the open itself needed O_NONBLOCK to
        // avoid waiting on a FIFO.
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        auto buffer = descriptorBuffer(fd); // owns and closes fd
        std::ostream out(buffer.get());
        // The flush is needed because the file is read back while the buffer is still open. The
        // exact match then shows that earlier log text was replaced and not added to.
        out << "this run" << std::flush;
        EXPECT_EQ(slurp(path), "this run");
    }
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
}

TEST(SafeFile, WorkingFolderFilesOthersCouldHavePlantedAreUntrusted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "group ownership needs root";
    // Group 0 is accepted as a writer, so 0775 passes with group 0 while 0664 fails with group
    // 4321. The sticky bit does not excuse an open folder: 01777 is refused like 0777.
    struct Case {
        const char* what;
        mode_t file;
        gid_t group;
        mode_t folder;
        std::string reason; // after the path
    } cases[] = {
        {"owner only", 0755, 0, 0755, ""},
        {"group root may write", 0775, 0, 0755, ""},
        {"others may write", 0646, 0, 0755, " is writable by others (mode 0646)"},
        {"another group may write", 0664, 4321, 0755, " is writable by group 4321 (mode 0664)"},
        {"folder open to all", 0755, 0, 0777, ": its folder F is writable by others (mode 0777)"},
        {"sticky folder open to all", 0755, 0, 01777, ": its folder F is writable by others (mode 1777)"},
        {"folder group root may write", 0755, 0, 02775, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = dir.file("work");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string file = folder + "/libthing.so";
        std::ofstream(file) << "code";
        ASSERT_EQ(chown(file.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(file.c_str(), c.file), 0);
        // The mode given to mkdir is reduced by the umask, so 0777 or 02775 would not arrive
        // intact that way; chmod sets them exactly.
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        std::string expected = c.reason;
        // The folder's path is not known when the table is written, so " F " holds its place and
        // is swapped for the real path here. Reasons without it stay as they are.
        if (const size_t at = expected.find(" F "); at != std::string::npos)
            expected.replace(at, 3, " " + folder + " ");
        EXPECT_EQ(untrustedReason(file), expected.empty() ? "" : file + expected);
    }
}

TEST(SafeFile, LinkIsJudgedByBothFoldersAndMissingFilesAreLeftToTheCaller) {
    TempDir dir;
    const std::string safe = dir.file("safe"), open = dir.file("open");
    ASSERT_EQ(mkdir(safe.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    std::ofstream(open + "/libthing.so") << "code";
    ASSERT_EQ(chmod((open + "/libthing.so").c_str(), 0755), 0);
    ASSERT_EQ(symlink((open + "/libthing.so").c_str(), (safe + "/libthing.so").c_str()), 0);
    EXPECT_EQ(untrustedReason(safe + "/libthing.so"), "");
    // Only the folder of the link's target changes between the two checks, so the refusal must
    // come from there. The message still starts with the path that was asked about, the link.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EXPECT_EQ(untrustedReason(safe + "/libthing.so"),
              safe + "/libthing.so: its folder " + open + " is writable by others (mode 0777)");
    // An empty reason therefore does not mean that the file exists.
    EXPECT_EQ(untrustedReason(safe + "/missing.so"), "");
}
