// A hexadecimal number in a text, as the image files write PCI IDs.
#ifndef TARN_HEXTEXT_H
#define TARN_HEXTEXT_H

#include <cstdint>
#include <sstream>
#include <string>

// Stream rules: leading white space skipped, "0x" accepted, reading stops at the first
// character that is not a hexadecimal digit; cut to 16 bits. 0 for a text that does not start
// with a hexadecimal number, or whose number does not fit an unsigned long.
inline uint16_t hexTextToU16(const std::string& text) {
    std::istringstream in(text);
    unsigned long value = 0;
    if (!(in >> std::hex >> value))
        return 0;
    return static_cast<uint16_t>(value);
}

#endif
