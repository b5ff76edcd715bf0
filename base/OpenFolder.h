#ifndef TARN_BASE_OPENFOLDER_H
#define TARN_BASE_OPENFOLDER_H

#include <dirent.h>

#include <memory>
#include <string>

// A folder open for listing, closed when the holder ends, on every path out of it.
struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};
using OpenFolder = std::unique_ptr<DIR, FolderCloser>;

// Null (errno set by opendir) when the folder cannot be opened.
inline OpenFolder openFolder(const std::string& path)
{
    return OpenFolder(opendir(path.c_str()));
}

#endif
