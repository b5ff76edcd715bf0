#include "Common/Crc32.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define TARN_CRC_CARRY_LESS 1
#endif

namespace {

constexpr U32 kPolynomial = 0x04C11DB7u;

// table[0] is the classic byte table; table[k][b] is the register after byte b has been
// followed by k zero bytes, so that eight bytes are taken in one step.
struct SlicingTables {
    U32 table[8][256];
    SlicingTables() {
        for (U32 b = 0; b < 256; ++b) {
            U32 c = b << 24;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
            table[0][b] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (U32 b = 0; b < 256; ++b)
                table[k][b] = (table[k - 1][b] << 8) ^ table[0][table[k - 1][b] >> 24];
    }
};

const SlicingTables& tables() {
    static const SlicingTables t;
    return t;
}

U32 loadBe32(const unsigned char* p) {
    return (U32(p[0]) << 24) | (U32(p[1]) << 16) | (U32(p[2]) << 8) | U32(p[3]);
}

} // namespace

U32 crc32MsbPortable(const unsigned char* data, size_t size, U32 crc) {
    const auto& t = tables().table;
    for (; size >= 8; data += 8, size -= 8) {
        crc ^= loadBe32(data);
        crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; size > 0; ++data, --size)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data];
    return crc;
}

#ifdef TARN_CRC_CARRY_LESS

namespace {

// x^n modulo the polynomial, as the 32 coefficients below x^32.
U32 xPowerMod(unsigned n) {
    U32 r = 1; // x^0
    for (unsigned i = 0; i < n; ++i)
        r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
    return r;
}

// Folding keeps a 128-bit remainder R that is congruent, modulo the polynomial, to the
// data taken so far (the first 16 bytes' register value added in), with the first data
// bit as its highest coefficient. Moving R n bits on, past the next data, is R = H x^64 + L
// times x^n, congruent to H (x^(n+64) mod P) + L (x^n mod P): two 64 x 32-bit carry-less
// products of at most 95 bits. The constants sit in the low 32 bits of each 64-bit half.
struct FoldConstants {
    U32 by1High = xPowerMod(192), by1Low = xPowerMod(128); // one 16-byte lane onto the next
    U32 by4High = xPowerMod(576), by4Low = xPowerMod(512); // each of four lanes past the other three
};

} // namespace

// The shipped 32-bit build's baseline has no SSE: only these functions use it, and only
// after crc32MsbCarryLessAvailable() has said yes.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse2,ssse3,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2,ssse3,pclmul")
#endif

namespace {

inline __m128i constantPair(U32 high, U32 low) {
    return _mm_set_epi32(0, static_cast<int>(high), 0, static_cast<int>(low));
}

inline __m128i loadBigEndian(const unsigned char* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

inline __m128i fold(__m128i r, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x11), _mm_clmulepi64_si128(r, k, 0x00)), next);
}

} // namespace

U32 crc32MsbCarryLess(const unsigned char* data, size_t size, U32 crc) {
    if (size < 64)
        return crc32MsbPortable(data, size, crc);
    static const FoldConstants constants;
    const struct {
        __m128i by1, by4;
    } k = {constantPair(constants.by1High, constants.by1Low), constantPair(constants.by4High, constants.by4Low)};
    // Four lanes of 16 bytes; the running register is added into the first data bits.
    __m128i lane[4];
    for (int i = 0; i < 4; ++i)
        lane[i] = loadBigEndian(data + 16 * i);
    lane[0] = _mm_xor_si128(lane[0], _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    data += 64;
    size -= 64;
    for (; size >= 64; data += 64, size -= 64)
        for (int i = 0; i < 4; ++i)
            lane[i] = fold(lane[i], k.by4, loadBigEndian(data + 16 * i));
    __m128i r = fold(fold(fold(lane[0], k.by1, lane[1]), k.by1, lane[2]), k.by1, lane[3]);
    for (; size >= 16; data += 16, size -= 16)
        r = fold(r, k.by1, loadBigEndian(data));
    // R's 16 bytes, most significant first, run through a register starting at 0 leave the
    // register R x^32 mod P: the CRC register after the data folded so far.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    unsigned char remainder[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(remainder), _mm_shuffle_epi8(r, reverse));
    return crc32MsbPortable(data, size, crc32MsbPortable(remainder, sizeof remainder, 0));
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool crc32MsbCarryLessAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return available;
}

#else

U32 crc32MsbCarryLess(const unsigned char* data, size_t size, U32 crc) {
    return crc32MsbPortable(data, size, crc);
}

bool crc32MsbCarryLessAvailable() {
    return false;
}

#endif
