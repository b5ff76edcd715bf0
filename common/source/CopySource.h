// The source files of a copy: what a file is when it is listed, and the copy of a range of
// it into the drop box through one fixed buffer, hashed as it is read, so that each byte is
// read from the source once and hashed there for every digest that needs it.
#ifndef TARN_COPYSOURCE_H
#define TARN_COPYSOURCE_H

#include "KalDefs.h"

#include <string>

// The stamp and mode bits of a regular file; false when it cannot be examined or is no
// regular file.
bool examineSourceFile(const std::string& path, SourceStamp& stamp, uint32_t& fileMode);
// True when the file can be opened for reading.
bool sourceReadable(const std::string& path);

// Copies `length` bytes of entry.source from `offset` on into `target` (created or
// replaced). Every block read goes to the target, to entry.packed and to `piece` when one
// is given. False, with the KAL log text in `why`, when the source is not the file that
// was listed (entry.listed) before or after the copy, ends early, or cannot be read, or
// the target cannot be written.
bool copySourceRange(cfgEntry& entry, uint64_t offset, uint32_t length, const std::string& target, Md5Stream* piece,
                     std::string& why);

#endif
