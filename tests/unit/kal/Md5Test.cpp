/*
 * Checks the MD5 code against three kinds of reference: fixed digests of known texts, the same
 * bytes fed in a different split, and the system's md5sum run over a file. Generated pattern data
 * is written to a temporary folder, hashed through the wrapper and compared with what md5sum
 * prints for that path. The piecewise test goes below the wrapper and drives a context itself,
 * where Init must come first, then the updates, then Final.
 */
#include "Md5.h"
#include "Md5Wrapper.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>

namespace {

struct Vector {
    const char* text;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string patternBytes(size_t size) {
    std::string s(size, '\0');
    // The second term shifts the sequence from one 256-byte stretch to the next: byte 0 is 3, but
    // byte 256 is 10. Without it the data would repeat every 256 bytes and a block read twice
    // could go unnoticed.
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * 131 + (i >> 8) * 7 + 3) & 0xff);
    return s;
}

// Independent reference: the system's md5sum over the same file.
std::string md5sumOf(const std::string& path) {
    std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    // md5sum prints the 32 digits before the file name, so reading 32 characters leaves the name
    // out. If the command prints nothing, n is 0 and the result is empty.
    char out[33] = {};
    size_t n = fread(out, 1, 32, p);
    pclose(p);
    return std::string(out, n);
}

} // namespace

TEST(Md5, Rfc1321TestSuite) {
    md5wrapper md5;
    for (const Vector& v : kRfc1321Suite)
        EXPECT_EQ(md5.getHashFromString(v.text), v.digest) << "text \"" << v.text << "\"";
}

TEST(Md5, StringHashesEveryByteIncludingZeros) {
    md5wrapper md5;
    // md5 of the three bytes 'a' 0x00 'b'
    EXPECT_EQ(md5.getHashFromString(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(Md5, PiecewiseUpdateEqualsOneUpdate) {
    std::string bytes = patternBytes(3000);
    MD5 md5;
    MD5_CTX whole, pieces;
    unsigned char d1[16], d2[16];
    md5.MD5Init(&whole);
    md5.MD5Update(&whole, reinterpret_cast<unsigned char*>(bytes.data()),
                  static_cast<unsigned>(bytes.size()));
    md5.MD5Final(d1, &whole);

    md5.MD5Init(&pieces);
    // uneven pieces cross the 64-byte buffer boundary in every phase
    size_t at = 0;
    // The steps run 1, 4, 13, 40, 24, 73 and stay between 1 and 97, so some updates fit inside the
    // buffer and others overfill it. A step is never 0, so the loop ends.
    for (unsigned step = 1; at < bytes.size(); step = step * 3 % 97 + 1) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(step, bytes.size() - at));
        md5.MD5Update(&pieces, reinterpret_cast<unsigned char*>(&bytes[at]), n);
        at += n;
    }
    md5.MD5Final(d2, &pieces);
    EXPECT_EQ(0, memcmp(d1, d2, 16));

    // MD5Final leaves nothing of the message in the context
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&pieces);
    for (size_t i = 0; i < sizeof pieces; i++)
        ASSERT_EQ(raw[i], 0) << "context byte " << i;
}

TEST(Md5, FileOf1025BytesEqualsSameBytesAsString) {
    TempDir dir;
    // 1025 bytes are 16 whole MD5 blocks of 64 and one byte more.
    std::string bytes = patternBytes(1025);
    std::string path = dir.write("f1025", bytes);
    md5wrapper md5;
    std::string fromFile = md5.getHashFromFile(path);
    EXPECT_EQ(fromFile, md5.getHashFromString(bytes));
    EXPECT_EQ(fromFile, md5sumOf(path));
}

TEST(Md5, FilesAroundBlockBoundariesMatchMd5sum) {
    TempDir dir;
    md5wrapper md5;
    // Padding takes at least one byte plus an 8-byte length, so 55 bytes still fit one 64-byte
    // block and 56 need a second.
    for (size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1023u, 1024u, 2048u, 262144u, 262145u, 300000u}) {
        std::string path = dir.write("f" + std::to_string(size), patternBytes(size));
        EXPECT_EQ(md5.getHashFromFile(path), md5sumOf(path)) << size << " bytes";
    }
}

TEST(Md5, UnopenableFileGivesMinusOne) {
    TempDir dir;
    md5wrapper md5;
    EXPECT_EQ(md5.getHashFromFile(dir.file("missing")), "-1");
    EXPECT_EQ(md5.getHashFromFile(""), "-1");
}
