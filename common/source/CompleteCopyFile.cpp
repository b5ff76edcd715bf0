// Carrying a copy out: a drop box is created, filled pass by pass with the files of the
// next entries and an update.xml, handed to the management controller with the secure copy
// command, deleted, and the result is read back and verified.
#include "CopyPlan.h"
#include "CopySource.h"
#include "base/Interruption.h"
#include "IPMIRequest.h"
#include "KarstPartInfo.h"
#include "Md5Wrapper.h"
#include "SecureKarst.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

unsigned short dropBoxBit() {
    return karstPartInfo[dynPartSlot].slotBit;
}

// A path inside the drop box that stays inside it: no empty, "." or ".." component.
bool isContainedPath(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The listed entry that copies source to destination (a pair is listed once).
cfgEntry* listedEntry(std::vector<cfgEntry>& entries, const std::string& source, const std::string& destination) {
    for (cfgEntry& e : entries)
        if (e.mode == filecopy && e.source == source && e.destination == destination)
            return &e;
    return nullptr;
}

// Writes `length` bytes to `path`, replacing it; false when not all of them reached it.
bool writeWhole(const std::string& path, const char* bytes, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(length));
    out.close();
    return bool(out);
}

// The drop box holds only what this pass packs: the previous passes' files and pieces go.
void emptyDropBox(const std::vector<cfgEntry>& entries, size_t processed, const std::string& mountPoint) {
    std::error_code ec;
    for (size_t i = 0; i < processed && i < entries.size(); ++i)
        if (entries[i].mode == filecopy || entries[i].mode == fileappend)
            fs::remove(mountPoint + pathInPartition(entries[i].destination), ec);
    for (fs::directory_iterator it(mountPoint, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind(chunkFilePrefix, 0) == 0) {
            std::error_code gone;
            fs::remove(it->path(), gone);
        }
}

} // namespace

int secureKarst::doCopy(std::string mountPoint, std::string destination, std::string source, exmlMode mode) {
    KAL_LOG("doCopy");
    const std::string inside = pathInPartition(destination);
    if (!isContainedPath(inside)) {
        KAL_LOG("doCopy: destination \"" + destination + "\" leaves the drop box");
        return -1;
    }
    // The folders of the path, one level at a time.
    for (size_t slash = inside.find('/'); slash != std::string::npos; slash = inside.find('/', slash + 1)) {
        std::string folder = mountPoint + inside.substr(0, slash);
        std::error_code ec;
        KAL_LOG("Creating directory");
        KAL_LOG(folder);
        bool made = fs::create_directory(folder, ec) || fs::is_directory(folder);
        KAL_LOG(made ? "succeeded" : "failed");
    }
    std::error_code ec;
    if (mode == filecopy) {
        KAL_LOG("Executing command ");
        KAL_LOG("copy " + source + " to " + mountPoint + inside);
        // The file is read once: what is written is hashed on the way, and that hash goes
        // into update.xml and is what the store's copy is verified against.
        cfgEntry* entry = listedEntry(m_copyEntries, source, destination);
        std::string why = "not in the copy list";
        if (entry == nullptr || !copySourceRange(*entry, 0, entry->size, mountPoint + inside, nullptr, why)) {
            KAL_LOG("copy failed: " + why);
            return -1;
        }
        entry->hash = entry->packed.hex();
    } else if (mode == dirmake) {
        KAL_LOG("Executing command ");
        KAL_LOG("make folder " + mountPoint + inside);
        fs::create_directories(mountPoint + inside, ec);
        if (ec)
            KAL_LOG("make folder failed: " + ec.message());
    }
    return 0;
}

