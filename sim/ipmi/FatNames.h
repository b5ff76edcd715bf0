// The names a FAT volume holds, shared by the store's side (the secure copy) and the host's
// (sim/host/fat.cpp, the volume as the program sees it mounted). FAT keeps the letter case a
// name was created in but finds a name without regard to it, so "fw1.ROM" is the file
// "FW1.rom"; and it refuses to create a name with a control character or one of the
// characters its directory entries cannot hold. Header-only, like MgmtWorld.h.
#ifndef TARN_SIM_IPMI_FATNAMES_H
#define TARN_SIM_IPMI_FATNAMES_H

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

namespace mgmtsim {

// ASCII letters only: the volume's upper-case table is that of the code page, and the
// names the program writes are ASCII.
inline bool fatSameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z')
            x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// Empty when FAT can create `name`, else why not.
inline std::string fatNameProblem(const std::string& name) {
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return "a control character";
        if (std::strchr("<>:*?\"|\\", c))
            return std::string("the character ") + c;
    }
    return "";
}

// The entry of `folder` that `name` finds: `name` itself when it exists as it is written,
// else an entry equal to it but for letter case, else empty. (The interposer calls it with
// its own path rules held off.)
inline std::string fatFindEntry(const std::string& folder, const std::string& name) {
    struct stat64 st; // 64-bit calls: a large inode number fails the plain ones in a 32-bit build
    if (::lstat64((folder + "/" + name).c_str(), &st) == 0)
        return name;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return "";
    std::string found;
    while (dirent64* e = ::readdir64(d))
        if (fatSameName(e->d_name, name) && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            found = e->d_name;
            break;
        }
    ::closedir(d);
    return found;
}

} // namespace mgmtsim

#endif
