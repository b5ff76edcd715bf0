// Appending one entry to the copy list. Nothing reaches the store until CompleteCopyFile.
#include "CopySource.h"
#include "SecureKarst.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

bool needsSource(exmlMode mode) {
    return mode == filecopy || mode == dircopy || mode == filemove || mode == dirmove || mode == fileappend;
}

// Mode bits, size and stamp of a source file that is copied into the store. A file the
// store could not take whole (no regular file, unreadable, 4 GiB or more) cannot be
// examined. Its hash is taken when the copy reads it (CompleteCopyFile), from the bytes
// that travel, so that the file is read once; the stamp makes that copy stop if the file
// is no longer the one listed here.
void examineSource(cfgEntry& e, const std::string& source) {
    if (!examineSourceFile(source, e.listed, e.fileMode) || e.listed.size > UINT32_MAX) {
        KAL_LOG("Source file cannot be examined: " + source);
        kalRaise(KAL_SRCFILEMISSING);
    }
    e.size = static_cast<uint32_t>(e.listed.size);
    if (!sourceReadable(source)) {
        KAL_LOG("Source file cannot be read: " + source);
        kalRaise(KAL_SRCFILEMISSING);
    }
}

// The arguments the mode needs and an open copy; raises the code of the first that is missing.
void checkAddable(const std::string& source, const std::string& destination, exmlMode mode,
                  uint32_t copyState) {
    if (needsSource(mode) && source.empty()) {
        KAL_LOG("AddFile: no source file");
        kalRaise(KAL_NOSRCFILE);
    }
    if (needsSource(mode) && destination.empty()) {
        KAL_LOG("AddFile: no destination file");
        kalRaise(KAL_NODESTFILE);
    }
    if (copyState == 0) {
        KAL_LOG("AddFile: no copy is open");
        kalRaise(KAL_ADDORDERERROR);
    }
}

bool alreadyListed(const std::vector<cfgEntry>& entries, const std::string& source,
                   const std::string& destination) {
    for (const cfgEntry& listed : entries)
        if (listed.source == source && listed.destination == destination)
            return true;
    return false;
}

// The entry's paths, and its partition: the one the text before the first "/" of `within` names.
void setPaths(secureKarst& k, cfgEntry& e, const std::string& source, const std::string& destination,
              const std::string& within) {
    e.source = source;
    e.destination = destination;
    e.partition = k.getPartIndex(within.substr(0, within.find('/')));
}

// The paths of the entry and the partition it works in, as its mode uses them; a file that
// travels is examined here.
void describeEntry(secureKarst& k, cfgEntry& e, const std::string& source, const std::string& destination) {
    switch (e.mode) {
    case filecopy:
    case fileappend:
        examineSource(e, source);
        setPaths(k, e, source, destination, destination);
        break;
    case filemove:
    case dirmove:
        setPaths(k, e, source, destination, source);
        break;
    case filedelete:
    case dirmake:
        setPaths(k, e, std::string(), destination, destination);
        break;
    case dirdelete: {
        // The folder is given as the source; update.xml names it as the destination.
        const std::string folder = source.empty() ? destination : source;
        setPaths(k, e, folder, folder, folder);
        break;
    }
    case ssib:
        examineSource(e, source);
        e.source = source;
        break;
    default:
        break;
    }
}

} // namespace

bool secureKarst::AddFile(std::string source, std::string destination, exmlMode mode) {
    try {
        checkAddable(source, destination, mode, m_copyState);
        if (alreadyListed(m_copyEntries, source, destination)) {
            KAL_LOG("AddFile: already listed " + source + " " + destination);
            return true;
        }
        cfgEntry e{};
        e.mode = mode;
        describeEntry(*this, e, source, destination);
        e.order = m_nextOrder;
        e.algorithm = 1;
        e.copied = 0;
        e.progress = PROGRESS_PENDING;
        m_copyEntries.push_back(e);
        m_nextOrder++;
        KAL_LOG("AddFile: entry " + std::to_string(e.order) + " added");
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "AddFile failed");
    }
    return false;
}