namespace {

// One piece of a large file: read, written as FileChunkN, and its File element.
void packPiece(secureKarst& k, const std::string& mountPoint, std::ostringstream* text,
               const PackStep& step) {
    cfgEntry& e = k.m_copyEntries[step.index];
    KAL_LOG("Split File: Creating Chunk");
    const std::string pieceName = chunkFilePrefix + std::to_string(step.number);
    // The piece streams through a fixed buffer into the drop box; its own hash and that of
    // the whole file (for the verification) are taken from the same bytes as they pass.
    Md5Stream pieceDigest;
    std::string why;
    if (step.offset != e.copied ||
        !copySourceRange(e, step.offset, step.length, mountPoint + pieceName, &pieceDigest, why)) {
        KAL_LOG(why.empty() ? "Pieces out of order" : why);
        kalRaise(KAL_INTERROR);
    }
    sync();
    cfgEntry element = e;
    element.order = static_cast<uint32_t>(step.index);
    element.mode = step.number == 0 ? filecopy : fileappend;
    element.algorithm = 1;
    element.source = pieceName;
    element.hash = pieceDigest.hex();
    if (!AddCfgEntry(text, element, "", true)) {
        KAL_LOG("AddCfgEntry failed");
        kalRaise(KAL_INTERROR);
    }
    if (notePiecePacked(e, step.length, step.number)) {
        e.hash = e.packed.hex();
        KAL_LOG("Last Split File Chunk");
    }
    KAL_LOG("Split File: Chunk ");
    KAL_LOG(pieceName);
}

void packEntry(secureKarst& k, const std::string& mountPoint, std::ostringstream* text,
               const PackStep& step) {
    cfgEntry& e = k.m_copyEntries[step.index];
    const char* word = modeWord(e.mode);
    if (step.kind == PackStep::Ignored) {
        KAL_LOG(e.mode == fileappend ? "fileappend ignored"
                : e.mode == ssib     ? "ssib ignored"
                                     : "Unhandled mode");
        return;
    }
    KAL_LOG(word);
    if (e.mode == filecopy || e.mode == dirmake) {
        if (k.doCopy(mountPoint, e.destination, e.source, e.mode) < 0) {
            KAL_LOG("doCopy failed");
            kalRaise(KAL_INTERROR);
        }
        KAL_LOG("doCopy succeeded");
    }
    if (!AddCfgEntry(text, e, "", false)) {
        KAL_LOG("AddCfgEntry failed");
        kalRaise(KAL_INTERROR);
    }
    e.progress = static_cast<unsigned short>((e.progress & ~0x3fu) | PROGRESS_DONE);
}

} // namespace

bool secureKarst::populateDynPart(std::string mountPoint, std::ostringstream* text, unsigned int& processed,
                                  unsigned int dropBoxSize) {
    try {
        PassPlan plan = planPass(m_copyEntries, processed, dropBoxSize);
        if (plan.steps.empty()) {
            // A pass that packs nothing would be repeated for ever.
            KAL_LOG("Nothing fits the drop box of " + std::to_string(dropBoxSize) + " bytes");
            kalRaise(KAL_INTERROR);
        }
        for (const PackStep& step : plan.steps) {
            const cfgEntry& e = m_copyEntries[step.index];
            KAL_LOG("SrcName: ");
            KAL_LOG(e.source);
            KAL_LOG("DstName: ");
            KAL_LOG(e.destination);
            if (step.kind == PackStep::Piece)
                packPiece(*this, mountPoint, text, step);
            else
                packEntry(*this, mountPoint, text, step);
        }
        if (plan.waited)
            KAL_LOG("FileSize > AvailableSpace");
        processed = static_cast<unsigned int>(plan.next);
        return true;
    } catch (...) {
        // The caller names the failure; no code is stored here.
        KAL_LOG("populateDynPart failed");
    }
    return false;
}

