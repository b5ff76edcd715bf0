// Hashing speed of md5wrapper::getHashFromFile beside the system's md5sum on the same file.
//
//   md5_bench [FILE] [-n RUNS] [-m MIB]
//
// Without FILE a file of MIB MiB (default 256) is written to a scratch folder and removed
// afterwards. Each tool hashes the file RUNS times (default 5) after one warm-up read, so
// both read from the page cache; the runs of the two alternate, and the median wall time
// of each and the ratio of the medians are printed.
#include "BenchFiles.h"
#include "Md5Wrapper.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    bench::FileArgs args;
    if (!bench::prepareFile(argc, argv, args))
        return 2;
    const std::string path = args.path;
    md5wrapper md5;
    const bench::PairTimes t = bench::timeInterleaved(
        args.runs, [&] { return md5.getHashFromFile(path); },
        [&] {
            return bench::runTool({"md5sum", path}).substr(0, 32);
        });
    const double mOurs = bench::median(t.first), mRef = bench::median(t.second);
    std::printf("file %s, %.1f MiB, %d interleaved runs each (%zu-bit build)\n", path.c_str(), args.sizeMiB,
                args.runs, sizeof(void*) * 8);
    std::printf("%-28s median %7.3f s (%7.1f MiB/s)  %s\n", "md5wrapper::getHashFromFile", mOurs,
                args.sizeMiB / mOurs, t.firstResult.c_str());
    std::printf("%-28s median %7.3f s (%7.1f MiB/s)  %s\n", "md5sum", mRef, args.sizeMiB / mRef,
                t.secondResult.c_str());
    std::printf("ratio of medians (ours / md5sum): %.3f\n", mOurs / mRef);
    bench::removeScratch(args);
    if (t.firstResult != t.secondResult || !t.stable) {
        std::fprintf(stderr, "digests differ\n");
        return 1;
    }
    return 0;
}
