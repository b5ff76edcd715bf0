// Pieces the file benchmarks share: a scratch file of reproducible, incompressible bytes,
// a program run without a shell whose standard output and processor time are kept, and
// the median of run times.
#ifndef TARN_BENCH_BENCHFILES_H
#define TARN_BENCH_BENCHFILES_H

#include <string>
#include <vector>

namespace bench {

// Writes `mib` MiB of xorshift bytes to path; false on a write error.
bool writeScratchFile(const std::string& path, size_t mib);
// Runs argv[0] (searched in PATH) with argv, without a shell; its standard output, or ""
// when it cannot be started or does not exit with 0.
std::string runTool(const std::vector<std::string>& argv);
double median(std::vector<double> t);

// One run of a program as a process of its own: its standard output ("" when it could not
// be started or did not exit with 0), wall time, and processor time (user + system, from
// wait4) in seconds.
struct ProcessRun {
    std::string output;
    double wall = 0;
    double cpu = 0;
};
ProcessRun runProcess(const std::vector<std::string>& argv);

// The program `name` beside the running benchmark (argv0's folder).
std::string besideMe(const char* argv0, const char* name);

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

// `runs` runs of each of two programs, one process per run, after one warm-up run of each
// (page cache), the order alternating so that a change of the machine's load falls on
// both. `stable` says whether every run printed its warm-up's output.
struct PairRuns {
    std::vector<double> firstWall, secondWall, firstCpu, secondCpu;
    std::string firstOutput, secondOutput;
    bool stable = true;
};
PairRuns runInterleaved(int runs, const std::vector<std::string>& first, const std::vector<std::string>& second);

// The medians of a PairRuns as the file benchmarks print them: wall time, throughput and
// processor time of each, and the ratio of the medians (first / second).
void printPair(const PairRuns& t, double sizeMiB, const char* firstName, const char* secondName);

} // namespace bench

#endif
