// SIGTERM, SIGINT and SIGHUP during a run: they are taken as a request to stop, never as a
// kill. A flash or download in progress runs to its end (a device cut off half-way can be
// left without firmware); the run stops at its next step, through the same clean-up as a
// failure, so that nothing it set up stays behind (store session, attached partitions,
// mounts, rules, driver library, drop box, a half-written output file).
//
// The handler only records the signal (and, on a terminal, says on standard error why the
// program has not ended yet). Depends on the C library only, so every layer may use it.
#ifndef TARN_BASE_INTERRUPTION_H
#define TARN_BASE_INTERRUPTION_H

namespace Interruption {

// Takes the three signals from now on for the rest of the process. Interrupted system
// calls are restarted, so no read, write or wait sees a signal.
void install();
// The first signal received, or 0.
int requested();
// While one lives, a device is being flashed: a signal is held and the person at a
// terminal told so.
class FlashInProgress {
public:
    FlashInProgress();
    ~FlashInProgress();
    FlashInProgress(const FlashInProgress&) = delete;
    FlashInProgress& operator=(const FlashInProgress&) = delete;
};
// Tests: forget a recorded signal.
void resetForTesting();

} // namespace Interruption

#endif
