// One firmware image file loaded whole into memory.
#ifndef TARN_IMAGEFILE_H
#define TARN_IMAGEFILE_H

#include <string>

class ImageFile {
public:
    // Takes ownership of buffer (allocated with new[]).
    ImageFile(long size, unsigned char* buffer, const std::string& name, const std::string& fullPath);
    ~ImageFile();

    long getSize() const { return m_size; }
    unsigned char* getBuffer() const { return m_Buffer; }
    const std::string& getName() const { return m_name; }
    const std::string& getFullPath() const { return m_fullPath; }

private:
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    long m_size;
    unsigned char* m_Buffer;
    std::string m_name;     // as listed in the folder, without a folder part
    std::string m_fullPath; // the path the file was opened through
};

#endif
