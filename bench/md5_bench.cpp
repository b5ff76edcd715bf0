// MD5 of a file by the program (md5wrapper::getHashFromFile in digest_file) beside the
// system's md5sum, each run a whole process of its own.
//
//   md5_bench [FILE] [-n RUNS] [-m MIB]
//
// Without FILE a file of MIB MiB (default 256) is written to a scratch folder and removed
// afterwards. Each tool hashes the file RUNS times (default 5) after one warm-up run, so
// both read from the page cache; the runs of the two alternate, and the median wall and
// processor times of each and the ratios of the medians are printed. Both must print the
// same line.
#include "BenchFiles.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    bench::FileArgs args;
    if (!bench::prepareFile(argc, argv, args))
        return 2;
    const std::string path = args.path;
    const bench::PairRuns t =
        bench::runInterleaved(args.runs, {bench::besideMe(argv[0], "digest_file"), "md5", path}, {"md5sum", path});
    std::printf("file %s, %.1f MiB, %d interleaved runs each, one process per run (%zu-bit build)\n", path.c_str(),
                args.sizeMiB, args.runs, sizeof(void*) * 8);
    bench::printPair(t, args.sizeMiB, "digest_file", "md5sum");
    std::printf("digest %s", t.firstOutput.substr(0, 32).c_str());
    std::printf("%s\n", t.firstOutput == t.secondOutput ? ", the same from both" : "");
    bench::removeScratch(args);
    if (t.firstOutput != t.secondOutput || !t.stable) {
        std::fprintf(stderr, "digests differ\n");
        return 1;
    }
    return 0;
}
