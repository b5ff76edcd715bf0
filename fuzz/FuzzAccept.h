// The seeds of a harness must reach the accepting path of its parser (an accepted image, a
// valid reply): with TARN_FUZZ_SEEDS set, an input the parser refuses stops the harness, so
// that scripts/fuzz.sh finds a seed that no longer fits its parser before it fuzzes.
#ifndef TARN_FUZZACCEPT_H
#define TARN_FUZZACCEPT_H

#include <cstdlib>

inline void seedAccepted(bool accepted)
{
    static const bool checking = std::getenv("TARN_FUZZ_SEEDS") != nullptr;
    if (checking && !accepted)
        __builtin_trap();
}

#endif
