// Progress of the embedded store library's waits and polls, under the virtual clock: on a
// terminal the wait after a "processing" reply counts down and every status poll is
// shown; without one nothing is written and the sleeps are exactly those of the protocol.
#include "base/Progress.h"
#include "KalSimFixture.h"
#include "SecureKarst.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

namespace {

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace

class KalProgress : public KalSim {
protected:
    // Begins a session, then has the controller answer "processing" to a partition index
    // query and report the sub-command pending twice.
    void processingQuery(secureKarst& k) {
        ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
        withFaults({{{"command", "GETPARTINDEX"}, {"reply", 0xFF}, {"polls", 2}}});
        clearJournal();
        EXPECT_EQ(k.getPartIndexInfo(), 0x03);
    }
};

TEST_F(KalProgress, OnATerminalTheWaitCountsDownAndPollsAreShown) {
    if (!inChild(JoltLib::Loadable))
        return;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    Progress::useForTesting(terminal, false);
    {
        secureKarst k;
        processingQuery(k);
        // The two seconds after "processing" are slept one by one to show what is left.
        EXPECT_EQ(sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
    }
    std::string shown = drain(master);
    for (const char* text : {"Waiting for the management controller: 2 s left",
                             "Waiting for the management controller: 1 s left",
                             "Embedded store: waiting for the command to complete: poll 1 of 3000",
                             "Embedded store: waiting for the command to complete: poll 3 of 3000"})
        EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the last short-lived line is cleared";
    Progress::useForTesting(-1, false);
    close(terminal);
    close(master);
}

TEST_F(KalProgress, WithoutATerminalNothingIsWrittenAndTheSleepsStayWhole) {
    if (!inChild(JoltLib::Loadable))
        return;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Progress::useForTesting(fds[1], false);
    {
        secureKarst k;
        processingQuery(k);
        EXPECT_EQ(sleeps(), (std::vector<double>{2, 1, 1, 1}));
    }
    Progress::useForTesting(-1, false);
    close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "");
    close(fds[0]);
}
