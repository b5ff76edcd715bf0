// Programs started without a shell: exit statuses, output, what the program inherits, and
// daemons that are started but not waited for.
#include "HostCommand.h"
#include "KalFixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

using HostCommand = ScratchCwd;

TEST_F(HostCommand, ExitStatusAndOutput) {
    EXPECT_EQ(runProgram({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(runProgram({"/bin/sh", "-c", "kill -9 $$"}), 128 + 9);
    EXPECT_EQ(runProgram({"no-such-program-here"}), 127);
    EXPECT_EQ(runProgram({}), kProgramNotStarted);
    // Arguments travel as they are: nothing is split, expanded or run by a shell.
    EXPECT_EQ(runProgram({"printf", "%s|", "a b", "$HOME", "; rm -rf x"}, "out.txt"), 0);
    EXPECT_EQ(read("out.txt"), "a b|$HOME|; rm -rf x|");
    EXPECT_EQ(runProgram({"true"}, "missing-folder/out.txt"), kProgramNotStarted);
}

TEST_F(HostCommand, ProgramInheritsOnlyStandardDescriptors) {
    int leaked = open("leaked.txt", O_WRONLY | O_CREAT, 0600); // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    ASSERT_EQ(runProgram({"/bin/sh", "-c", "ls /proc/$$/fd"}, "fds.txt"), 0);
    close(leaked);
    EXPECT_EQ(lines("fds.txt"), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(HostCommand, DaemonIsStartedWithoutWaiting) {
    // The daemon waits for a file that only appears after startDaemon has returned.
    // (It gives up after some five seconds, so a start that waits for it fails instead of hanging.)
    EXPECT_EQ(startDaemon({"/bin/sh", "-c",
                           "i=0; while [ ! -e go ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
                           "[ -e go ] && echo ran > done.txt"}),
              0);
    touch("go");
    for (int i = 0; i < 500 && read("done.txt").empty(); i++)
        usleep(10000);
    EXPECT_EQ(read("done.txt"), "ran\n");
    EXPECT_EQ(startDaemon({"no-such-daemon-here"}), 127);
}

// The runner under the library's wrapper, as the device side calls it.
TEST_F(HostCommand, RunnerLooksUpNamesOnlyWhenAsked) {
    EXPECT_EQ(::runProgram("true", {"true"}), 127);
    ProgramOptions search;
    search.lookup = ProgramLookup::SearchPath;
    EXPECT_EQ(::runProgram("true", {"true"}, search), 0);
    // argv[0] is the caller's, not the path that runs.
    ProgramOptions out;
    out.stdoutPath = "argv0.txt";
    EXPECT_EQ(::runProgram("/bin/sh", {"named", "-c", "echo $0"}, out), 0);
    EXPECT_EQ(read("argv0.txt"), "named\n");
}

TEST_F(HostCommand, RunnerLogsThroughTheCallersLog) {
    std::vector<std::string> logged;
    ProgramOptions options;
    options.log = [&](const std::string& line) { logged.push_back(line); };
    EXPECT_EQ(::runProgram("/bin/sh", {"/bin/sh", "-c", "exit 3"}, options), 3);
    EXPECT_EQ(::runProgram("/no/such/program", {"/no/such/program"}, options), 127);
    options.stdoutPath = "missing-folder/out.txt";
    EXPECT_EQ(::runProgram("/bin/true", {"/bin/true"}, options), kProgramNotStarted);
    EXPECT_EQ(logged, (std::vector<std::string>{"Executing command /bin/sh -c exit 3 exit status 3",
                                                "Executing command /no/such/program exit status 127",
                                                "cannot open missing-folder/out.txt: No such file or directory"}));
    EXPECT_EQ(::runProgram("/bin/sh", {"/bin/sh", "-c", "exit 4"}), 4); // no log: nothing written
}

// SIGPIPE is ignored by this program; a program it starts gets the default action back.
TEST_F(HostCommand, ProgramGetsTheDefaultSigpipe) {
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    ProgramOptions out;
    out.stdoutPath = "status.txt";
    const int rc = ::runProgram("/bin/cat", {"cat", "/proc/self/status"}, out);
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_EQ(rc, 0);
    unsigned long long ignored = ~0ULL;
    for (const std::string& line : lines("status.txt"))
        if (line.rfind("SigIgn:", 0) == 0)
            ignored = std::stoull(line.substr(7), nullptr, 16);
    ASSERT_NE(ignored, ~0ULL);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST_F(HostCommand, DaemonRunsInASessionOfItsOwn) {
    ASSERT_EQ(startDaemon({"/bin/sh", "-c", "exec cat /proc/self/stat > stat.txt"}), 0);
    for (int i = 0; i < 500 && read("stat.txt").empty(); i++)
        usleep(10000);
    // pid (comm) state ppid pgrp session ...
    std::istringstream stat(read("stat.txt").substr(read("stat.txt").rfind(')') + 2));
    std::string state;
    long ppid = 0, group = 0, session = 0;
    stat >> state >> ppid >> group >> session;
    const long pid = std::stol(read("stat.txt"));
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, static_cast<long>(getsid(0)));
}

// A daemon is looked up before it is stopped: the path a shell would run, or nothing.
TEST_F(HostCommand, FindOnPathTakesTheFirstRunnableFile) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("b", 0755), 0);
    ASSERT_EQ(mkdir("c", 0755), 0);
    ASSERT_EQ(mkdir("c/tool", 0755), 0); // a folder of that name is no program
    touch("a/tool");                      // not executable
    touch("b/tool");
    ASSERT_EQ(chmod("b/tool", 0755), 0);
    const std::string cwd = m_dir.path();
    const char* old = getenv("PATH");
    const std::string saved = old ? old : "";
    struct Case {
        std::string path, name, found;
    } cases[] = {
        {cwd + "/c:" + cwd + "/a:" + cwd + "/b", "tool", cwd + "/b/tool"},
        {cwd + "/c:" + cwd + "/a", "tool", ""},
        {"", "tool", ""},
        {cwd + "/b", "missing", ""},
        {"", cwd + "/b/tool", cwd + "/b/tool"}, // a path stands as given
        {cwd + "/b", cwd + "/a/tool", ""},
    };
    for (const Case& c : cases) {
        setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(findOnPath(c.name), c.found) << c.path << " " << c.name;
    }
    setenv("PATH", saved.c_str(), 1);
}
