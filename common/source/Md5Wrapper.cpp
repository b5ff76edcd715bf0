#include "Md5Wrapper.h"

#include "Md5.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>

namespace {

// Blocks handed to the digest, as the callers' files have always been read.
constexpr size_t kReadBlock = 1024;
// The file is fetched from the kernel in reads straight into one buffer, and handed to the
// digest from there in 1024-byte blocks: no copy through a stream buffer, few read calls,
// and a buffer that stays in the processor's cache between the kernel's copy into it and
// the digest's pass over it (a larger one costs more system time than it saves in calls).
constexpr size_t kFetch = 64 * 1024;

// The 16 digest bytes in order, each as two lowercase hexadecimal digits.
std::string digestText(const unsigned char* digest) {
    static const char hex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; i++) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return text;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

md5wrapper::md5wrapper() : md5(std::make_unique<MD5>()) {}

md5wrapper::~md5wrapper() = default;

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
    posix_fadvise(fileno(file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Unbuffered: a read into the large buffer goes to the kernel without a stream copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::unique_ptr<unsigned char[]> fetched(new unsigned char[kFetch]);

    MD5_CTX ctx;
    md5->MD5Init(&ctx);
    size_t n;
    // A read error ends the reading like the end of the file; the digest covers what came.
    while ((n = std::fread(fetched.get(), 1, kFetch, file.get())) > 0)
        for (size_t at = 0; at < n; at += kReadBlock)
            md5->MD5Update(&ctx, fetched.get() + at, static_cast<unsigned int>(std::min(kReadBlock, n - at)));
    unsigned char digest[16];
    md5->MD5Final(digest, &ctx);
    return convToString(digest);
}

Md5Stream::Md5Stream() {
    MD5().MD5Init(&m_context);
}

void Md5Stream::update(const unsigned char* bytes, size_t length) {
    // MD5Update takes an unsigned int length and a writable pointer it only reads from.
    while (length > 0) {
        const unsigned int n = static_cast<unsigned int>(std::min<size_t>(length, std::numeric_limits<unsigned int>::max()));
        MD5().MD5Update(&m_context, const_cast<unsigned char*>(bytes), n);
        bytes += n;
        length -= n;
    }
}

std::string Md5Stream::hex() const {
    MD5_CTX finished = m_context; // MD5Final clears the context it finishes
    unsigned char digest[16];
    MD5().MD5Final(digest, &finished);
    return digestText(digest);
}

std::string md5wrapper::convToString(unsigned char* digest) {
    return digestText(digest);
}
