// What the controller base takes from the controller information record.
#include "Common/ControllerInfo.h"
#include "platform/StoreLib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

MR_CTRL_INFO blankInfo()
{
    MR_CTRL_INFO info;
    std::memset(&info, 0, sizeof info);
    return info;
}

ControllerIdentity parse(const MR_CTRL_INFO& info)
{
    ControllerIdentity id;
    EXPECT_TRUE(parseControllerInfo(reinterpret_cast<const unsigned char*>(&info), sizeof info, id));
    return id;
}

void component(MR_CTRL_INFO& info, int i, const char* name, const char* version)
{
    std::strncpy(info.imageComponent[i].name, name, sizeof info.imageComponent[i].name);
    std::strncpy(info.imageComponent[i].version, version, sizeof info.imageComponent[i].version);
}

TEST(ControllerInfo, FirmwareLevel)
{
    MR_CTRL_INFO info = blankInfo();
    std::strcpy(info.packageVersion, "  12.0.1-0083  ");
    component(info, 0, "APP", "9.9");
    info.imageComponentCount = 1;
    EXPECT_EQ(parse(info).firmwareLevel, "12.0.1-0083");

    // A blank package version: the APP component's version, the last APP winning.
    info = blankInfo();
    std::memset(info.packageVersion, ' ', sizeof info.packageVersion);
    component(info, 0, "BIOS", "3.0");
    component(info, 1, "APP", " 1.03.00 ");
    info.imageComponentCount = 2;
    EXPECT_EQ(parse(info).firmwareLevel, "1.03.00");
    component(info, 2, "xAPPx", "1.04");
    info.imageComponentCount = 3;
    EXPECT_EQ(parse(info).firmwareLevel, "1.04");

    // Components beyond the count, and a count beyond the record, are not read.
    info.imageComponentCount = 1;
    EXPECT_EQ(parse(info).firmwareLevel, "Not Defined");
    info.imageComponentCount = 0xFFFFFFFF;
    EXPECT_EQ(parse(info).firmwareLevel, "1.04");

    // A name of the full 8 bytes without NUL is still searched.
    info = blankInfo();
    std::memcpy(info.imageComponent[0].name, "MAINAPP!", 8);
    std::memset(info.imageComponent[0].version, 'v', sizeof info.imageComponent[0].version);
    info.imageComponentCount = 1;
    EXPECT_EQ(parse(info).firmwareLevel, std::string(32, 'v'));
}

TEST(ControllerInfo, NameAndPciIds)
{
    MR_CTRL_INFO info = blankInfo();
    std::memset(info.productName, 'P', sizeof info.productName); // no NUL: cut at the field's end
    info.pci = {0x1000, 0x0060, 0x1028, 0x1f0a};
    ControllerIdentity id = parse(info);
    EXPECT_EQ(id.productName, std::string(80, 'P'));
    EXPECT_EQ(id.vendorId, 0x1000);
    EXPECT_EQ(id.deviceId, 0x0060);
    EXPECT_EQ(id.subVendorId, 0x1028);
    EXPECT_EQ(id.subDeviceId, 0x1f0a);
    EXPECT_EQ(id.firmwareLevel, "Not Defined");

    ControllerIdentity shortRecord;
    EXPECT_FALSE(
        parseControllerInfo(reinterpret_cast<const unsigned char*>(&info), sizeof info - 1, shortRecord));
}

} // namespace
