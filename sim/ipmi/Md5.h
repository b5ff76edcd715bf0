// MD5 (RFC 1321) for the simulated management controller, which checks update.xml and
// every file it takes from the drop box against the hashes the host sent.
#ifndef TARN_SIM_IPMI_MD5_H
#define TARN_SIM_IPMI_MD5_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mgmtsim {

class Md5 {
public:
    Md5();
    void update(const void* data, size_t size);
    // Lowercase hexadecimal digest; the object is spent afterwards.
    std::string hexDigest();

private:
    void transform(const uint8_t block[64]);
    uint32_t m_state[4];
    uint64_t m_bytes = 0;
    uint8_t m_buffer[64];
};

std::string md5Hex(const std::string& bytes);
// Digest of a file's contents; empty when the file cannot be read.
std::string md5File(const std::string& path);

} // namespace mgmtsim

#endif
