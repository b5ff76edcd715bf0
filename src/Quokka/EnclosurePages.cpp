/*
 * Cuts the version, serial and port identifier fields out of fixed byte positions, through a
 * ByteReader that is given the size of the buffer.
 */
#include "Quokka/EnclosurePages.h"

#include "base/ByteReader.h"

namespace {

constexpr size_t kEmmVersionOffset[2] = {16, 20};
constexpr size_t kEmmVersionSize = 4;
constexpr size_t kSerialOffset = 36;
constexpr size_t kSerialSize = 8;
constexpr size_t kTpiOffset = 20;

} // namespace

void enclosureEmmVersions(const unsigned char* page, size_t size, std::string (&versions)[2]) {
    ByteReader r(page, size);
    for (int i = 0; i < 2; ++i) {
        versions[i] = r.text(kEmmVersionOffset[i], kEmmVersionSize);
        trimField(versions[i]);
    }
}

bool enclosureSerialFromInquiry(const unsigned char* data, size_t size, std::string& serial) {
    ByteReader r(data, size);
    serial = r.bytes(kSerialOffset, kSerialSize);
    trimField(serial);
    return !r.overflow();
}

U64 enclosureTpiFromVpd83(const unsigned char* page, size_t size) {
    ByteReader r(page, size);
    if (!r.fits(kTpiOffset, 8))
        return 0;
    // Joins two big-endian words, then clears the lowest byte: 50 0A 0B 0C 0D 0E 0F 3E becomes
    // 0x500A0B0C0D0E0F00.
    const U64 tpi = static_cast<U64>(r.be32(kTpiOffset)) << 32 | r.be32(kTpiOffset + 4);
    return tpi & ~static_cast<U64>(0xFF);
}
