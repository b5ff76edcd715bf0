// Volume labels as the management controller reports them for its partitions.
#include "FuzzAccept.h"
#include "KarstPartInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string label(reinterpret_cast<const char*>(data), size);
    const unsigned short index = partIndexOfLabel(label);
    // Three decimal digits name at most partition 999, and only a label that carries them
    // names one at all.
    if (index > 999)
        __builtin_trap();
    if (index != 0 && (size < 6 || label[3] < '0' || label[3] > '9'))
        __builtin_trap();
    seedAccepted(index != 0);
    return 0;
}
