// The running kernel's release, and the VMware ESX kernels too old for drive updates.
#ifndef TARN_SASHDD_KERNELRELEASE_H
#define TARN_SASHDD_KERNELRELEASE_H

#include <string>

namespace sashdd {

// The release of the running kernel from uname(2); false when it cannot be had or is empty.
bool readKernelRelease(std::string& release);

// A VMware kernel names itself with "vmnix" or "ESX" (case-sensitive) anywhere in its release.
bool isVmwareRelease(const std::string& release);

// Compares the release's first four numbers (digits runs; missing ones count as 0) with
// 2.6.18.92: true when the first that differs is lower.
bool isVmwareKernelTooOld(const std::string& release);

} // namespace sashdd

#endif
