/*
 * Looks a family code up by scanning familyTable() from the front.
 */
#include "Common/FamilyTable.h"

const FamilyRow* familyRow(int family) {
    for (const FamilyRow& row : familyTable())
        if (row.family == family)
            return &row;
    return nullptr;
}
