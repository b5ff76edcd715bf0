// Vireo controller images: header search and tag reading over arbitrary bytes.
#include "FuzzAccept.h"
#include "Vireo/VireoImage.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string version, pciIds;
    seedAccepted(vireo::readVersionInfo(data, size, version, pciIds) == 0 && !version.empty());
    if (version.size() > vireo::IMAGEVERSIONSIZE || pciIds.size() > vireo::kPciIdTextSize)
        __builtin_trap();
    // The PCI-ID text found in the image goes on to the dependency check's reader.
    vireo::PciIds ids;
    if (vireo::readPciIdText(pciIds, ids) != (pciIds.size() == vireo::kPciIdTextSize))
        __builtin_trap();
    std::string value;
    vireo::findTagValue(data, size, vireo::kFlashableTag, vireo::kPciIdTextSize, value);
    return 0;
}
