// The store's side of the secure copy: once the host has sent the drop box and the hash of
// its update.xml, the store reads update.xml from the drop box, checks it against the hash
// and each file against its own hash, and carries the entries out on the partition folders.
#ifndef TARN_SIM_IPMI_SECURECOPY_H
#define TARN_SIM_IPMI_SECURECOPY_H

#include "KarstStore.h"

#include <string>

namespace mgmtsim {

struct CopyRequest {
    std::string dropFolder;           // the drop box's files
    std::string hash;                 // as the host sent it in its four parts
    unsigned long long capacityBytes; // the drop box's size
    uint8_t attachedStatic = 0;       // slot bits of the static partitions attached to the host
    // An injected fault: {"corrupt_copy": SUFFIX, "offset": N, "xor": X} flips a byte of the
    // first copied file whose destination ends with SUFFIX once the copy is done.
    const json* fault = nullptr;
};

struct CopyResult {
    bool ok = false;
    uint8_t status = KS_FAILURE;   // the refusal's status byte
    std::string reason;            // why the copy was refused or stopped
    json actions = json::array();  // what was carried out, in order
    bool haveXml = false;
    std::string updateXml;         // the update.xml read from the drop box
    std::string corrupted;         // the file the fault changed
};

CopyResult carryOutUpdate(const KarstStore& store, const CopyRequest& request);

} // namespace mgmtsim

#endif
