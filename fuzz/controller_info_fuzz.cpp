// Controller information records as the storage library hands them over.
#include "Common/ControllerInfo.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ControllerIdentity id;
    parseControllerInfo(data, size, id);
    return 0;
}
