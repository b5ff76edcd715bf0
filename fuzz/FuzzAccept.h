// The seeds of a harness must reach the accepting path of its parser (an accepted image, a
// valid reply): with TARN_FUZZ_SEEDS set, an input the parser refuses stops the harness, so
// that scripts/fuzz.sh finds a seed that no longer fits its parser before it fuzzes.
#ifndef TARN_FUZZACCEPT_H
#define TARN_FUZZACCEPT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

inline void seedAccepted(bool accepted)
{
    static const bool checking = std::getenv("TARN_FUZZ_SEEDS") != nullptr;
    if (checking && !accepted)
        __builtin_trap();
}

// Harnesses over several records: the first input byte picks the record's reader, which gets
// the rest of the input.
using RecordReader = void (*)(const uint8_t* data, size_t size);
inline void readByFirstByte(const uint8_t* data, size_t size, std::initializer_list<RecordReader> readers)
{
    if (size == 0)
        return;
    readers.begin()[data[0] % readers.size()](data + 1, size - 1);
}

#endif
