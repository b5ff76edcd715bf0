/*
 * Prepares an input file, runs programs on it as child processes and prints how their times
 * compare. prepareFile must come first: it settles path, run count and size in a FileArgs, and
 * removeScratch later uses the same struct to delete what was made. runInterleaved calls
 * runProcess for each run and collects the times in a PairRuns, which printPair reduces with
 * median.
 */
#include "BenchFiles.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

bool writeScratchFile(const std::string& path, size_t mib) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<unsigned char> block(1 << 20);
    // The state carries over from block to block, so the blocks differ. The seed must not be zero,
    // since xorshift never leaves zero.
    uint32_t x = 0x12345678;
    for (size_t m = 0; m < mib; m++) {
        for (auto& b : block) { // xorshift: incompressible, reproducible content
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) {
            std::fclose(f);
            return false;
        }
    }
    // Buffered bytes may only be written here, so a full disk can first show up in the result of
    // fclose.
    return std::fclose(f) == 0;
}

ProcessRun runProcess(const std::vector<std::string>& argv) {
    ProcessRun run;
    int fds[2];
    if (argv.empty() || pipe(fds) != 0)
        return run;
    // The pointers borrow the strings of argv, which outlive the exec; execvp needs the closing
    // null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork(); // the benchmark is small: the child's peak is not the point here
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent's copy of the write end must go, or the read loop below would never see end of
    // file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drained before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    // A failed fork must not reach wait4, where -1 means any child.
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return run;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Seconds and microseconds are summed apart: 1 s + 0 s and 700000 + 600000 us give 2.3.
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.output = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
    return run;
}

std::string besideMe(const char* argv0, const char* name) {
    const std::string me = argv0;
    const size_t slash = me.rfind('/');
    // Without a slash the result is "./name", which keeps execvp from searching PATH.
    return (slash == std::string::npos ? std::string(".") : me.substr(0, slash)) + "/" + name;
}

double median(std::vector<double> t) {
    if (t.empty())
        return 0;
    std::sort(t.begin(), t.end());
    size_t n = t.size();
    // Four times 1, 2, 4, 9 give (2 + 4) / 2 = 3.
    return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
}

bool prepareFile(int argc, char** argv, FileArgs& args) {
    for (int i = 1; i < argc; i++) {
        // Zero or text that is no number becomes 1, so there is at least one timed run.
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc)
            args.runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-m") && i + 1 < argc)
            args.mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        else
            args.path = argv[i];
    }
    if (args.path.empty()) {
        // A writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/tarnbench-XXXXXX";
        if (!mkdtemp(dir)) {
            std::perror("mkdtemp");
            return false;
        }
        args.scratch = dir;
        args.path = args.scratch + "/data.bin";
        if (!writeScratchFile(args.path, args.mib)) {
            std::fprintf(stderr, "cannot write %s\n", args.path.c_str());
            removeScratch(args);
            return false;
        }
    }
    FILE* f = std::fopen(args.path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", args.path.c_str());
        return false;
    }
    std::fseek(f, 0, SEEK_END);
    args.sizeMiB = static_cast<double>(std::ftell(f)) / (1024.0 * 1024.0);
    std::fclose(f);
    return true;
}

void removeScratch(const FileArgs& args) {
    // An empty scratch means the file is the user's own and must stay. Otherwise the file goes
    // first, as rmdir takes only an empty folder.
    if (args.scratch.empty())
        return;
    unlink(args.path.c_str());
    rmdir(args.scratch.c_str());
}

PairRuns runInterleaved(int runs, const std::vector<std::string>& first, const std::vector<std::string>& second) {
    PairRuns t;
    t.firstOutput = runProcess(first).output;
    t.secondOutput = runProcess(second).output;
    for (int i = 0; i < runs; i++) {
        for (int k = 0; k < 2; k++) {
            // Round 0 runs first, second; round 1 runs second, first.
            const bool isFirst = (i + k) % 2 == 0;
            const ProcessRun run = runProcess(isFirst ? first : second);
            (isFirst ? t.firstWall : t.secondWall).push_back(run.wall);
            (isFirst ? t.firstCpu : t.secondCpu).push_back(run.cpu);
            // A failed run has empty output, so it clears stable even when the warm-up failed
            // alike.
            t.stable = t.stable && !run.output.empty() && run.output == (isFirst ? t.firstOutput : t.secondOutput);
        }
    }
    return t;
}

void printPair(const PairRuns& t, double sizeMiB, const char* firstName, const char* secondName) {
    const double w1 = median(t.firstWall), w2 = median(t.secondWall);
    const double c1 = median(t.firstCpu), c2 = median(t.secondCpu);
    std::printf("%-12s median %7.3f s wall (%7.1f MiB/s), %7.3f s processor\n", firstName, w1, sizeMiB / w1, c1);
    std::printf("%-12s median %7.3f s wall (%7.1f MiB/s), %7.3f s processor\n", secondName, w2, sizeMiB / w2, c2);
    // A ratio above 1 means the first program took longer.
    std::printf("ratio of medians (%s / %s): wall %.3f, processor %.3f\n", firstName, secondName, w1 / w2,
                c1 / c2);
}

} // namespace bench
