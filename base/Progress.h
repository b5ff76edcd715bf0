// Progress of long work, for a person watching a run.
//
// Lines go to standard error, and only when standard error is a terminal: for a calling
// program nothing changes (standard output carries the XML document alone, and a wait is
// the same single sleep as without this facility). On a terminal, a wait sleeps second
// by second to show the seconds left.
//
// When standard output is not a terminal, short-lived lines (waits, polls, chunks) are
// rewritten in place; when it is one too, every line stands on its own so that none is
// drawn over the document, and the short-lived ones are thinned out.
//
// Depends on the C library only, so every layer may use it.
#ifndef TARN_COMMON_PROGRESS_H
#define TARN_COMMON_PROGRESS_H

#include <string>

class Progress {
public:
    // What the run works on now, on a line of its own ("Updating Vireo Controller 0").
    static void step(const std::string& text);
    // A transfer in pieces: "TEXT: DONE of TOTAL bytes (P%)".
    static void chunk(const std::string& text, unsigned long long done, unsigned long long total);
    // A poll of long-running work: "TEXT: poll N of MAX".
    static void poll(const std::string& text, unsigned n, unsigned max);
    // Sleeps `seconds` whole seconds, also when a signal cuts a sleep short; on a terminal
    // the line "WHY: N s left" counts down (from 2 s on). Returns `seconds`.
    static unsigned wait(unsigned seconds, const std::string& why);
    // The same in milliseconds, as nanosleep: without a terminal one nanosleep of the whole
    // time (resumed with what is left after a signal); on a terminal from 2 s on, a
    // countdown of whole seconds and then the part of a second that is left.
    static void waitMilliseconds(unsigned long milliseconds, const std::string& why);
    // Ends a short-lived line, so that what follows starts on a fresh one.
    static void done();

    // Tests: report to `fd` (when it is a terminal) as though it were standard error, and
    // take `documentOnTerminal` for whether standard output is one; fd -1 goes back to
    // standard error and the real standard output.
    static void useForTesting(int fd, bool documentOnTerminal);

private:
    static bool active();
    static void transient(const std::string& text, bool worthALine);
    static void line(const std::string& text);
    static void countdown(unsigned seconds, const std::string& why, void (*sleepOneSecond)());
};

#endif
