/*
 * Copies a byte range of a source file into a target through one fixed buffer, hashing each block
 * as it is read. The stamp of device, inode, size and times in entry.listed is compared with the
 * open source before and after the copy, so a file replaced or edited since listing makes the copy
 * fail. entry.packed carries its digest from call to call, so the ranges of one file must be
 * copied in order, each once.
 */
#include "CopySource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The fixed buffer every byte of a copy passes through: small next to the images the
// update holds, large enough that the read and write calls cost little.
constexpr size_t kBlock = 64 * 1024;

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now, reporting the result (a write-back error shows here).
    bool closeNow() {
        const int fd = m_fd;
        // Cleared before the close so that the destructor does not close the same number again,
        // which may by then belong to another open file.
        m_fd = -1;
        return close(fd) == 0;
    }

private:
    int m_fd;
};

// 64-bit stat throughout: on the 32-bit build a large inode number or size would otherwise
// make the plain call fail.
SourceStamp stampOf(const struct stat64& st) {
    SourceStamp s;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    // Widened before multiplying, since a 32-bit time_t would overflow; 2 s and 5 ns give
    // 2000000005.
    s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

// Asks the descriptor, not the path, so the answer concerns the very file being read. A failed
// fstat64 counts as changed.
bool unchanged(int fd, const SourceStamp& listed) {
    struct stat64 st;
    return fstat64(fd, &st) == 0 && stampOf(st) == listed;
}

// write may take only part of the block: if it takes 40000 of 65536 bytes, the next round offers
// the remaining 25536. A return of 0 counts as failure, or the loop might never end.
bool writeAll(int fd, const unsigned char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool examineSourceFile(const std::string& path, SourceStamp& stamp, uint32_t& fileMode) {
    struct stat64 st;
    if (stat64(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp = stampOf(st);
    fileMode = static_cast<uint32_t>(st.st_mode);
    return true;
}

bool sourceReadable(const std::string& path) {
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    return fd.get() >= 0;
}

bool copySourceRange(cfgEntry& entry, uint64_t offset, uint32_t length, const std::string& target, Md5Stream* piece,
                     std::string& why) {
    Descriptor in(open(entry.source.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (in.get() < 0) {
        why = "Could not open " + entry.source + ": " + std::strerror(errno);
        return false;
    }
    if (!unchanged(in.get(), entry.listed)) {
        why = "Source file changed since it was listed: " + entry.source;
        return false;
    }
    posix_fadvise64(in.get(), static_cast<off64_t>(offset), length, POSIX_FADV_SEQUENTIAL);
    Descriptor out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, 0666));
    if (out.get() < 0) {
        why = "Could not write " + target + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
    // A length of 150000 is read as 65536, 65536 and 18928 bytes when no read falls short; a
    // length of 0 leaves an empty target.
    for (uint32_t left = length; left > 0;) {
        const ssize_t n = pread64(in.get(), buffer.get(), std::min<size_t>(kBlock, left), static_cast<off64_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = (n == 0 ? "Source file ended early: " : "Could not read file: ") + entry.source;
            return false;
        }
        // Hashed before the write, so after a failed copy the digests may already include bytes of
        // this range.
        entry.packed.update(buffer.get(), static_cast<size_t>(n));
        if (piece)
            piece->update(buffer.get(), static_cast<size_t>(n));
        if (!writeAll(out.get(), buffer.get(), static_cast<size_t>(n))) {
            why = "Could not write " + target + ": " + std::strerror(errno);
            return false;
        }
        offset += static_cast<uint64_t>(n);
        left -= static_cast<uint32_t>(n);
    }
    if (!unchanged(in.get(), entry.listed)) {
        why = "Source file changed while it was copied: " + entry.source;
        return false;
    }
    // Closed explicitly because the destructor would drop a late write error. The earlier failure
    // returns leave the partial target in place.
    if (!out.closeNow()) {
        why = "Could not write " + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
