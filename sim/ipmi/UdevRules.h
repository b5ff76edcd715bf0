// The host's udev, as far as the embedded store's volumes go: when the management
// controller attaches a partition, its volume (a FAT file system on a USB disk) is named by
// the rules installed on the host, read and applied here the way udev would apply them.
// A rules file names a volume only through a rule this reader understands; a file that is
// merely present names nothing. While udevd is stopped (the sandbox's stand-ins record it in
// state/host.json), nothing is named.
#ifndef TARN_SIM_IPMI_UDEVRULES_H
#define TARN_SIM_IPMI_UDEVRULES_H

#include <string>
#include <vector>

namespace mgmtsim {

struct UdevNaming {
    std::vector<std::string> names; // names under /dev (without "/dev/"), in rule order
    std::string why;                // when no name was given: what the rules lacked
};

// Applies every rules file of HOST/etc/udev/rules.d (in name order) and HOST/etc/udev/udev.rules
// to the "add" event of a USB disk whose FAT file system carries `label`.
UdevNaming udevNamesFor(const std::string& label);

} // namespace mgmtsim

#endif
