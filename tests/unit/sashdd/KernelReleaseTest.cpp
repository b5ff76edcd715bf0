// Which kernel releases are VMware's, and which of those are too old for drive updates.
#include "SASHDD/KernelRelease.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelRelease, VmwareKernelsBelow2_6_18_92AreTooOld) {
    const struct {
        const char* release;
        bool vmware, tooOld;
    } cases[] = {
        {"2.6.18-92.ESX", true, false},
        {"2.6.18-53.ESX", true, true},
        {"2.4.21-47.0.1.ELvmnix", true, true},
        {"2.6.18-128.ESX", true, false},
        {"2.6.19-1.ESX", true, false}, // the first differing number decides
        {"2.6.18.ESX", true, true},    // a missing fourth number is 0
        {"ESX 3", true, false},
        {"ESX", true, true}, // no number at all: 0
        {"99999999999999999999.ESX", true, false},
        {"6.1.0-13-amd64", false, false}, // not compared by the check: no VMware kernel
        {"2.6.18-8.el5esx", false, true}, // the name is case-sensitive
        {"2.6.18-8.el5VMNIX", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sashdd::isVmwareRelease(c.release), c.vmware) << c.release;
        EXPECT_EQ(sashdd::isVmwareKernelTooOld(c.release), c.tooOld) << c.release;
    }
}

TEST(KernelRelease, ReadFromTheRunningKernel) {
    std::string release;
    ASSERT_TRUE(sashdd::readKernelRelease(release));
    EXPECT_FALSE(release.empty());
    EXPECT_EQ(release.find('\n'), std::string::npos);
}

} // namespace
