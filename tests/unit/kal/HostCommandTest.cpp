// Programs started without a shell: exit statuses, output, what the program inherits, and
// daemons that are started but not waited for.
#include "HostCommand.h"
#include "KalFixture.h"

#include <fcntl.h>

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
