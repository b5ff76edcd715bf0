// Files the program writes or trusts beside its work: the logs, the document, and the
// libraries and scripts it takes from the working folder. Shared by the update package and
// the embedded storage library.
#ifndef TARN_SAFEFILE_H
#define TARN_SAFEFILE_H

#include <memory>
#include <streambuf>
#include <string>

// Opens a log file for writing: created (0666 less the umask) or truncated, never through a
// symbolic link as the last path component, and only when it is a regular file with no other
// name, so that a link, hard link or FIFO planted under the log's name can neither redirect
// the log, truncate another file nor stall the run. The descriptor is close-on-exec. -1 with
// errno set on failure (ELOOP for a link, EMLINK for a file of more than one name, EINVAL for
// anything but a regular file).
int openLogFile(const std::string& path);

// Opens `name` in the folder `folderFd` with `flags` (with O_CREAT, a new file gets `mode`
// less the umask), with the same refusals as a log file: never through a symbolic link, and
// only a regular file with no other name, so that a link, hard link or FIFO planted there can
// neither redirect what is written nor stall the run. Nothing is truncated. The descriptor is
// close-on-exec and blocking. -1 with errno set as above on failure.
int openRegularAt(int folderFd, const std::string& name, int flags, unsigned mode = 0);

// A buffered stream buffer over a descriptor, which it owns and closes; what a standard
// stream needs to write to a file opened as above.
std::unique_ptr<std::streambuf> descriptorBuffer(int fd);

// Device and inode: one file, whatever names lead to it.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};
bool identityOfDescriptor(int fd, FileIdentity& identity);
// The file a folder entry names, following a symbolic link as opening it would.
bool identityOfEntry(int folderFd, const char* name, FileIdentity& identity);

// Why a library or script in the working folder must not be loaded or run: it is writable by
// someone other than its owner and root, or it lies in a folder that is (for a symbolic link,
// the link's folder and the target's). Empty when it may be used, and when there is no such
// file (the caller's own handling of a missing file follows).
std::string untrustedReason(const std::string& path);

#endif
