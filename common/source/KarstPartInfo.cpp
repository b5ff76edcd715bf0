/*
 * Builds the partition table during static initialisation and answers lookups about it. Every
 * record first gets a reserved default, then the fixed-purpose numbers are overlaid with their
 * name, size and kind, keeping the label set before. Labels are parsed back to numbers without the
 * table, while the presence check reads a flag that a rebuild resets to 0.
 */
#include "KarstPartInfo.h"

#include "SecureKarst.h"

#include <cstdio>

spartInfo karstPartInfo[maxPartitions];
spartInfo karstDynPartInfo[maxPartitions];

namespace {

struct NamedPartition {
    unsigned short number;
    const char* name;
    unsigned short sizeMiB;
    uint32_t kind;
};

// The partitions with a fixed purpose; every other number is reserved.
const NamedPartition kNamed[] = {
    {1, "UEFI", 25, 1},
    {2, "Service_Diags", 15, 1},
    {3, "ELI", 100, 1},
    {4, "Online_Diags", 35, 1},
    {5, "WinPE", 200, 1},
    {21, "DriverStore", 150, 2},
    {22, "FirmwareImages", 160, 2},
    {23, "EventJournal", 2, 3},
};

spartInfo reservedRecord(unsigned short n) {
    spartInfo r;
    r.partIndex = n;
    r.partName = "Reserved";
    r.partFlag = 1;
    r.partSize = 0;
    if (n == dynPartSlot) {
        r.volLabel = "SECUPD";
    } else {
        char label[16];
        // Three digits with leading zeros, so 7 gives "KRS007", the form partIndexOfLabel parses
        // back.
        std::snprintf(label, sizeof label, "KRS%03u", static_cast<unsigned>(n));
        r.volLabel = label;
    }
    r.partKind = 0;
    // The overlay leaves this field alone, so the named partitions 21 to 23 keep 0.
    r.partGroup = n <= 20 ? 1 : 0;
    r.platformTag = "N/A";
    r.slotBit = 0;
    r.present = 0;
    r.totalBytes = 0;
    r.usedBytes = 0;
    r.freeBytes = 0;
    r.spare = 0;
    return r;
}

spartInfo emptyRecord() {
    spartInfo r{};
    return r;
}

// Must stay below the two arrays: objects in one source file are constructed in order of
// definition, and the constructor writes to them.
struct BuildAtStart {
    BuildAtStart() { buildKarstPartInfo(); }
} buildAtStart;

} // namespace

void buildKarstPartInfo() {
    for (unsigned short n = 0; n < maxPartitions; n++) {
        karstPartInfo[n] = reservedRecord(n);
        karstDynPartInfo[n] = emptyRecord();
    }
    for (const NamedPartition& p : kNamed) {
        spartInfo& r = karstPartInfo[p.number];
        r.partName = p.name;
        r.partSize = p.sizeMiB;
        r.partKind = p.kind;
        r.platformTag = "KARST";
        // 25 MiB becomes 26214400; 32 bits hold at most 4095 MiB.
        r.totalBytes = static_cast<uint32_t>(p.sizeMiB) * 1048576u;
    }
}

unsigned short secureKarst::getPartIndex(std::string label) {
    return partIndexOfLabel(label);
}

unsigned short partIndexOfLabel(const std::string& label) {
    // Guards the reads up to index 5; characters after the sixth are ignored.
    if (label.size() < 6)
        return 0;
    unsigned short number = 0;
    for (size_t i = 3; i < 6; i++) {
        if (label[i] < '0' || label[i] > '9')
            return 0;
        number = static_cast<unsigned short>(number * 10 + (label[i] - '0'));
    }
    return number;
}

void requirePresentStaticPartition(unsigned short number) {
    if (number > maxStaticPartNumber) {
        KAL_LOG("Invalid Karst partition specfied");
        kalRaise(KAL_INVKARSTPART);
    }
    if (!karstPartInfo[number].present) {
        KAL_LOG("Karst partition is not present.");
        kalRaise(KAL_INVKARSTPART);
    }
}
