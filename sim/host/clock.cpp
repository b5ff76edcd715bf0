// The virtual clock: the sleep family returns at once and moves virtual time forward by
// the requested duration; the time functions report real time plus that offset. Every
// sleep is journalled with what was asked for, so tests can check a program's waits
// without waiting.
#include "sim/common/World.h"
#include "sim/host/Host.h"

#include <cerrno>
#include <ctime>

#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

namespace {

int64_t rawNs(clockid_t id) {
    struct timespec ts {};
    syscall(SYS_clock_gettime, id, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool shifted(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW ||
           id == CLOCK_REALTIME_COARSE || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME;
}

int64_t virtualNs(clockid_t id) {
    int64_t ns = rawNs(id);
    return shifted(id) ? ns + tarnsim::clockOffsetNs() : ns;
}

void slept(const char* fn, int64_t ns) {
    if (ns < 0)
        ns = 0;
    tarnsim::advanceClockNs(ns);
    tarnsim::json line = {{"op", "sleep"}, {"fn", fn}, {"ns", ns}, {"seconds", double(ns) / 1e9}};
    // storage.json's "host_faults" match a sleep by its fields ({"op": "sleep", "seconds": 20});
    // the one action is a signal raised in the program while it sleeps.
    const tarnsim::json& topo = tarnsim::topology("storage.json");
    if (topo.is_object() && topo.contains("host_faults")) {
        tarnsim::json fault = tarnsim::matchFault("host", topo["host_faults"], line);
        if (!fault.is_null())
            line["fault"] = fault;
    }
    tarnsim::journal("host", line);
}

int64_t tsNs(const struct timespec* ts) { return int64_t(ts->tv_sec) * 1000000000LL + ts->tv_nsec; }

bool validTs(const struct timespec* ts) { return ts && ts->tv_nsec >= 0 && ts->tv_nsec < 1000000000L && ts->tv_sec >= 0; }

} // namespace


TARN_HOST_EXPORT unsigned int sleep(unsigned int seconds) {
    slept("sleep", int64_t(seconds) * 1000000000LL);
    return 0;
}

TARN_HOST_EXPORT int usleep(useconds_t usec) {
    slept("usleep", int64_t(usec) * 1000LL);
    return 0;
}

TARN_HOST_EXPORT int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (!validTs(req)) {
        errno = EINVAL;
        return -1;
    }
    slept("nanosleep", tsNs(req));
    if (rem)
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

TARN_HOST_EXPORT int clock_nanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem) {
    if (!validTs(req))
        return EINVAL;
    int64_t ns = tsNs(req);
    if (flags & TIMER_ABSTIME)
        ns -= virtualNs(id);
    slept("clock_nanosleep", ns);
    if (rem && !(flags & TIMER_ABSTIME))
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

TARN_HOST_EXPORT int clock_gettime(clockid_t id, struct timespec* ts) {
    struct timespec raw {};
    if (syscall(SYS_clock_gettime, id, &raw) != 0)
        return -1;
    if (shifted(id)) {
        int64_t ns = tsNs(&raw) + tarnsim::clockOffsetNs();
        raw.tv_sec = time_t(ns / 1000000000LL);
        raw.tv_nsec = long(ns % 1000000000LL);
    }
    *ts = raw;
    return 0;
}

TARN_HOST_EXPORT int gettimeofday(struct timeval* tv, void* tz) {
    struct timeval* volatile out = tv; // callers may pass null despite the prototype
    (void)tz;
    if (out) {
        int64_t ns = virtualNs(CLOCK_REALTIME);
        out->tv_sec = time_t(ns / 1000000000LL);
        out->tv_usec = suseconds_t((ns % 1000000000LL) / 1000);
    }
    return 0;
}

TARN_HOST_EXPORT time_t time(time_t* out) {
    time_t t = time_t(virtualNs(CLOCK_REALTIME) / 1000000000LL);
    if (out)
        *out = t;
    return t;
}

// The elapsed-time result of times() follows the virtual clock too; the process times
// in the record are the real ones.
TARN_HOST_EXPORT clock_t times(struct tms* buf) {
    struct tms local {};
    clock_t real = clock_t(syscall(SYS_times, buf ? buf : &local));
    long hz = sysconf(_SC_CLK_TCK);
    return real + clock_t(tarnsim::clockOffsetNs() / (1000000000LL / (hz > 0 ? hz : 100)));
}

