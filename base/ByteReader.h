// A bounded view over bytes that came from outside the program (image files, library replies).
//
// Every read checks the bounds; a read that would run past the end returns zero or an empty
// text and sets overflow(), which stays set, so a parser can read a whole record and check
// once at the end.
#ifndef TARN_BYTEREADER_H
#define TARN_BYTEREADER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class ByteReader {
public:
    ByteReader(const unsigned char* data, size_t size) : m_data(data), m_size(data ? size : 0) {}

    size_t size() const { return m_size; }
    bool overflow() const { return m_overflow; }

    // True when [offset, offset + length) lies inside the data, without overflow on 32-bit hosts.
    bool fits(uint64_t offset, uint64_t length) const
    {
        return offset <= m_size && length <= m_size - offset;
    }

    uint8_t u8(uint64_t offset) { return check(offset, 1) ? m_data[offset] : 0; }
    uint16_t le16(uint64_t offset)
    {
        if (!check(offset, 2))
            return 0;
        return static_cast<uint16_t>(m_data[offset] | m_data[offset + 1] << 8);
    }
    uint32_t le32(uint64_t offset)
    {
        if (!check(offset, 4))
            return 0;
        return static_cast<uint32_t>(m_data[offset]) | static_cast<uint32_t>(m_data[offset + 1]) << 8 |
               static_cast<uint32_t>(m_data[offset + 2]) << 16 |
               static_cast<uint32_t>(m_data[offset + 3]) << 24;
    }
    uint16_t be16(uint64_t offset)
    {
        if (!check(offset, 2))
            return 0;
        return static_cast<uint16_t>(m_data[offset] << 8 | m_data[offset + 1]);
    }
    uint32_t be32(uint64_t offset)
    {
        if (!check(offset, 4))
            return 0;
        return static_cast<uint32_t>(m_data[offset]) << 24 | static_cast<uint32_t>(m_data[offset + 1]) << 16 |
               static_cast<uint32_t>(m_data[offset + 2]) << 8 | static_cast<uint32_t>(m_data[offset + 3]);
    }
    // A fixed-length text field, cut at its first NUL byte.
    std::string text(uint64_t offset, uint64_t length)
    {
        if (!check(offset, length))
            return std::string();
        const char* start = reinterpret_cast<const char*>(m_data + offset);
        size_t n = 0;
        while (n < length && start[n] != '\0')
            ++n;
        return std::string(start, n);
    }
    // The raw bytes of a field (NUL bytes kept).
    std::string bytes(uint64_t offset, uint64_t length)
    {
        if (!check(offset, length))
            return std::string();
        return std::string(reinterpret_cast<const char*>(m_data + offset), static_cast<size_t>(length));
    }

    // Offset of the first occurrence of needle lying wholly inside the data, from `from` on;
    // npos when there is none.
    static constexpr uint64_t npos = ~uint64_t(0);
    uint64_t find(const std::string& needle, uint64_t from = 0) const
    {
        if (needle.empty() || !fits(from, needle.size()))
            return npos;
        const uint64_t last = m_size - needle.size();
        for (uint64_t pos = from; pos <= last; ++pos) {
            // Jump to the next byte that can begin the needle.
            const void* next = std::memchr(m_data + pos, static_cast<unsigned char>(needle[0]),
                                           static_cast<size_t>(last - pos + 1));
            if (next == nullptr)
                return npos;
            pos = static_cast<uint64_t>(static_cast<const unsigned char*>(next) - m_data);
            if (std::memcmp(m_data + pos, needle.data(), needle.size()) == 0)
                return pos;
        }
        return npos;
    }

private:
    bool check(uint64_t offset, uint64_t length)
    {
        if (fits(offset, length))
            return true;
        m_overflow = true;
        return false;
    }

    const unsigned char* m_data;
    size_t m_size;
    bool m_overflow = false;
};

// Text fields of device records and images: cut at the first NUL, then blanks (the space
// character only, tabs stay) removed at both ends.
inline void trimField(std::string& str)
{
    size_t nul = str.find('\0');
    if (nul != std::string::npos)
        str.erase(nul);
    size_t last = str.find_last_not_of(' ');
    if (last == std::string::npos) {
        str.clear();
        return;
    }
    str.erase(last + 1);
    str.erase(0, str.find_first_not_of(' '));
}

#endif
