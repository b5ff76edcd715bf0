#include "base/Interruption.h"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_flashing = 0;
volatile sig_atomic_t g_terminal = 0;

void say(const char* text) {
    if (!g_terminal)
        return;
    // A progress line may stand on the terminal without its line end (a transfer, a
    // countdown): the text takes its place, on a line of its own, and the progress goes on
    // below it. At the start of a line, the sequence clears nothing.
    const char rewrite[] = "\r\033[K";
    ssize_t ignored = write(STDERR_FILENO, rewrite, sizeof rewrite - 1);
    ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Async-signal-safe only: a flag and write(2).
void onSignal(int number) {
    if (g_signal == 0)
        g_signal = number;
    if (g_flashing)
        say("sastarnie: a device is being flashed and is not interrupted (that could leave it without "
            "firmware); the run stops when the flash is done.\n");
    else
        say("sastarnie: stopping; cleaning up first.\n");
}

} // namespace

namespace Interruption {

void install() {
    g_terminal = isatty(STDERR_FILENO) ? 1 : 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&action.sa_mask, number);
    }
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}

int requested() {
    return g_signal;
}

FlashInProgress::FlashInProgress() {
    g_flashing = 1;
}

FlashInProgress::~FlashInProgress() {
    g_flashing = 0;
}

void resetForTesting() {
    g_signal = 0;
}

} // namespace Interruption
