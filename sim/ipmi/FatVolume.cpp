#include "FatVolume.h"

#include <cctype>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace mgmtsim {

namespace {

constexpr uint64_t kSector = 512;
constexpr unsigned kRootEntries = 512;
constexpr uint64_t kSlotBytes = 32;

uint64_t divUp(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

uint64_t clusterBytesFor(uint64_t capacity) {
    uint64_t cluster = 2048;
    for (uint64_t limit = 128ull << 20; capacity > limit && cluster < 32768; limit *= 2)
        cluster *= 2;
    return cluster;
}

// A name in upper-case 8.3 form takes one entry; any other takes one more for every 13
// characters of its long name.
unsigned slotsFor(const std::string& name) {
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    bool shortForm =
        !base.empty() && base.size() <= 8 && ext.size() <= 3 && ext.find('.') == std::string::npos;
    for (char c : name)
        if (std::islower(static_cast<unsigned char>(c)) || c == ' ')
            shortForm = false;
    return shortForm ? 1u : 1u + unsigned(divUp(name.size(), 13));
}

// Adds the clusters of everything inside `folder` and returns the entries the folder's own
// directory needs for it.
uint64_t addFolder(const std::string& folder, const FatLayout& layout, FatUsage& usage) {
    uint64_t slots = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        slots += slotsFor(it->path().filename().string());
        struct stat64 st; // a large inode number would fail the plain call in a 32-bit build
        if (::lstat64(it->path().c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            uint64_t inner = 2 + addFolder(it->path().string(), layout, usage); // with "." and ".."
            usage.clusters += divUp(inner * kSlotBytes, layout.clusterBytes);
        } else if (S_ISREG(st.st_mode)) {
            usage.fileBytes += uint64_t(st.st_size);
            usage.clusters += divUp(uint64_t(st.st_size), layout.clusterBytes);
        }
    }
    return slots;
}

} // namespace

FatLayout fatLayout(uint64_t capacityBytes) {
    FatLayout l;
    l.clusterBytes = clusterBytesFor(capacityBytes);
    l.rootSlots = kRootEntries;
    uint64_t sectors = capacityBytes / kSector;
    uint64_t rootSectors = kRootEntries * kSlotBytes / kSector;
    uint64_t perCluster = l.clusterBytes / kSector;
    // The tables must map every cluster of what is left after them; two passes settle it.
    uint64_t clusters = sectors / perCluster;
    uint64_t fatSectors = 0;
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t entryBits = clusters < 4085 ? 12 : 16;
        fatSectors = divUp(divUp((clusters + 2) * entryBits, 8), kSector);
        uint64_t overhead = 1 + 2 * fatSectors + rootSectors;
        clusters = sectors > overhead ? (sectors - overhead) / perCluster : 0;
    }
    l.overheadBytes = (1 + 2 * fatSectors + rootSectors) * kSector;
    l.dataClusters = clusters;
    return l;
}

FatUsage fatUsage(const std::string& folder, const FatLayout& layout) {
    FatUsage u;
    u.rootSlots = unsigned(addFolder(folder, layout, u));
    return u;
}

bool fatFits(const FatLayout& layout, const FatUsage& usage, std::string& why) {
    if (usage.rootSlots > layout.rootSlots) {
        why = "the root folder needs " + std::to_string(usage.rootSlots) + " entries, it has " +
              std::to_string(layout.rootSlots);
        return false;
    }
    if (usage.clusters > layout.dataClusters) {
        why = std::to_string(usage.fileBytes) + " bytes of files take " + std::to_string(usage.clusters) +
              " clusters of " + std::to_string(layout.clusterBytes) + " bytes, the volume has " +
              std::to_string(layout.dataClusters) + " after " + std::to_string(layout.overheadBytes) +
              " bytes of tables and root folder";
        return false;
    }
    return true;
}

} // namespace mgmtsim
