// The installer stand-in: what it installs and removes, and the failures the world asks for.
#include "MgmtFixture.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

int runInstaller(const char* action) {
    std::string script = std::string(MGMTSIM_BUILD_DIR) + "/tarnmosaicinstall.sh";
    char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(action), nullptr};
    pid_t pid;
    // The child gets this process's environment, which is how the tests' setenv and unsetenv calls
    // reach the script. posix_spawn does no PATH search, hence the full path.
    if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A script ended by a signal gives -1, as does a failed spawn, so neither can pass for an exit
    // status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

class InstallerTest : public MgmtTest {
protected:
    std::string installed() {
        // The folder follows the pointer width of the test build: 4 bytes selects i386, otherwise
        // x86_64.
        return m_root + (sizeof(void*) == 4 ? "/usr/lib/i386-linux-gnu" : "/usr/lib/x86_64-linux-gnu") +
               "/libjoltipm32.so";
    }
    void installer(const json& settings) {
        // Starts from defaultTopology() on each call, so settings from an earlier call do not
        // carry over.
        json t = defaultTopology();
        t["installer"] = settings;
        writeTopology(t);
    }
};

TEST_F(InstallerTest, InstallPutsTheLibraryWhereTheLoaderLooksAndUninstallRemovesIt) {
    ASSERT_EQ(runInstaller("install"), 0);
    ASSERT_TRUE(fs::exists(installed()));
    EXPECT_EQ(fs::file_size(installed()), fs::file_size(JOLT_LIBRARY));
    // The installed copy is the working library.
    void* lib = dlopen(installed().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "JOLTIPMCommand"), nullptr);
    dlclose(lib);
    EXPECT_EQ(lastJournal()["src"], "installer");
    ASSERT_EQ(runInstaller("uninstall"), 0);
    EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(InstallerTest, TheWorldDecidesFailuresAndTheStartingState) {
    installer({{"install_fails", true}});
    EXPECT_EQ(runInstaller("install"), 1);
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_EQ(runInstaller("prepare"), 0);
    EXPECT_FALSE(fs::exists(installed())) << "not preinstalled";
    installer({{"preinstalled", true}, {"uninstall_fails", true}});
    // Puts the library in place, so the check after the failing uninstall shows that the file was
    // left alone.
    EXPECT_EQ(runInstaller("prepare"), 0);
    EXPECT_TRUE(fs::exists(installed()));
    EXPECT_EQ(runInstaller("uninstall"), 1);
    EXPECT_TRUE(fs::exists(installed()));
    // The world's own library wins over the build's one that the sandbox names.
    installer({{"library", "missing.so"}});
    // Names a library that exists, so the failure has to come from the world's missing.so.
    setenv("TARN_SIM_IPMI_LIB", JOLT_LIBRARY, 1);
    EXPECT_EQ(runInstaller("install"), 1);
    // The variable belongs to the whole test process and would otherwise reach scripts started by
    // later tests.
    unsetenv("TARN_SIM_IPMI_LIB");
}

TEST_F(InstallerTest, WithoutAWorldItTouchesNothing) {
    unsetenv("TARN_SIM_WORLD");
    // Status 2 sets this apart from the 1 returned for failures the world asks for.
    EXPECT_EQ(runInstaller("install"), 2);
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_EQ(runInstaller("bogus"), 2);
}
