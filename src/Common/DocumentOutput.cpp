#include "Common/DocumentOutput.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 0, or the errno of the failed write.
int writeAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}
} // namespace

DocumentOutput::~DocumentOutput() {
    finish();
}

bool DocumentOutput::open(const std::string& path) {
    if (!openTarget(path))
        return false;
    m_name = path;
    return true;
}

bool DocumentOutput::openTarget(const std::string& path) {
    struct stat64 st;
    if (lstat64(path.c_str(), &st) != 0)
        return errno == ENOENT ? openReplacement(path, nullptr) : openDirect(path);
    if (S_ISREG(st.st_mode))
        return openReplacement(path, &st) || openDeferred(path);
    if (S_ISLNK(st.st_mode)) {
        // The file the link leads to is replaced; the link stays.
        struct stat64 target;
        char* real = nullptr;
        if (stat64(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
            (real = realpath(path.c_str(), nullptr)) != nullptr) {
            const bool ok = openReplacement(real, &target) || openDeferred(real);
            std::free(real);
            return ok;
        }
    }
    return openDirect(path);
}

bool DocumentOutput::openReplacement(const std::string& finalPath, const struct stat64* existing) {
    // A hidden name that no image name template matches.
    std::string name = folderOf(finalPath) + "/." + baseName(finalPath) + ".XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    if (existing != nullptr) {
        // The replacement keeps the owner and permissions of the file it replaces.
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            // Not ours to give away; the document is still written.
        }
        fchmod(fd, existing->st_mode & 0777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    m_fd = fd;
    m_tempPath = name;
    m_finalPath = finalPath;
    FileIdentity identity;
    if (identityOfDescriptor(fd, identity))
        m_files.push_back(identity);
    if (existing != nullptr) {
        identity.device = static_cast<unsigned long long>(existing->st_dev);
        identity.inode = static_cast<unsigned long long>(existing->st_ino);
        m_files.push_back(identity);
    }
    return true;
}

bool DocumentOutput::openDeferred(const std::string& path) {
    // No new file can be made beside it (a read-only folder with the file mounted writable):
    // the file is written only at the end, from the pieces kept until then.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_deferred = true;
    FileIdentity identity;
    if (identityOfDescriptor(fd, identity))
        m_files.push_back(identity);
    return true;
}

bool DocumentOutput::openDirect(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, 0666);
    if (fd < 0)
        return false;
    m_fd = fd;
    FileIdentity identity;
    if (identityOfDescriptor(fd, identity))
        m_files.push_back(identity);
    return true;
}

void DocumentOutput::report(int error) {
    if (m_failed)
        return;
    m_failed = true;
    std::cerr << "sastarnie: the document cannot be written to "
              << (m_name.empty() ? std::string("standard output") : m_name);
    if (error != 0)
        std::cerr << ": " << std::strerror(error);
    std::cerr << std::endl;
}

void DocumentOutput::write(const std::string& piece) {
    if (m_failed)
        return;
    if (m_fd < 0) {
        // Standard output keeps its own buffer, shared with anything else the program
        // prints there, and is flushed when the document is complete.
        errno = 0;
        std::cout << piece;
        if (!std::cout)
            report(errno);
        return;
    }
    // Records are collected and written in large pieces: one write call per record would
    // cost more than building the record.
    m_pending += piece;
    if (!m_deferred && m_pending.size() >= kWriteSize)
        writePending();
}

void DocumentOutput::writePending() {
    if (!m_failed && !m_pending.empty())
        if (const int error = writeAll(m_fd, m_pending.data(), m_pending.size()))
            report(error);
    m_pending.clear();
}

int DocumentOutput::copyToFinal() {
    const int out = ::open(m_finalPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_LARGEFILE);
    if (out < 0)
        return errno;
    int error = 0;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(m_fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        if ((error = writeAll(out, buffer, static_cast<size_t>(n))) != 0)
            break;
        at += n;
    }
    if (close(out) != 0 && error == 0)
        error = errno;
    return error;
}

void DocumentOutput::finish() {
    if (m_fd < 0) {
        errno = 0;
        if (!m_failed && !std::cout.flush())
            report(errno);
        return;
    }
    if (!m_deferred)
        writePending();
    if (m_deferred && !m_failed) {
        const int error =
            ftruncate(m_fd, 0) != 0 ? errno : writeAll(m_fd, m_pending.data(), m_pending.size());
        if (error != 0)
            report(error);
        m_pending.clear();
    }
    if (!m_tempPath.empty()) {
        // On the disk before it takes the name, so that a crash leaves the old file or the new.
        if (!m_failed && fsync(m_fd) != 0)
            report(errno);
        if (!m_failed && rename(m_tempPath.c_str(), m_finalPath.c_str()) != 0) {
            // A name that cannot be replaced (a file mounted there, a folder that lets us create
            // but not replace) still gets the whole document, written into the file itself:
            // every image has been read by now.
            if (const int error = copyToFinal())
                report(error);
            unlink(m_tempPath.c_str());
        }
        if (m_failed)
            unlink(m_tempPath.c_str()); // the file under the name stays as it was
        m_tempPath.clear();
    }
    if (close(m_fd) != 0)
        report(errno);
    m_fd = -1;
}
