// Enclosure kinds told apart by the model text of a device's inquiry data.
#include "Common/DeviceEnumerator.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceEnumerator, EnclosureTypeFromModelText)
{
    struct Case {
        const char* model;
        int type;
    } const cases[] = {
        {"QX2000", 80},
        {"SIM CK22x SHELF", 80},
        {"QX2020", 83},
        {"QX2100", 82}, // identified, but no object is made for it
        {"QX2120", 83},
        {"SAS/SATA BP 1.04", 81},
        {"XYZ BACKPLANE", 81},
        {"QX2000 BACKPLANE", 80}, // the table's order decides
        {"BACKPLANE QX2020", 83},
        {"qx2000", 0},            // case matters
        {"MD1000", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(enclosureTypeFromModel(c.model), c.type) << c.model;
}

} // namespace
