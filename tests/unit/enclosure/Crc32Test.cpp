// The enclosure images' CRC-32 in both of its forms against the polynomial taken bit by
// bit: every length around the step sizes (8 bytes, 16-byte lanes, 64-byte folds), any
// start alignment, any split of a run into two calls.
#include "Common/Crc32.h"
#include "Common/EnclosureFirmware.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The definition: each bit, most significant first, through polynomial 0x04C11DB7.
U32 bitwise(const unsigned char* data, size_t size, U32 crc) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= U32(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::vector<unsigned char> noise(size_t size) {
    std::vector<unsigned char> out(size);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 7);
    }
    return out;
}

using Form = U32 (*)(const unsigned char*, size_t, U32);

struct NamedForm {
    const char* name;
    Form run;
};

std::vector<NamedForm> forms() {
    std::vector<NamedForm> out = {{"slicing-by-8", crc32MsbPortable}};
    if (crc32MsbCarryLessAvailable())
        out.push_back({"carry-less multiplication", crc32MsbCarryLess});
    return out;
}

const size_t kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 79, 80, 127, 128, 129, 191, 255, 256, 1000, 4099};

} // namespace

TEST(Crc32, EveryFormMatchesTheBitwiseDefinition) {
    const std::vector<unsigned char> data = noise(4099 + 16);
    for (const NamedForm& form : forms())
        for (size_t length : kLengths)
            for (size_t start : {0, 1, 5, 13}) // alignment of the first byte
                for (U32 initial : {0u, 0xFFFFFFFFu, 0x12345678u})
                    ASSERT_EQ(form.run(data.data() + start, length, initial), bitwise(data.data() + start, length, initial))
                        << form.name << ", " << length << " bytes from " << start << ", register " << initial;
}

TEST(Crc32, ARunSplitAnywhereGivesTheValueOfTheWhole) {
    const std::vector<unsigned char> data = noise(1000);
    const U32 whole = crc32Bzip2(data.data(), data.size(), 0, true, true);
    EXPECT_EQ(whole, ~bitwise(data.data(), data.size(), 0xFFFFFFFFu));
    for (size_t split : {1, 15, 16, 63, 64, 65, 500, 999}) {
        const U32 first = crc32Bzip2(data.data(), split, 0, true, false);
        EXPECT_EQ(crc32Bzip2(data.data() + split, data.size() - split, first, false, true), whole) << split;
    }
}

TEST(Crc32, TheRunTimeChoiceGivesTheCheckValueOfTheBzip2Form) {
    // "123456789" in a long run of zero bytes and alone; cksum's own check is the same
    // register without the initial value and final complement of this form.
    std::vector<unsigned char> data(4096, 0);
    const char* check = "123456789";
    std::copy(check, check + 9, data.begin());
    EXPECT_EQ(crc32Bzip2(data.data(), 9, 0, true, true), 0xFC891918u);
    EXPECT_EQ(crc32Bzip2(data.data(), data.size(), 0, true, true), ~bitwise(data.data(), data.size(), 0xFFFFFFFFu));
}
