#include "base/SafeFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The 64-bit stat calls throughout: on the 32-bit build a large inode number or file size
// would otherwise make the plain ones fail with EOVERFLOW.

namespace {
// A log is truncated when it is opened: a second name of the file (a hard link planted under
// the log's name) would make that truncate another file.
int refusedLogReason(const struct stat64& st) {
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    return st.st_nlink > 1 ? EMLINK : 0;
}
} // namespace

int openLogFile(const std::string& path) {
    // Nothing but a regular file of one name is opened at all: opening a device node can act
    // on it.
    struct stat64 st;
    if (lstat64(path.c_str(), &st) == 0 && refusedLogReason(st) != 0) {
        errno = refusedLogReason(st);
        return -1;
    }
    // O_NOFOLLOW and the check after opening close the gap a link swapped in since lstat
    // would leave; O_NONBLOCK keeps a FIFO swapped in from stalling the open.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE, 0666);
    if (fd < 0)
        return -1;
    if (fstat64(fd, &st) != 0 || refusedLogReason(st) != 0) {
        const int error = refusedLogReason(st) != 0 ? refusedLogReason(st) : EINVAL;
        close(fd);
        errno = error;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (ftruncate64(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int openRegularAt(int folderFd, const std::string& name, int flags, unsigned mode) {
    const int fd = openat(folderFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE,
                          static_cast<mode_t>(mode));
    if (fd < 0)
        return -1;
    struct stat64 st;
    const int refused = fstat64(fd, &st) != 0 ? EINVAL : refusedLogReason(st);
    const int fl = refused == 0 ? fcntl(fd, F_GETFL) : -1;
    if (refused != 0 || fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int error = refused != 0 ? refused : errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::unique_ptr<std::streambuf> descriptorBuffer(int fd) {
    // libstdc++'s file buffer over a descriptor; it closes the descriptor when destroyed.
    return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
}

namespace {
void fill(const struct stat64& st, FileIdentity& identity) {
    identity.device = static_cast<unsigned long long>(st.st_dev);
    identity.inode = static_cast<unsigned long long>(st.st_ino);
}

// Who besides the owner and root may change the file or folder; empty when nobody.
std::string writableBy(const struct stat64& st) {
    if (st.st_mode & S_IWOTH)
        return "writable by others";
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        return "writable by group " + std::to_string(st.st_gid);
    return std::string();
}

std::string modeText(const struct stat64& st) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string folderReason(const std::string& folder) {
    struct stat64 st;
    if (stat64(folder.c_str(), &st) != 0)
        return "its folder " + folder + " cannot be examined";
    const std::string who = writableBy(st);
    return who.empty() ? who : "its folder " + folder + " is " + who + " (mode " + modeText(st) + ")";
}
} // namespace

bool identityOfDescriptor(int fd, FileIdentity& identity) {
    struct stat64 st;
    if (fstat64(fd, &st) != 0)
        return false;
    fill(st, identity);
    return true;
}

bool identityOfEntry(int folderFd, const char* name, FileIdentity& identity) {
    struct stat64 st;
    if (fstatat64(folderFd, name, &st, 0) != 0)
        return false;
    fill(st, identity);
    return true;
}

std::string untrustedReason(const std::string& path) {
    struct stat64 st;
    if (stat64(path.c_str(), &st) != 0)
        return std::string();
    const std::string who = writableBy(st);
    if (!who.empty())
        return path + " is " + who + " (mode " + modeText(st) + ")";
    std::string reason = folderReason(folderOf(path));
    struct stat64 link;
    if (reason.empty() && lstat64(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = realpath(path.c_str(), nullptr);
        if (target == nullptr)
            return path + " is a link whose target cannot be resolved";
        reason = folderReason(folderOf(target));
        std::free(target);
    }
    return reason.empty() ? reason : path + ": " + reason;
}
