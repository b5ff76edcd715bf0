#include "Common/ControllerInfo.h"

#include "Common/ByteReader.h"
#include "platform/StoreLib.h"

#include <sstream>

bool parseControllerInfo(const unsigned char* data, size_t size, ControllerIdentity& out)
{
    ByteReader r(data, size);
    if (!r.fits(0, sizeof(MR_CTRL_INFO)))
        return false;

    out.firmwareLevel = r.text(offsetof(MR_CTRL_INFO, packageVersion), sizeof(MR_CTRL_INFO::packageVersion));
    trimField(out.firmwareLevel);
    if (out.firmwareLevel.empty()) {
        uint32_t count = r.le32(offsetof(MR_CTRL_INFO, imageComponentCount));
        if (count > MR_MAX_IMAGE_COMPONENTS)
            count = MR_MAX_IMAGE_COMPONENTS;
        // A later APP component replaces an earlier one.
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = offsetof(MR_CTRL_INFO, imageComponent) + i * sizeof(MR_IMAGE_COMPONENT);
            const std::string name = r.bytes(at + offsetof(MR_IMAGE_COMPONENT, name), sizeof(MR_IMAGE_COMPONENT::name));
            if (name.find("APP") == std::string::npos)
                continue;
            out.firmwareLevel =
                r.text(at + offsetof(MR_IMAGE_COMPONENT, version), sizeof(MR_IMAGE_COMPONENT::version));
            trimField(out.firmwareLevel);
        }
    }
    if (out.firmwareLevel.empty())
        out.firmwareLevel = "Not Defined";

    out.productName = r.text(offsetof(MR_CTRL_INFO, productName), sizeof(MR_CTRL_INFO::productName));
    out.vendorId = r.le16(offsetof(MR_CTRL_INFO, pci) + offsetof(MR_PCI_IDS, vendorId));
    out.deviceId = r.le16(offsetof(MR_CTRL_INFO, pci) + offsetof(MR_PCI_IDS, devId));
    out.subVendorId = r.le16(offsetof(MR_CTRL_INFO, pci) + offsetof(MR_PCI_IDS, subVendorId));
    out.subDeviceId = r.le16(offsetof(MR_CTRL_INFO, pci) + offsetof(MR_PCI_IDS, subDevId));
    return !r.overflow();
}

uint32_t wordChecksum(const unsigned char* data, size_t size)
{
    if (data == nullptr || size < 4 || size % 4 != 0)
        return 0xFFFFFFFF;
    ByteReader r(data, size);
    uint32_t sum = 0;
    for (size_t at = 0; at < size; at += 4)
        sum += r.le32(at);
    return sum;
}

bool isVersionTextGreater(const std::string& imageVersion, const std::string& installedVersion)
{
    // std::string compares through char_traits<char>, which orders bytes as unsigned char.
    return imageVersion.compare(installedVersion) > 0;
}

uint16_t hexTextToU16(const std::string& text)
{
    std::istringstream in(text);
    unsigned long value = 0;
    if (!(in >> std::hex >> value))
        return 0;
    return static_cast<uint16_t>(value & 0xFFFF);
}
