// The built-in table of the embedded store's partitions.
#ifndef TARN_KARSTPARTINFO_H
#define TARN_KARSTPARTINFO_H

#include "KalDefs.h"

#include <string>

// Indexed by partition number: record 0 is the host's drop box ("SECUPD"), records 1 to 256
// the static partitions "KRS001" to "KRS256". The built-in columns never change; the
// run-time columns (slot bit, present, mount point) are filled as the controller reports.
extern spartInfo karstPartInfo[maxPartitions];
// Same shape, kept empty: the drop box lives in record 0 of karstPartInfo.
extern spartInfo karstDynPartInfo[maxPartitions];

// Writes the built-in table afresh (done once when the program starts).
void buildKarstPartInfo();

// The partition number a volume label names: the three digits after its first three
// characters ("KRS022" and "krs022" give 22), 0 for any other label (the drop box "SECUPD").
unsigned short partIndexOfLabel(const std::string& label);

// Raises KAL_INVKARSTPART (with its log line) unless `number` is a static partition the
// controller reported present; the drop box, record 0, is none.
void requirePresentStaticPartition(unsigned short number);

#endif
