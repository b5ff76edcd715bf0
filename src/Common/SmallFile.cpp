/*
 * Reads a whole regular file into memory under a size limit, and tells a missing file apart from
 * one that is there but cannot be used. The size is checked before reading and again by the bytes
 * actually read. Only the result Read makes the content meaningful, and only Failed sets the
 * reason.
 */
#include "Common/SmallFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SmallFileRead failed(std::string& why, const std::string& text)
{
    why = text;
    return SmallFileRead::Failed;
}

} // namespace

SmallFileRead readSmallFile(const std::string& path, size_t maxSize, std::string& content, std::string& why)
{
    content.clear();
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the file type check then
    // refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return SmallFileRead::Missing;
        return failed(why, std::string("cannot be opened: ") + std::strerror(errno));
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the file examined is the one read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failed(why, "is not a regular file");
    }
    if (static_cast<unsigned long long>(st.st_size) > maxSize) {
        close(fd);
        return failed(why, "has " + std::to_string(static_cast<unsigned long long>(st.st_size)) +
                               " bytes, more than the " + std::to_string(maxSize) + " allowed");
    }
    // One byte more than allowed is asked for, so that a file that grew is noticed.
    content.resize(maxSize + 1);
    // With a limit of 10, reading 11 bytes is refused, while a file of 3 bytes leaves the content
    // cut to 3.
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = read(fd, &content[done], content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int err = errno;
            close(fd);
            return failed(why, std::string("cannot be read: ") + std::strerror(err));
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done > maxSize)
        return failed(why, "is larger than the " + std::to_string(maxSize) + " bytes allowed");
    content.resize(done);
    return SmallFileRead::Read;
}
