#include "Common/ImageFile.h"

ImageFile::ImageFile(long size, unsigned char* buffer, const std::string& name, const std::string& fullPath)
    : m_size(size), m_Buffer(buffer), m_name(name), m_fullPath(fullPath)
{}

ImageFile::~ImageFile()
{
    delete[] m_Buffer;
}
