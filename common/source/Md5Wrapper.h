// MD5 digests of texts and files as 32 lowercase hexadecimal characters.
#ifndef TARN_MD5WRAPPER_H
#define TARN_MD5WRAPPER_H

#include <string>

class MD5;

class md5wrapper {
public:
    md5wrapper();
    ~md5wrapper();
    md5wrapper(const md5wrapper&) = delete;
    md5wrapper& operator=(const md5wrapper&) = delete;

    // Digest of the bytes of text (its length; no terminating zero).
    std::string getHashFromString(std::string text);
    // Digest of the file's contents, or "-1" when the file cannot be opened. A read error
    // ends the reading like the end of the file.
    std::string getHashFromFile(std::string filename);

private:
    std::string hashit(std::string text);
    std::string convToString(unsigned char* digest);

    MD5* md5;
};

#endif
