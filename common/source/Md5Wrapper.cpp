#include "Md5Wrapper.h"

#include "Md5.h"

#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>

namespace {

// Blocks handed to the digest, as the callers' files have always been read.
constexpr size_t kReadBlock = 1024;
// The stream's own buffer: the file is fetched from the kernel in large reads, and the
// 1024-byte blocks are then copied out of memory, so the read calls do not dominate.
constexpr size_t kStreamBuffer = 256 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

md5wrapper::md5wrapper() : md5(new MD5) {}

md5wrapper::~md5wrapper() {
    delete md5;
}

std::string md5wrapper::getHashFromString(std::string text) {
    return hashit(std::move(text));
}

std::string md5wrapper::hashit(std::string text) {
    MD5_CTX ctx;
    md5->MD5Init(&ctx);
    // MD5Update takes an unsigned int length; feed very long texts in pieces.
    unsigned char* p = reinterpret_cast<unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        unsigned int n = left > std::numeric_limits<unsigned int>::max()
                             ? std::numeric_limits<unsigned int>::max()
                             : static_cast<unsigned int>(left);
        md5->MD5Update(&ctx, p, n);
        p += n;
        left -= n;
    }
    unsigned char digest[16];
    md5->MD5Final(digest, &ctx);
    return convToString(digest);
}

std::string md5wrapper::getHashFromFile(std::string filename) {
    // "e": the descriptor is not inherited by the programs the library runs.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename.c_str(), "rbe"));
    if (!file)
        return "-1";
    std::unique_ptr<char[]> streamBuffer(new char[kStreamBuffer]);
    std::setvbuf(file.get(), streamBuffer.get(), _IOFBF, kStreamBuffer);
    posix_fadvise(fileno(file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);

    MD5_CTX ctx;
    md5->MD5Init(&ctx);
    unsigned char block[kReadBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0)
        md5->MD5Update(&ctx, block, static_cast<unsigned int>(n));
    unsigned char digest[16];
    md5->MD5Final(digest, &ctx);
    file.reset(); // closed before the buffer it uses is freed
    return convToString(digest);
}

std::string md5wrapper::convToString(unsigned char* digest) {
    static const char hex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; i++) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return text;
}