namespace {

// What a copy holds in the store while it runs, so that a failure gives back exactly that.
struct DropBoxHold {
    bool created = false;
    bool mayBeAttached = false;
};

// A drop box left in the store (its deletion refused, or a run that ended after creating it)
// makes the store refuse every new one. This run holds the one session the store grants, so
// a dynamic partition with the drop box's label belongs to no one else: it is detached and
// deleted. True when one was.
bool removeLeftoverDropBox(secureKarst& k) {
    const unsigned short bits = k.getDynPartIndexInfo();
    for (unsigned short slot = 0; slot < 8; ++slot) {
        std::string label;
        if (!(bits & (1u << slot)) || !k.getDynPartLabel(slot, label) || label != dynDriveName)
            continue;
        const unsigned short bit = static_cast<unsigned short>(1u << slot);
        KAL_LOG("Drop box of an earlier run in dynamic slot " + std::to_string(slot) + ": detaching and deleting it");
        k.DetachPartition(0, bit, 0);
        const unsigned short kept = karstPartInfo[dynPartSlot].slotBit;
        karstPartInfo[dynPartSlot].slotBit = bit;
        const bool deleted = k.DeleteDropBox();
        karstPartInfo[dynPartSlot].slotBit = kept;
        KAL_LOG(deleted ? "Earlier drop box deleted" : "Earlier drop box not deleted");
        return deleted;
    }
    return false;
}

// The largest drop box the store grants, from the size asked for down in 1 MiB steps. The
// first refusal looks for a drop box an earlier run left, and after removing it asks for the
// same size once more.
unsigned int createDropBox(secureKarst& k, unsigned int requested) {
    unsigned int granted = 0;
    bool lookedForLeftover = false;
    for (unsigned int size = requested; size > ONE_MEG;) {
        if (k.CreateDropBox(dynDriveName, size, &granted) && granted > 0) {
            KAL_LOG("CreateDropBox succeeded");
            return granted;
        }
        if (!lookedForLeftover && k.getKALError() == KAL_DYNPARTERR) {
            lookedForLeftover = true;
            if (removeLeftoverDropBox(k))
                continue;
        }
        size -= ONE_MEG;
    }
    KAL_LOG("CreateDrobBox failed");
    kalRaise(KAL_NODYNPRESENT);
}

// update.xml in the drop box's root, replacing an earlier one.
void writeUpdateXml(const char* mountPoint, const std::string& text) {
    char path[kUpdateXmlPathMax];
    if (strcpy_s(path, sizeof path, mountPoint) != 0 || strcat_s(path, sizeof path, updFileName) != 0) {
        KAL_LOG("update.xml path too long");
        kalRaise(KAL_FINDMOUNTERR);
    }
    KAL_LOG("Dynamic Partition volumeLabel: ");
    KAL_LOG(path);
    if (!writeWhole(path, text.data(), text.size())) {
        KAL_LOG("Could not write update.xml");
        kalRaise(KAL_FINDMOUNTERR);
    }
    sync();
}

// A run asked to stop (a signal) gives back what it holds at the next step of its copy.
void stopIfAsked(bool stoppable) {
    if (stoppable && Interruption::requested()) {
        KAL_LOG("Stopping the copy: signal " + std::to_string(Interruption::requested()) + " received");
        kalRaise(KAL_INTERROR);
    }
}

// One pass: attach, empty, pack, write update.xml, detach, secure copy.
void runPass(secureKarst& k, DropBoxHold& hold, unsigned int& processed, unsigned int granted,
             bool stoppable = true) {
    stopIfAsked(stoppable);
    std::ostringstream text;
    AddCfgHdr(&text);
    hold.mayBeAttached = true;
    if (!k.AttachPartition(0, dropBoxBit(), 0)) {
        KAL_LOG("AttachPartition failed");
        kalRaise(KAL_NODYNPRESENT);
    }
    KAL_LOG("AttachPartition succeeded");
    char mountPoint[kMountPointBufferSize] = {};
    k.getDynPartDrive(dynDriveName, mountPoint);
    KAL_LOG("Dynamic Partition Mount Point: ");
    KAL_LOG(mountPoint);
    emptyDropBox(k.m_copyEntries, processed, mountPoint);
    if (!k.populateDynPart(mountPoint, &text, processed, granted)) {
        KAL_LOG("populateDynPart failed");
        kalRaise(KAL_FINDMOUNTERR);
    }
    AddCfgFtr(&text);
    const std::string xml = text.str();
    KAL_LOG("update.xml Contents: ");
    KAL_LOG(xml);
    md5wrapper md5;
    const std::string hash = md5.getHashFromString(xml);
    KAL_LOG("update.xml Hash: ");
    KAL_LOG(hash);
    writeUpdateXml(mountPoint, xml);
    // A volume detached while still mounted loses what it has not written yet: the drop box
    // is flushed and unmounted first, and one that stays busy is not handed to the store.
    sync();
    if (!k.unmountDynPartition()) {
        KAL_LOG("Drop box still busy; the secure copy is not started on it");
        kalRaise(KAL_DETACHFAILED);
    }
    if (!k.DetachPartition(0, dropBoxBit(), 0)) {
        KAL_LOG("DetachPartition failed");
        kalRaise(KAL_DETACHFAILED);
    }
    hold.mayBeAttached = false;
    KAL_LOG("DetachPartition succeeded");
    stopIfAsked(stoppable);
    if (!k.SecureKarstCopy(k.m_sessionHandle, hash)) {
        KAL_LOG("SecureKarstCopy failed");
        kalRaise(KAL_SKCFAILED);
    }
    KAL_LOG("SecureKarstCopy succeeded");
}

// A drop box that stays in the store would refuse every later copy: before a failed deletion
// is given up, the drop box is detached once and deleted once more.
bool deleteDropBoxOrRetry(secureKarst& k) {
    if (k.DeleteDropBox())
        return true;
    KAL_LOG("DeleteDropBox failed; detaching the drop box and deleting it once more");
    k.DetachPartition(0, dropBoxBit(), 0);
    return k.DeleteDropBox();
}

// After a failure: detach the drop box if it may be attached, delete it if it was created.
void giveBackDropBox(secureKarst& k, const DropBoxHold& hold) {
    if (hold.mayBeAttached)
        KAL_LOG(k.DetachPartition(0, dropBoxBit(), 0) ? "DetachPartition succeeded"
                                                      : "DetachPartition Failed");
    if (hold.created)
        KAL_LOG(deleteDropBoxOrRetry(k) ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
}

// After a set that landed but does not verify: one best-effort pass deletes the file that
// marks it complete, so that the next copy empties it instead of rotating it over the last
// verified set. The copy's own entries and error stay as they were.
void withdrawSetMarker(secureKarst& k) {
    KAL_LOG("Copy did not verify: removing " + k.m_setMarker);
    std::vector<cfgEntry> copy;
    copy.swap(k.m_copyEntries);
    const uint32_t nextOrder = k.m_nextOrder;
    k.m_nextOrder = 1;
    DropBoxHold hold;
    try {
        if (!k.AddFile("", k.m_setMarker, filedelete))
            kalRaise(k.getKALError());
        const unsigned int granted = createDropBox(k, dropBoxRequestSize(k.m_copyEntries));
        hold.created = true;
        unsigned int processed = 0;
        while (processed < k.m_copyEntries.size())
            runPass(k, hold, processed, granted, false);
        hold.created = false;
        KAL_LOG(k.DeleteDropBox() ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
        KAL_LOG("Set marker removed");
    } catch (...) {
        KAL_LOG("Set marker not removed");
        giveBackDropBox(k, hold);
    }
    k.m_copyEntries.swap(copy);
    k.m_nextOrder = nextOrder;
}

} // namespace

bool secureKarst::CompleteCopyFile() {
    DropBoxHold hold;
    try {
        const unsigned int requested = dropBoxRequestSize(m_copyEntries);
        KAL_LOG("Drop box size asked for: " + std::to_string(requested));
        const unsigned int granted = createDropBox(*this, requested);
        hold.created = true;
        unsigned int processed = 0;
        while (processed < m_copyEntries.size())
            runPass(*this, hold, processed, granted);
        hold.created = false;
        if (!deleteDropBoxOrRetry(*this)) {
            KAL_LOG("DeleteDropBox Failed");
            kalRaise(KAL_DELETEDROPBOXERR);
        }
        KAL_LOG("DeleteDropBox succeeded");
        if (!VerifyCopyFiles()) {
            KAL_LOG("Copy verification Failed");
            kalRaise(KAL_COPYVERIFYFAIL);
        }
        KAL_LOG("Copy verification Succeeded");
        m_copyState = 0;
        return true;
    } catch (...) {
        unsigned char code = catchAtBoundary(__FILE__, __LINE__, "copyPayload failed");
        giveBackDropBox(*this, hold);
        if (code == KAL_COPYVERIFYFAIL && !m_setMarker.empty())
            withdrawSetMarker(*this);
        storeErrorInfo(code);
        m_copyState = 0;
    }
    return false;
}
