// Controller information records as the storage library hands them over.
#include "FuzzAccept.h"
#include "Common/ControllerInfo.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ControllerIdentity id;
    seedAccepted(parseControllerInfo(data, size, id) && id.firmwareLevel != "Not Defined");
    return 0;
}
