// MD5 digests of texts and files as 32 lowercase hexadecimal characters.
#ifndef TARN_MD5WRAPPER_H
#define TARN_MD5WRAPPER_H

#include "Md5.h"

#include <cstddef>
#include <memory>
#include <string>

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

    std::unique_ptr<MD5> md5;
};

// An MD5 digest taken piece by piece, of bytes the caller already holds (a copy hashes what
// it reads as it goes, without reading the file again). A plain value: copying it copies
// the digest so far.
class Md5Stream {
public:
    Md5Stream();
    void update(const unsigned char* bytes, size_t length);
    // The digest of everything given so far, as 32 lowercase hexadecimal characters; the
    // stream may go on afterwards.
    std::string hex() const;

private:
    MD5_CTX m_context;
};

#endif
