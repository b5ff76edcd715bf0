// SHA-256 digests, from nettle, as 64 lowercase hexadecimal characters: the one SHA-256 of
// the program (image files, their manifest, the update history).
#ifndef TARN_SHA256_H
#define TARN_SHA256_H

#include <cstddef>
#include <string>

#include <nettle/sha2.h>

class Sha256 {
public:
    Sha256();

    // Adds bytes to the digest; may be called any number of times, with any sizes.
    void update(const unsigned char* data, size_t size);
    // The digest of everything added so far. The object then starts over, empty.
    std::string hexDigest();

    // The digest of one run of bytes.
    static std::string of(const unsigned char* data, size_t size);

private:
    struct sha256_ctx m_ctx;
};

#endif
