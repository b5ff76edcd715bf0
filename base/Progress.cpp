#include "base/Progress.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace {

struct State {
    bool known = false;   // the terminals have been looked at
    int fd = 2;           // where the lines go
    bool active = false;  // fd is a terminal
    bool rewrite = false; // short-lived lines are rewritten in place (the document is elsewhere)
    bool pending = false; // a short-lived line is on the terminal, without its line end
};

State& state() {
    static State s;
    return s;
}

// "Erase to the end of the line" after a carriage return: the new line covers the old.
const char* const kRewrite = "\r\033[K";

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // progress is never worth failing a run for
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Device names and file names come from outside: a byte that is not printable ASCII could
// be part of a terminal control sequence, so it is shown as '?'.
std::string printable(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return out;
}

void sleepWhole(unsigned seconds) {
    while (seconds > 0)
        seconds = sleep(seconds);
}

void nanosleepWhole(unsigned long milliseconds) {
    timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void sleepOneSecond() {
    sleepWhole(1);
}
void nanosleepOneSecond() {
    nanosleepWhole(1000);
}

} // namespace

bool Progress::active() {
    State& s = state();
    if (!s.known) {
        s.known = true;
        s.fd = 2;
        s.active = isatty(2) == 1;
        s.rewrite = isatty(1) != 1;
    }
    return s.active;
}

void Progress::useForTesting(int fd, bool documentOnTerminal) {
    State& s = state();
    s = State();
    if (fd >= 0) {
        s.known = true;
        s.fd = fd;
        s.active = isatty(fd) == 1;
        s.rewrite = !documentOnTerminal;
    }
}

void Progress::line(const std::string& text) {
    State& s = state();
    writeAll(s.fd, std::string(s.pending ? kRewrite : "") + "sastarnie: " + printable(text) + "\n");
    s.pending = false;
}

void Progress::transient(const std::string& text, bool worthALine) {
    State& s = state();
    if (s.rewrite) {
        writeAll(s.fd, kRewrite + ("sastarnie: " + printable(text)));
        s.pending = true;
    } else if (worthALine) {
        line(text);
    }
}

void Progress::done() {
    State& s = state();
    if (s.pending) {
        writeAll(s.fd, kRewrite);
        s.pending = false;
    }
}

void Progress::step(const std::string& text) {
    if (active())
        line(text);
}

void Progress::chunk(const std::string& text, unsigned long long done, unsigned long long total) {
    if (!active())
        return;
    const unsigned long long percent = total == 0 ? 100 : done * 100 / total;
    transient(text + ": " + std::to_string(done) + " of " + std::to_string(total) + " bytes (" +
                  std::to_string(percent) + "%)",
              done >= total);
}

void Progress::poll(const std::string& text, unsigned n, unsigned max) {
    if (active())
        transient(text + ": poll " + std::to_string(n) + " of " + std::to_string(max), n == 1 || n % 10 == 0);
}

unsigned Progress::wait(unsigned seconds, const std::string& why) {
    // A second is not worth a countdown (polls sleep one at a time, thousands of times).
    if (!active() || seconds < 2) {
        sleepWhole(seconds); // exactly the one sleep a run without a terminal makes
        return seconds;
    }
    countdown(seconds, why, sleepOneSecond);
    return seconds;
}

void Progress::waitMilliseconds(unsigned long milliseconds, const std::string& why) {
    if (!active() || milliseconds < 2000) {
        nanosleepWhole(milliseconds); // exactly the one sleep a run without a terminal makes
        return;
    }
    countdown(static_cast<unsigned>(milliseconds / 1000), why, nanosleepOneSecond);
    if (milliseconds % 1000 != 0)
        nanosleepWhole(milliseconds % 1000);
}

void Progress::countdown(unsigned seconds, const std::string& why, void (*sleepOne)()) {
    for (unsigned left = seconds; left > 0; left--) {
        transient(why + ": " + std::to_string(left) + " s left", left == seconds || left % 10 == 0);
        sleepOne();
    }
    done();
}
