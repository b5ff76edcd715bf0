// The store's side of the secure copy: once the host has sent the drop box and the hash of
// its update.xml, the store reads update.xml from the drop box, checks it against the hash
// and each file against its own hash, and carries the entries out on the partition folders.
#ifndef TARN_SIM_IPMI_SECURECOPY_H
#define TARN_SIM_IPMI_SECURECOPY_H

#include "KarstStore.h"

#include <string>

namespace mgmtsim {

struct CopyResult {
    bool ok = false;
    std::string reason;            // why the copy was refused or stopped
    json actions = json::array();  // what was carried out, in order
};

// `dropFolder` holds the drop box's files, `capacityBytes` is its size.
CopyResult carryOutUpdate(const KarstStore& store, const std::string& dropFolder, const std::string& hash,
                          unsigned long long capacityBytes);

} // namespace mgmtsim

#endif
