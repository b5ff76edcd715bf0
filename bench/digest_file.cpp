// digest_file md5|cksum FILE: the program's own digest of one file, as a process of its
// own, so that md5_bench and crc_bench time it whole (start-up, reads, digest) exactly as
// they time md5sum and cksum.
//   md5    md5wrapper::getHashFromFile, printed as md5sum prints it ("HASH  FILE")
//   cksum  crc32Bzip2 over the file read in 64 KiB blocks, finished the way cksum finishes
//          (the CRC starts from 0 and takes the file's length after the data): "CRC SIZE"
#include "Common/EnclosureFirmware.h"
#include "Md5Wrapper.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int cksumOf(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    static unsigned char block[64 * 1024];
    U32 crc = 0;
    unsigned long long size = 0;
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) {
        crc = crc32Bzip2(block, static_cast<size_t>(n), crc, false, false);
        size += static_cast<unsigned long long>(n);
    }
    close(fd);
    if (n < 0)
        return 1;
    for (unsigned long long left = size; left != 0; left >>= 8) {
        const unsigned char b = static_cast<unsigned char>(left);
        crc = crc32Bzip2(&b, 1, crc, false, false);
    }
    std::printf("%u %llu\n", ~crc, size);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: digest_file md5|cksum FILE\n");
        return 2;
    }
    if (!std::strcmp(argv[1], "cksum"))
        return cksumOf(argv[2]);
    md5wrapper md5;
    const std::string hash = md5.getHashFromFile(argv[2]);
    if (hash == "-1")
        return 1;
    std::printf("%s  %s\n", hash.c_str(), argv[2]);
    return 0;
}
