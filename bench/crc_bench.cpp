// Speed of the enclosure images' CRC-32 (crc32Bzip2 of Common/EnclosureFirmware) beside the
// system's cksum on the same file, each run a whole process of its own.
//
//   crc_bench [FILE] [-n RUNS] [-m MIB]
//
// cksum uses the same polynomial, most significant bit first and unreflected, but starts
// from 0 and runs the file's length through the CRC after the data. digest_file cksum
// reads the file in blocks, chains crc32Bzip2 over them and finishes the cksum way, so both
// print the same value for the same work; the runs alternate, and the median wall and
// processor times of each and the ratios of the medians are printed. The CRC alone over
// the file held in memory (as the program checks an image) is timed in this process too,
// in the form the processor allows and in the portable slicing-by-8.
#include "BenchFiles.h"
#include "Common/Crc32.h"
#include "Common/EnclosureFirmware.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The first two fields of a cksum output line.
std::string firstTwoFields(const std::string& out) {
    const size_t second = out.find(' ');
    const size_t end = second == std::string::npos ? std::string::npos : out.find_first_of(" \n", second + 1);
    return end == std::string::npos ? "" : out.substr(0, end);
}

std::vector<unsigned char> wholeFile(const std::string& path) {
    std::vector<unsigned char> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return data;
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

} // namespace

int main(int argc, char** argv) {
    bench::FileArgs args;
    if (!bench::prepareFile(argc, argv, args))
        return 2;
    const std::string path = args.path;
    const bench::PairRuns t =
        bench::runInterleaved(args.runs, {bench::besideMe(argv[0], "digest_file"), "cksum", path}, {"cksum", path});

    const std::vector<unsigned char> data = wholeFile(path);
    std::vector<double> inMemory, portable;
    U32 bzip2 = 0, slicing = 0;
    for (int i = 0; i < args.runs; i++) {
        auto start = std::chrono::steady_clock::now();
        bzip2 = crc32Bzip2(data.data(), data.size(), 0, true, true);
        inMemory.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
        slicing = ~crc32MsbPortable(data.data(), data.size(), 0xFFFFFFFFu);
        portable.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double mMem = bench::median(inMemory), mPortable = bench::median(portable);
    const std::string ours = firstTwoFields(t.firstOutput), theirs = firstTwoFields(t.secondOutput);
    std::printf("file %s, %.1f MiB, %d interleaved runs each, one process per run (%zu-bit build)\n", path.c_str(),
                args.sizeMiB, args.runs, sizeof(void*) * 8);
    bench::printPair(t, args.sizeMiB, "digest_file", "cksum");
    std::printf("cksum value %s%s\n", ours.c_str(), ours == theirs ? ", the same from both" : "");
    std::printf("crc32Bzip2 of the file in memory (%s): median %7.3f s (%7.1f MiB/s), BZIP2 CRC 0x%08x\n",
                crc32MsbCarryLessAvailable() ? "carry-less multiplication" : "slicing-by-8", mMem,
                args.sizeMiB / mMem, bzip2);
    std::printf("slicing-by-8 alone, in memory:   median %7.3f s (%7.1f MiB/s), BZIP2 CRC 0x%08x\n", mPortable,
                args.sizeMiB / mPortable, slicing);
    bench::removeScratch(args);
    if (ours.empty() || ours != theirs || !t.stable || slicing != bzip2) {
        std::fprintf(stderr, "CRC values differ\n");
        return 1;
    }
    return 0;
}
