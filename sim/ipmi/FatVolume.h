// How much of a drop box the host's files take once they sit on the FAT volume the store
// formats it as. A volume of N bytes never holds N bytes of files: the boot sector, the two
// allocation tables and the root directory come off the top, every file takes whole
// clusters, and every folder takes clusters for its entries. A host that fills the drop box
// to its nominal size runs out of room, as it would on the store's own volume.
//
// The layout is the one a FAT formatter picks for small volumes: 512-byte sectors, one
// reserved sector, two allocation tables of 12-bit entries below 4,085 clusters and 16-bit
// entries above, a 512-entry root directory (16 KiB), and 2 KiB clusters up to 128 MiB,
// doubled for each doubling of the size above that, up to 32 KiB.
#ifndef TARN_SIM_IPMI_FATVOLUME_H
#define TARN_SIM_IPMI_FATVOLUME_H

#include <cstdint>
#include <string>

namespace mgmtsim {

struct FatLayout {
    uint64_t clusterBytes = 0;
    uint64_t dataClusters = 0;  // clusters left for files and folders
    uint64_t overheadBytes = 0; // boot sector, tables and root directory
    unsigned rootSlots = 0;     // 32-byte entries of the root directory
};

struct FatUsage {
    uint64_t clusters = 0;  // clusters taken by files and folders below the root
    unsigned rootSlots = 0; // root directory entries taken
    uint64_t fileBytes = 0; // sum of the file sizes
};

FatLayout fatLayout(uint64_t capacityBytes);
// What the files and folders below `folder` take on a volume of `layout`.
FatUsage fatUsage(const std::string& folder, const FatLayout& layout);
// True when they fit; otherwise `why` says by how much they do not.
bool fatFits(const FatLayout& layout, const FatUsage& usage, std::string& why);

} // namespace mgmtsim

#endif
