// Speed of the enclosure images' CRC-32 (crc32Bzip2 of Common/EnclosureFirmware) beside the
// system's cksum on the same file.
//
//   crc_bench [FILE] [-n RUNS] [-m MIB]
//
// cksum uses the same polynomial, most significant bit first and unreflected, but starts
// from 0 and runs the file's length through the CRC after the data. The benchmark reads
// the file in 1 MiB blocks as cksum does, chains crc32Bzip2 over them and finishes the
// cksum way, so both print the same value for the same work; the runs alternate, and the
// median wall time of each and the ratio of the medians are printed. The CRC alone over
// the file held in memory (as the program checks an image) is timed as well.
#include "BenchFiles.h"
#include "Common/EnclosureFirmware.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The cksum value of a file: "CRC SIZE", or "" when it cannot be read.
std::string cksumOf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    std::vector<unsigned char> block(1 << 20);
    U32 crc = 0;
    unsigned long long size = 0;
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) {
        crc = crc32Bzip2(block.data(), static_cast<size_t>(n), crc, false, false);
        size += static_cast<unsigned long long>(n);
    }
    close(fd);
    if (n < 0)
        return "";
    for (unsigned long long left = size; left != 0; left >>= 8) {
        const unsigned char b = static_cast<unsigned char>(left);
        crc = crc32Bzip2(&b, 1, crc, false, false);
    }
    return std::to_string(~crc) + " " + std::to_string(size);
}

// The first two fields of cksum's output line.
std::string systemCksum(const std::string& path) {
    const std::string out = bench::runTool({"cksum", path});
    const size_t second = out.find(' ');
    const size_t end = second == std::string::npos ? std::string::npos : out.find(' ', second + 1);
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
    const bench::PairTimes t = bench::timeInterleaved(
        args.runs, [&] { return cksumOf(path); }, [&] { return systemCksum(path); });

    const std::vector<unsigned char> data = wholeFile(path);
    std::vector<double> inMemory;
    U32 bzip2 = 0;
    for (int i = 0; i < args.runs; i++) {
        const auto start = std::chrono::steady_clock::now();
        bzip2 = crc32Bzip2(data.data(), data.size(), 0, true, true);
        inMemory.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    const double mOurs = bench::median(t.first), mRef = bench::median(t.second),
                 mMem = bench::median(inMemory);
    std::printf("file %s, %.1f MiB, %d interleaved runs each (%zu-bit build)\n", path.c_str(), args.sizeMiB,
                args.runs, sizeof(void*) * 8);
    std::printf("%-32s median %7.3f s (%7.1f MiB/s)  %s\n", "crc32Bzip2, file read in blocks", mOurs,
                args.sizeMiB / mOurs, t.firstResult.c_str());
    std::printf("%-32s median %7.3f s (%7.1f MiB/s)  %s\n", "cksum", mRef, args.sizeMiB / mRef,
                t.secondResult.c_str());
    std::printf("ratio of medians (ours / cksum): %.3f\n", mOurs / mRef);
    std::printf("%-32s median %7.3f s (%7.1f MiB/s)  BZIP2 CRC 0x%08x\n", "crc32Bzip2, file in memory", mMem,
                args.sizeMiB / mMem, bzip2);
    bench::removeScratch(args);
    if (t.firstResult != t.secondResult || !t.stable) {
        std::fprintf(stderr, "CRC values differ\n");
        return 1;
    }
    return 0;
}
