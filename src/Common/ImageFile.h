// One firmware image file loaded whole into memory.
#ifndef TARN_IMAGEFILE_H
#define TARN_IMAGEFILE_H

#include <memory>
#include <string>

class ImageFile {
public:
    // Takes ownership of buffer (allocated with new[]). sha256 is the digest of the buffer's
    // bytes when the loader computed it while reading; when it is empty the constructor
    // computes it from the buffer.
    ImageFile(long size, unsigned char* buffer, const std::string& name, const std::string& fullPath,
              const std::string& sha256 = std::string());

    long getSize() const { return m_size; }
    unsigned char* getBuffer() const { return m_Buffer.get(); }
    const std::string& getName() const { return m_name; }
    const std::string& getFullPath() const { return m_fullPath; }
    // SHA-256 of the loaded bytes, 64 lowercase hexadecimal characters.
    const std::string& getSha256() const { return m_sha256; }

private:
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    long m_size;
    std::unique_ptr<unsigned char[]> m_Buffer;
    std::string m_name;     // as listed in the folder, without a folder part
    std::string m_fullPath; // the path the file was opened through
    std::string m_sha256;
};

#endif
