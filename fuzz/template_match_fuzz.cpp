// Image folder entry names against the one-wildcard file name templates: a template, a NUL,
// then the name.
#include "FuzzAccept.h"
#include "Common/ImageFiles.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string pattern = input.substr(0, split);
    const std::string name = split == std::string::npos ? std::string() : input.substr(split + 1);
    // A template without a wildcard matches only its own text, whatever the case.
    const bool match = ImageFiles::DoesFilenameMatchTemplate(name, pattern);
    seedAccepted(match);
    if (pattern.find('*') == std::string::npos && match && name.size() != pattern.size())
        __builtin_trap();
    return 0;
}
