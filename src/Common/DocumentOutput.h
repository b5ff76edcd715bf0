// Where the XML document goes: standard output, or the file the command line names.
#ifndef TARN_DOCUMENTOUTPUT_H
#define TARN_DOCUMENTOUTPUT_H

#include <string>
#include <vector>

#include "base/SafeFile.h"

struct stat64;

// A regular output file, or one that does not exist yet, is written as a new file in the same
// folder and renamed over the name when the document is complete: the old file stays whole
// until then, a run that dies half-way leaves no half document under the name, and a file the
// run reads (an image in the same folder) is never truncated under it. Where no file can be made
// beside it, the file itself is written at the end. Other targets (a FIFO, a device) are written
// directly. Pieces are written in blocks of at least 64 KiB and the rest at finish();
// standard output keeps them in its own buffer until then. A piece
// that cannot be written is reported on standard error, once; the document then stays as it
// was.
class DocumentOutput {
public:
    DocumentOutput() = default;
    ~DocumentOutput(); // finish()
    DocumentOutput(const DocumentOutput&) = delete;
    DocumentOutput& operator=(const DocumentOutput&) = delete;

    // False when the file cannot be opened: the document then goes to standard output.
    bool open(const std::string& path);
    void write(const std::string& piece);
    // Puts the written document in place; called once, at the end of the run.
    void finish();
    // The files this output writes or replaces, which the run must not read as input.
    const std::vector<FileIdentity>& files() const { return m_files; }

private:
    bool openTarget(const std::string& path);
    bool openReplacement(const std::string& finalPath, const struct stat64* existing);
    bool openDeferred(const std::string& path);
    bool openDirect(const std::string& path);
    void report(int error);
    // Sends what write() has collected to the file (not for a deferred one).
    void writePending();
    // Writes the finished replacement into the file under the name; 0 or the errno.
    int copyToFinal();

    int m_fd = -1;
    std::string m_name;      // as the command line gave it, for messages
    std::string m_finalPath; // what the replacement is renamed to
    std::string m_tempPath;  // the replacement; empty when writing directly
    bool m_deferred = false; // the pieces wait in m_pending until finish()
    // Pieces not yet written: up to kWriteSize bytes, or the whole document when deferred.
    std::string m_pending;
    static constexpr size_t kWriteSize = 64 * 1024;
    bool m_failed = false;
    std::vector<FileIdentity> m_files;
};

#endif
