// The family table: one row per family, each making objects of its own family.
#include "Common/FamilyTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(FamilyTable, EachRowMakesImageLoadersOfItsOwnFamily) {
    std::set<int> families;
    std::set<std::string> templates;
    for (const FamilyRow& row : familyTable()) {
        // insert reports false for a value already present, so two rows sharing a family or a
        // template fail here.
        EXPECT_TRUE(families.insert(row.family).second) << row.name;
        EXPECT_TRUE(templates.insert(row.imageTemplate).second) << row.name;
        std::unique_ptr<TarnDevice> loader = row.makeImageLoader(nullptr);
        ASSERT_TRUE(loader) << row.name;
        EXPECT_TRUE(loader->isFamilyDeviceType(row.family)) << row.name;
        // Addresses are compared: familyRow has to return the table's own row, not a copy.
        EXPECT_EQ(familyRow(row.family), &row);
    }
    // The set must match exactly, so a new family has to be added here too.
    EXPECT_EQ(families, (std::set<int>{SAS_FAMILY, VIREO_FAMILY, BP_FAMILY, QUOKKA_FAMILY, SASHDD_FAMILY}));
    EXPECT_EQ(familyRow(0), nullptr);
    EXPECT_EQ(familyRow(9), nullptr);
}
