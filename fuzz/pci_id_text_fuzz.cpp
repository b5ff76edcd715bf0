// The PCI-ID text of a Vireo image's "Flashable=" tag over arbitrary bytes.
#include "FuzzAccept.h"
#include "Vireo/VireoImage.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// A group of four hexadecimal digits must read as its own value.
bool plainGroup(const std::string& group) {
    for (char c : group)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return group.size() == 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vireo::PciIds ids;
    const bool ok = vireo::readPciIdText(text, ids);
    if (ok != (text.size() >= vireo::kPciIdTextSize))
        __builtin_trap();
    if (!ok) {
        seedAccepted(false);
        return 0;
    }
    const uint16_t values[4] = {ids.vendor, ids.device, ids.subVendor, ids.subDevice};
    bool allPlain = true;
    for (int i = 0; i < 4; ++i) {
        const std::string group = text.substr(static_cast<size_t>(5 * i), 4);
        if (!plainGroup(group)) {
            allPlain = false;
            continue;
        }
        if (values[i] != std::strtoul(group.c_str(), nullptr, 16))
            __builtin_trap();
    }
    seedAccepted(allPlain);
    return 0;
}
