// Progress lines: written only to a terminal, rewritten in place while the document goes
// elsewhere, whole and thinned out when it shares the terminal. (Waits, which sleep, are
// tested under the virtual clock with the embedded store library, KalProgressTest.)
#include "base/Progress.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal in raw mode: what is written to its terminal side arrives unchanged on
// the other.
class Pty {
public:
    // If any step here fails, m_terminal stays -1, which each test catches with ASSERT_GE before
    // using it. O_NOCTTY keeps the pair from becoming the test process's controlling terminal.
    Pty() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            return;
        m_terminal = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        termios t{};
        if (m_terminal >= 0 && tcgetattr(m_terminal, &t) == 0) {
            // Raw mode turns off output processing, which would otherwise send each "\n" as "\r\n"
            // and break the exact comparisons.
            cfmakeraw(&t);
            tcsetattr(m_terminal, TCSANOW, &t);
        }
    }
    ~Pty() {
        // Progress is detached before the close, so it is not left with a descriptor number that
        // the next Pty may get again.
        Progress::useForTesting(-1, false);
        if (m_terminal >= 0)
            close(m_terminal);
        if (m_master >= 0)
            close(m_master);
    }
    int terminal() const { return m_terminal; }
    // Everything written so far.
    std::string read() const {
        std::string out;
        char buf[4096];
        pollfd p{m_master, POLLIN, 0};
        // A read with nothing pending would block, so 50 ms of silence counts as the end of the
        // output. Reading also consumes: a second call returns only what was written since.
        while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int m_master = -1;
    int m_terminal = -1;
};

// Return to column one, then clear to the end of the line, so a shorter text leaves no tail of a
// longer one.
const std::string kErase = "\r\033[K";

void someProgress() {
    Progress::step("Updating Vireo Controller 0");
    // 25 stops between multiples of ten, so the thinned output has to end at poll 20.
    for (unsigned n = 1; n <= 25; n++)
        Progress::poll("Embedded store", n, 3000);
    // 256 of 1024 is an unfinished transfer (25%), which shows only where lines are rewritten; the
    // finished one shows in both modes.
    Progress::chunk("Sending image", 256, 1024);
    Progress::chunk("Sending image", 1024, 1024);
    Progress::done();
    Progress::step("Vireo Controller 0: updated");
}

TEST(Progress, RewritesShortLivedLinesWhileTheDocumentGoesElsewhere) {
    Pty pty;
    ASSERT_GE(pty.terminal(), 0);
    Progress::useForTesting(pty.terminal(), false);
    someProgress();
    std::string polls;
    // No newline follows a poll: each text stays until the next erase replaces it.
    for (unsigned n = 1; n <= 25; n++)
        polls += kErase + "sastarnie: Embedded store: poll " + std::to_string(n) + " of 3000";
    EXPECT_EQ(pty.read(), "sastarnie: Updating Vireo Controller 0\n" + polls + kErase +
                              "sastarnie: Sending image: 256 of 1024 bytes (25%)" + kErase +
                              "sastarnie: Sending image: 1024 of 1024 bytes (100%)" + kErase +
                              "sastarnie: Vireo Controller 0: updated\n");
}

TEST(Progress, WholeLinesOnlyWhenTheDocumentSharesTheTerminal) {
    Pty pty;
    ASSERT_GE(pty.terminal(), 0);
    Progress::useForTesting(pty.terminal(), true);
    someProgress();
    // The 25 polls shrink to numbers 1, 10 and 20, and no erase sequence appears.
    EXPECT_EQ(pty.read(), "sastarnie: Updating Vireo Controller 0\n"
                          "sastarnie: Embedded store: poll 1 of 3000\n"
                          "sastarnie: Embedded store: poll 10 of 3000\n"
                          "sastarnie: Embedded store: poll 20 of 3000\n"
                          "sastarnie: Sending image: 1024 of 1024 bytes (100%)\n"
                          "sastarnie: Vireo Controller 0: updated\n");
}

// Device and file names come from outside; an escape sequence in one must not reach the
// terminal as such.
TEST(Progress, TextsFromOutsideCannotControlTheTerminal) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Replacement is byte for byte: ESC and BEL each become "?" while the printable "]0;owned"
    // between them stays, and a two-byte UTF-8 letter gives two.
    const Case cases[] = {
        {"escape sequence", "Updating \033]0;owned\007Disk", "Updating ?]0;owned?Disk"},
        {"carriage return", "Sending a\rb.bin", "Sending a?b.bin"},
        {"line feed", "x\ny", "x?y"},
        {"DEL and 8-bit bytes", "a\x7f\x9b\xc3\xa9", "a????"},
        {"printable ASCII unchanged", "SAS/SATA Backplane 0:0 ~!", "SAS/SATA Backplane 0:0 ~!"},
    };
    for (const Case& c : cases) {
        Pty pty;
        ASSERT_GE(pty.terminal(), 0);
        Progress::useForTesting(pty.terminal(), true);
        Progress::step(c.text);
        // 1 of 1 is already complete, so this line is printed even in the thinned mode.
        Progress::chunk(c.text, 1, 1);
        EXPECT_EQ(pty.read(), "sastarnie: " + c.shown + "\nsastarnie: " + c.shown + ": 1 of 1 bytes (100%)\n")
            << c.name;
    }
}

TEST(Progress, NothingWithoutATerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Progress::useForTesting(fds[1], false);
    someProgress();
    // A zero wait returns at once with 0, so the test does not sleep.
    EXPECT_EQ(Progress::wait(0, "Waiting"), 0u);
    Progress::waitMilliseconds(0, "Waiting");
    Progress::useForTesting(-1, false);
    // The only write end must be closed before the read: an empty pipe then reports end of file
    // (0) instead of blocking, while a stray byte would give 1.
    close(fds[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0) << "a pipe is no terminal: nothing is written to it";
    close(fds[0]);
}

} // namespace
