/*
 * Decodes a raw controller record into a ControllerIdentity, reading at offsets taken from the
 * MR_CTRL_INFO layout. The firmware level is settled in steps, each used only when the one before
 * left it empty: package version, APP component, fixed text. The product name and PCI ids are then
 * read directly.
 */
#include "Common/ControllerInfo.h"

#include "base/ByteReader.h"
#include "platform/StoreLib.h"

bool parseControllerInfo(const unsigned char* data, size_t size, ControllerIdentity& out)
{
    ByteReader r(data, size);
    // Comes before any write, so a short record leaves out unchanged.
    if (!r.fits(0, sizeof(MR_CTRL_INFO)))
        return false;

    out.firmwareLevel = r.text(offsetof(MR_CTRL_INFO, packageVersion), sizeof(MR_CTRL_INFO::packageVersion));
    trimField(out.firmwareLevel);
    if (out.firmwareLevel.empty()) {
        uint32_t count = r.le32(offsetof(MR_CTRL_INFO, imageComponentCount));
        // The count comes from the record itself, so it is capped to keep the loop inside the
        // imageComponent array.
        if (count > MR_MAX_IMAGE_COMPONENTS)
            count = MR_MAX_IMAGE_COMPONENTS;
        // A later APP component replaces an earlier one.
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = offsetof(MR_CTRL_INFO, imageComponent) + i * sizeof(MR_IMAGE_COMPONENT);
            const std::string name =
                r.bytes(at + offsetof(MR_IMAGE_COMPONENT, name), sizeof(MR_IMAGE_COMPONENT::name));
            // APP may stand anywhere in the name field; the match is not on the whole name.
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
