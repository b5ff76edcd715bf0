// peak_rss PROGRAM [ARG]...: runs PROGRAM and writes the largest resident set (KiB) of it
// and the processes it waited for to standard error, as "peak_rss_kib N", and its
// processor time (user + system, its own and its waited-for children's), as
// "cpu_seconds S", then exits with its status. A process forked from a large one starts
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
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0)
        return 125;
    std::fprintf(stderr, "peak_rss_kib %ld\n", usage.ru_maxrss);
    std::fprintf(stderr, "cpu_seconds %.6f\n",
                 static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
