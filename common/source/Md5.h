// MD5 message digest (RFC 1321).
#ifndef TARN_MD5_H
#define TARN_MD5_H

#include <cstdint>

// Context of one digest in progress, laid out as RFC 1321 describes it.
struct MD5_CTX {
    uint32_t state[4];        // A, B, C, D
    uint32_t count[2];        // number of bits hashed, modulo 2^64, low word first
    unsigned char buffer[64]; // input not yet transformed
};

// The three steps of RFC 1321 over a caller's context. The class keeps no state.
class MD5 {
public:
    void MD5Init(MD5_CTX* context);
    void MD5Update(MD5_CTX* context, unsigned char* input, unsigned int length);
    // Writes the 16 digest bytes and clears the context.
    void MD5Final(unsigned char digest[16], MD5_CTX* context);

private:
    static void MD5Transform(uint32_t state[4], const unsigned char block[64]);
    static void Encode(unsigned char* output, const uint32_t* input, unsigned int length);
    static void Decode(uint32_t* output, const unsigned char* input, unsigned int length);
    static void MD5_memcpy(unsigned char* output, const unsigned char* input, unsigned int length);
    static void MD5_memset(unsigned char* output, int value, unsigned int length);
};

#endif
