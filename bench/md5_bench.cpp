// Hashing speed of md5wrapper::getHashFromFile beside the system's md5sum on the same file.
//
//   md5_bench [FILE] [-n RUNS] [-m MIB]
//
// Without FILE a file of MIB MiB (default 256) is written to a scratch folder and removed
// afterwards. Each tool hashes the file RUNS times (default 5) after one warm-up read, so
// both read from the page cache; the runs of the two alternate, and the median wall time
// of each and the ratio of the medians are printed.
#include "Md5Wrapper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

bool writeFile(const std::string& path, size_t mib) {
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

// Runs md5sum FILE without a shell and returns its digest text, or "" on failure.
std::string runMd5sum(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("md5sum", "md5sum", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char out[33] = {};
    ssize_t n = read(fds[0], out, 32);
    char rest[4096];
    while (read(fds[0], rest, sizeof rest) > 0) {
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != 32 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    return std::string(out, 32);
}

// The median of a set of wall times.
double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    size_t n = t.size();
    return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
}

template <class F> double timed(F hash, std::string& digest) {
    auto a = Clock::now();
    digest = hash();
    return seconds(a, Clock::now());
}

} // namespace

int main(int argc, char** argv) {
    std::string path;
    int runs = 5;
    size_t mib = 256;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-m") && i + 1 < argc)
            mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        else
            path = argv[i];
    }

    std::string scratch;
    if (path.empty()) {
        char dir[] = "/tmp/md5bench-XXXXXX";
        if (!mkdtemp(dir)) {
            std::perror("mkdtemp");
            return 2;
        }
        scratch = dir;
        path = scratch + "/data.bin";
        if (!writeFile(path, mib)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 2;
        }
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 2;
    }
    std::fseek(f, 0, SEEK_END);
    double sizeMiB = static_cast<double>(std::ftell(f)) / (1024.0 * 1024.0);
    std::fclose(f);

    // One warm-up pass each (page cache, code paths), then the runs interleaved, the order
    // alternating, so that a change of the machine's load falls on both alike.
    md5wrapper md5;
    auto ours = [&] { return md5.getHashFromFile(path); };
    auto ref = [&] { return runMd5sum(path); };
    std::string oursDigest = ours(), refDigest = ref(), d;
    std::vector<double> tOurs, tRef;
    bool stable = true;
    for (int i = 0; i < runs; i++) {
        for (int k = 0; k < 2; k++) {
            if ((i + k) % 2 == 0) {
                tOurs.push_back(timed(ours, d));
                stable = stable && d == oursDigest;
            } else {
                tRef.push_back(timed(ref, d));
                stable = stable && d == refDigest;
            }
        }
    }
    const double mOurs = median(tOurs), mRef = median(tRef);
    std::printf("file %s, %.1f MiB, %d interleaved runs each (%zu-bit build)\n", path.c_str(), sizeMiB, runs,
                sizeof(void*) * 8);
    std::printf("%-28s median %7.3f s (%7.1f MiB/s)  %s\n", "md5wrapper::getHashFromFile", mOurs, sizeMiB / mOurs,
                oursDigest.c_str());
    std::printf("%-28s median %7.3f s (%7.1f MiB/s)  %s\n", "md5sum", mRef, sizeMiB / mRef, refDigest.c_str());
    std::printf("ratio of medians (ours / md5sum): %.3f\n", mOurs / mRef);

    if (!scratch.empty()) {
        unlink(path.c_str());
        rmdir(scratch.c_str());
    }
    if (oursDigest != refDigest || !stable) {
        std::fprintf(stderr, "digests differ\n");
        return 1;
    }
    return 0;
}
