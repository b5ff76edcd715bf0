// The device families of this build, one row each: what the run driver, the image file set and
// the enumerator need of a family, so that none of them names a family. A new family adds
// its folder and one row in src/Families.cpp.
#ifndef TARN_FAMILYTABLE_H
#define TARN_FAMILYTABLE_H

#include "Common/TarnDevice.h"

#include <memory>
#include <vector>

// Where the enumerator found a device and what it learnt of it there, for a device factory.
struct DeviceSite {
    U32 ctrlId = 0;
    U16 deviceId = 0;     // the storage library's device ID (attached devices)
    int index = 0;        // controllers: list index; backplanes, enclosures: their number so far
    int kind = 0;         // drives: the disk type; enclosures: the enclosure type
    bool hotPlug = false; // enclosures: behind a controller with hot-pluggable enclosures
    TarnStoreLibTalker* talker = nullptr;
};

struct FamilyRow {
    TarnFamily family;
    const char* name;          // as the debug log names the family ("VIREO_FAMILY")
    const char* imageTemplate; // a folder with a file of this name is a package of the family
    // The object that loads and checks the family's images for an update run.
    std::unique_ptr<TarnDevice> (*makeImageLoader)(TarnStoreLibTalker* talker);
    // A device the enumerator found.
    std::unique_ptr<TarnDevice> (*makeDevice)(const DeviceSite& site);
};

// The rows in the precedence of their templates: a folder with a RAID controller image and
// drive images is a RAID controller package.
const std::vector<FamilyRow>& familyTable();
// The row of a family code; null for a code that no family of this build has.
const FamilyRow* familyRow(int family);

#endif
