// The harnesses parse names and bytes only: no device family is built into them, so the
// family table (src/Families.cpp, which brings every device class) is empty here.
#include "Common/FamilyTable.h"

const std::vector<FamilyRow>& familyTable() {
    static const std::vector<FamilyRow> none;
    return none;
}
