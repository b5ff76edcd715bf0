// Pieces the file benchmarks share: a scratch file of reproducible, incompressible bytes,
// a tool run without a shell whose standard output is kept, and the median of run times.
#ifndef TARN_BENCH_BENCHFILES_H
#define TARN_BENCH_BENCHFILES_H

#include <functional>
#include <string>
#include <vector>

namespace bench {

// Writes `mib` MiB of xorshift bytes to path; false on a write error.
bool writeScratchFile(const std::string& path, size_t mib);
// Runs argv[0] (searched in PATH) with argv, without a shell; its standard output, or ""
// when it cannot be started or does not exit with 0.
std::string runTool(const std::vector<std::string>& argv);
double median(std::vector<double> t);

// The command line of a file benchmark, `[FILE] [-n RUNS] [-m MIB]`: without FILE a file
// of MIB MiB (default 256) is written to a scratch folder, which removeScratch removes.
struct FileArgs {
    std::string path;
    std::string scratch; // the scratch folder, empty when FILE was given
    int runs = 5;
    size_t mib = 256;
    double sizeMiB = 0;
};
bool prepareFile(int argc, char** argv, FileArgs& args);
void removeScratch(const FileArgs& args);

// Times `runs` runs of each of two tasks after one warm-up run of each (page cache, code
// paths), the order alternating so that a change of the machine's load falls on both. A
// task returns its result; `stable` says whether every run gave its warm-up's result.
struct PairTimes {
    std::vector<double> first, second;
    std::string firstResult, secondResult;
    bool stable = true;
};
PairTimes timeInterleaved(int runs, const std::function<std::string()>& first,
                          const std::function<std::string()>& second);

} // namespace bench

#endif
