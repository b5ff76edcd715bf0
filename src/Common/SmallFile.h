// Reads a small file whole: settings, manifests and signatures that sit beside the images.
#ifndef TARN_SMALLFILE_H
#define TARN_SMALLFILE_H

#include <cstddef>
#include <string>

enum class SmallFileRead {
    Read,    // `content` holds the file
    Missing, // there is no file of that name
    Failed,  // it cannot be opened or read, is not a regular file, or is larger than allowed
};

// Reads the file at path (following a symbolic link, as the images are opened) when it is a
// regular file of at most maxSize bytes; a FIFO cannot stall the read. On Failed, `why`
// says what went wrong.
SmallFileRead readSmallFile(const std::string& path, size_t maxSize, std::string& content, std::string& why);

#endif
