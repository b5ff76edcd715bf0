/*
 * Sets up a loaded image and makes sure it carries a digest, the loader's or one computed here.
 */
#include "Common/ImageFile.h"

#include "Common/Sha256.h"

#include <cstddef>

ImageFile::ImageFile(long size, unsigned char* buffer, const std::string& name, const std::string& fullPath,
                     const std::string& sha256)
    : m_size(size), m_Buffer(buffer), m_name(name), m_fullPath(fullPath), m_sha256(sha256)
{
    // A null buffer or a negative size is digested as zero bytes.
    if (m_sha256.empty())
        m_sha256 = Sha256::of(buffer, buffer == nullptr || m_size < 0 ? 0 : static_cast<size_t>(m_size));
}
