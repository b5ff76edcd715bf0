/*
 * Reads the running kernel's release text and judges whether a VMware kernel is too old for drive
 * updates. isVmwareRelease has to be asked before isVmwareKernelTooOld, which looks at numbers
 * alone and would judge a plain Linux release just the same.
 */
#include "SASHDD/KernelRelease.h"

#include <cstring>
#include <sys/utsname.h>

namespace sashdd {

namespace {

constexpr int kMaxNumbers = 20;
const unsigned long kMinimumVmwareKernel[] = {2, 6, 18, 92};
constexpr unsigned long kNumberCap = 100000000UL; // larger numbers all compare as greater

// The decimal numbers of the text in order, at most kMaxNumbers; 0 for the missing ones.
void releaseNumbers(const std::string& release, unsigned long (&numbers)[kMaxNumbers]) {
    for (unsigned long& n : numbers)
        n = 0;
    size_t pos = 0;
    for (int i = 0; i < kMaxNumbers; ++i) {
        while (pos < release.size() && (release[pos] < '0' || release[pos] > '9'))
            ++pos;
        if (pos == release.size())
            return;
        unsigned long value = 0;
        // Digits past the cap are consumed but not added, so the largest value stored is
        // 999999999, which fits even a 32-bit unsigned long.
        for (; pos < release.size() && release[pos] >= '0' && release[pos] <= '9'; ++pos)
            if (value < kNumberCap)
                value = value * 10 + static_cast<unsigned long>(release[pos] - '0');
        numbers[i] = value;
    }
}

} // namespace

bool readKernelRelease(std::string& release) {
    release.clear();
    struct utsname names;
    std::memset(&names, 0, sizeof names);
    if (uname(&names) != 0)
        return false;
    release.assign(names.release, strnlen(names.release, sizeof names.release));
    return !release.empty();
}

bool isVmwareRelease(const std::string& release) {
    return release.find("vmnix") != std::string::npos || release.find("ESX") != std::string::npos;
}

bool isVmwareKernelTooOld(const std::string& release) {
    unsigned long numbers[kMaxNumbers];
    releaseNumbers(release, numbers);
    for (size_t i = 0; i < sizeof kMinimumVmwareKernel / sizeof kMinimumVmwareKernel[0]; ++i) {
        if (numbers[i] != kMinimumVmwareKernel[i])
            return numbers[i] < kMinimumVmwareKernel[i];
    }
    return false;
}

} // namespace sashdd
