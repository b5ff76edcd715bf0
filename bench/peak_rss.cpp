// peak_rss PROGRAM [ARG]...: runs PROGRAM and writes the largest resident set (KiB) of it
// and the processes it waited for to standard error, as "peak_rss_kib N", its processor
// time (user + system) with that of the processes it waited for, as "cpu_seconds S", and
// its own alone (from the scheduler's count, in nanoseconds), as "cpu_seconds_self S",
// then exits with its status. A process forked from a large one starts
// with the large one's peak resident set, which the kernel keeps across exec; this helper
// is small, so what it reports is the program's own.
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: peak_rss PROGRAM [ARG]...\n");
        return 125;
    }
    pid_t pid = fork();
    if (pid < 0)
        return 125;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    // Its own run time is read while it is a zombie, before it is reaped.
    siginfo_t info {};
    double self = -1;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
        if (FILE* f = std::fopen(path, "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1)
                self = static_cast<double>(ns) / 1e9;
            std::fclose(f);
        }
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0)
        return 125;
    std::fprintf(stderr, "peak_rss_kib %ld\n", usage.ru_maxrss);
    std::fprintf(stderr, "cpu_seconds %.6f\n",
                 static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    if (self >= 0)
        std::fprintf(stderr, "cpu_seconds_self %.6f\n", self);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
