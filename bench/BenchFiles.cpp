#include "BenchFiles.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

bool writeScratchFile(const std::string& path, size_t mib) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<unsigned char> block(1 << 20);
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
    return std::fclose(f) == 0;
}

std::string runTool(const std::vector<std::string>& argv) {
    int fds[2];
    if (argv.empty() || pipe(fds) != 0)
        return "";
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

double median(std::vector<double> t) {
    if (t.empty())
        return 0;
    std::sort(t.begin(), t.end());
    size_t n = t.size();
    return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
}

bool prepareFile(int argc, char** argv, FileArgs& args) {
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc)
            args.runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-m") && i + 1 < argc)
            args.mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        else
            args.path = argv[i];
    }
    if (args.path.empty()) {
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
    if (args.scratch.empty())
        return;
    unlink(args.path.c_str());
    rmdir(args.scratch.c_str());
}

PairTimes timeInterleaved(int runs, const std::function<std::string()>& first,
                          const std::function<std::string()>& second) {
    using Clock = std::chrono::steady_clock;
    PairTimes t;
    t.firstResult = first();
    t.secondResult = second();
    for (int i = 0; i < runs; i++) {
        for (int k = 0; k < 2; k++) {
            const bool isFirst = (i + k) % 2 == 0;
            const auto start = Clock::now();
            const std::string result = isFirst ? first() : second();
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            (isFirst ? t.first : t.second).push_back(took);
            t.stable = t.stable && result == (isFirst ? t.firstResult : t.secondResult);
        }
    }
    return t;
}

} // namespace bench
