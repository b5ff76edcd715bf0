/*
 * Wraps one nettle SHA-256 context that update feeds and hexDigest reads out as text.
 */
#include "Common/Sha256.h"

Sha256::Sha256()
{
    sha256_init(&m_ctx);
}

void Sha256::update(const unsigned char* data, size_t size)
{
    // An empty buffer may come with a null pointer, which this keeps away from nettle.
    if (size != 0)
        sha256_update(&m_ctx, size, data);
}

std::string Sha256::hexDigest()
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&m_ctx, sizeof digest, digest); // also resets the context
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof digest);
    // High half first: the byte 0xA7 becomes "a7".
    for (uint8_t byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

std::string Sha256::of(const unsigned char* data, size_t size)
{
    Sha256 sha;
    sha.update(data, size);
    return sha.hexDigest();
}
