// The parts of the copy pipeline that need neither the store nor the host: the update.xml
// writer, the drop box size, which entries a packing pass takes, the entries that rotate a
// component's folders in the rollback repository, the component ID of package.xml, and the
// comparison of copied files with the hashes they were added with.
#ifndef TARN_COPYPLAN_H
#define TARN_COPYPLAN_H

#include "KalDefs.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// ---- update.xml ----
bool AddCfgHdr(std::ostringstream* text);
// One File element. useSource: the entry's source is the Source text (a piece's file name);
// otherwise it is the destination's path inside its partition. The string is not used.
bool AddCfgEntry(std::ostringstream* text, cfgEntry entry, std::string unused, bool useSource);
bool AddCfgFtr(std::ostringstream* text);
// The mode word update.xml uses, or nullptr for a mode it has none for.
const char* modeWord(exmlMode mode);
// A store path without its first component (the partition) and the "/" after it.
std::string pathInPartition(const std::string& storePath);

// Bounded copy and append into a buffer of `size` bytes: 0 when the text fit, else non-zero
// with the buffer left holding the empty string.
int strcpy_s(char* buffer, unsigned size, const char* text);
int strcat_s(char* buffer, unsigned size, const char* text);

// ---- packing ----
// Size asked for the drop box: the filecopy sizes, at least TWO_MEG, in whole DYNCHUNK_SZ
// units, plus the ONE_MEG margin, at most MAXDROPBOX_SZ.
unsigned int dropBoxRequestSize(const std::vector<cfgEntry>& entries);

struct PackStep {
    enum Kind {
        WholeFile, // a filecopy packed as it is
        Piece,     // one piece of a filecopy larger than the drop box allows
        Element,   // a File element with nothing to pack (dirmake, moves, deletes)
        Ignored,   // fileappend, ssib and unknown modes: logged, no element
    };
    Kind kind;
    size_t index;        // position in the copy list
    uint32_t offset = 0; // Piece: first byte of the source it holds
    uint32_t length = 0; // Piece: bytes to read
    unsigned number = 0; // Piece: its number
};

struct PassPlan {
    std::vector<PackStep> steps;
    size_t next = 0;     // position the next pass starts with; the list's size when all are packed
    bool waited = false; // a file did not fit beside the others and waits for the next pass
};

// What one pass over a drop box of `dropBoxSize` bytes takes, from position `processed` on.
// A piece is taken only as the first entry of a pass: it fills the drop box to its margin
// by itself, and its File element carries the entry's position, which must not meet the
// order number of another File of the same update.xml.
PassPlan planPass(const std::vector<cfgEntry>& entries, size_t processed, unsigned int dropBoxSize);
// Records a packed piece of `bytes` bytes with number `number`; true when the entry is done.
bool notePiecePacked(cfgEntry& entry, uint32_t bytes, unsigned number);
unsigned short progressState(const cfgEntry& entry);
unsigned nextPieceNumber(const cfgEntry& entry);

// ---- rollback repository layout ----
struct PlannedEntry {
    exmlMode mode;
    std::string source;
    std::string destination;
};
// Lists a folder relative to the repository partition's mount point ("" for its root);
// false when it cannot be listed.
using FolderLister = std::function<bool(const std::string& relative, std::vector<std::string>& names)>;
// The entries that prepare krs022/ID for the new files: old "previous" files deleted one by
// one, "current" files moved to "previous", missing folders made. A "current" without
// package.xml (an incomplete set) is emptied instead, and "previous" kept. False when a
// listing fails.
// `note` is told each decision in the words of the KAL log.
bool planRotation(const std::string& id, const FolderLister& list, std::vector<PlannedEntry>& out,
                  const std::function<void(const char*)>& note = nullptr);

// A file name the repository's FAT volume can hold and update.xml can carry: not empty, not
// "." or "..", valid UTF-8, and none of the control characters or < > : * ? " | \ / that FAT
// refuses. False with the reason in `why`.
bool storeCanHoldName(const std::string& name, std::string& why);
// The name as FAT compares it: ASCII letters in one case.
std::string fatFoldedName(const std::string& name);

// A component ID becomes a folder name in the store: one path component of letters, digits,
// "-", "_" and ".", and neither "." nor "..".
bool isSafeComponentId(const std::string& id);
// The lowest componentID of the Device elements under SupportedDevices of the root
// SoftwareComponent of a package description file. Read without network access and
// without loading external entities. False with the KAL log text of the failure in `why`.
bool readComponentId(const std::string& path, std::string& id, std::string& why);

// ---- verification ----
// Position of the first filecopy or fileappend entry whose copy under `mountPoint` differs
// from the hash it was added with; the list's size when every copy matches. onTarget, when
// given, is told each file before it is read.
size_t firstCopyMismatch(const std::vector<cfgEntry>& entries, const std::string& mountPoint,
                         const std::function<void(const std::string& target)>& onTarget = nullptr);

#endif
