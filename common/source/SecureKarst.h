// The embedded storage access library (KAL): one secureKarst object carries the IPMI session
// with the management controller, the partitions it has attached, the pending copy entries
// and the last error. The library is not reentrant: one object at a time, on one thread.
//
// Error convention: every public operation returns a bool (or a value) and lets no error
// escape. Inside an operation a failure is raised as a one-byte KAL code (kalRaise) and
// caught at the operation's boundary (catchAtBoundary), which stores it as the last error.
#ifndef TARN_SECUREKARST_H
#define TARN_SECUREKARST_H

#include "KalDefs.h"

#include <iosfwd>
#include <string>
#include <vector>

typedef unsigned short sessionHandle;

class secureKarst {
public:
    // Sets the fields, opens the KAL log when the marker file is present and loads the IPMI
    // driver library. Never fails: m_libReady tells whether the library is usable.
    secureKarst();
    // Ends an open session, resets the controller when asked, unloads the driver library
    // and closes the KAL log.
    virtual ~secureKarst();
    secureKarst(const secureKarst&) = delete;
    secureKarst& operator=(const secureKarst&) = delete;

    // ---- object, errors ----
    unsigned char getKALError() const { return m_lastError; }
    void storeErrorInfo(unsigned char code) { m_lastError = code; }
    void storeErr(unsigned char code) { m_lastError = code; }
    static unsigned short swapBytes(unsigned short value) {
        return static_cast<unsigned short>((value << 8) | (value >> 8));
    }
    void setRestart() { m_restart = 1; }

    // ---- start-up ----
    // Loads the driver library and reads the store type.
    bool secureKarstInitIPMI();

    // ---- transport ----
    // One OEM sub-command through IPMIReqBuf-style record rec; 0 on success. Takes a new
    // session handle from a successful reply and polls a sub-command that is still running.
    unsigned char IPMIRequest(unsigned char subCommand, void* rec, unsigned short reqLength,
                              unsigned short rspLength);
    // Polls GETKARSTSTATUS for the watched sub-command, at most maxPolls times 1 s apart;
    // true when it reported completion.
    bool PollKarstCmdComplete(int maxPolls, unsigned char subCommand);

    // ---- store type and sessions ----
    karstSupport_t GetKarstType();
    karstSupport_t IsKarstPresent() const { return m_karstType; }
    bool IsKarstEnabled();
    bool BeginKarstSession(unsigned short timeoutSeconds);
    bool EndKarstSession();
    // True while a session is open; otherwise leaves KAL_NOKARSTSESS as the last error.
    bool IsSessionActive();

    // ---- host-called start-up ----
    // After IsKarstPresent: checks the host OS, the store type and access state, begins the
    // session, reads the partition table and detaches whatever an earlier run left attached.
    bool secureKarstInit();

    // ---- copy pipeline and rollback repository ----
    // Opens a copy; KAL_EWRONGORDER while one is open.
    bool StartCopyFile();
    // Appends one entry to the open copy (a pair already listed is not added again).
    bool AddFile(std::string source, std::string destination, exmlMode mode);
    // The entries for one image file of the rollback repository; the first call of a copy
    // also reads the component ID and prepares the component's folders.
    bool AddNFile(std::string imagePath);
    // False (KAL_NODESTFILE) for an image name the repository cannot hold: not UTF-8, a
    // character FAT refuses, or a name that matches an earlier one or package.xml but for
    // letter case.
    bool repositoryTakesName(const std::string& name);
    // Carries the copy out through the drop box, pass by pass, and verifies it. Closes the
    // copy whatever the outcome.
    bool CompleteCopyFile();
    // Closes the copy; always true.
    bool EndCopyFile();
    // Reads back every filecopy and fileappend entry from the store and compares its MD5.
    bool VerifyCopyFiles();
    // The component ID of the package's package.xml (see packageXmlFor).
    bool get_comp_id(std::string& id);
    // Entry names of a folder ("." and ".." left out), in the file system's order.
    bool system_specific_list_dir(std::string folder, std::vector<std::string>& names);
    // One packing pass into the drop box mounted at mountPoint (see CopyPlan.h).
    bool populateDynPart(std::string mountPoint, std::ostringstream* text, unsigned int& processed,
                         unsigned int dropBoxSize);
    // The file-system step of a filecopy or dirmake entry in the drop box; negative when it
    // cannot be started.
    int doCopy(std::string mountPoint, std::string destination, std::string source, exmlMode mode);
    // UPDATEHASHHDR and the four parts of the update.xml hash; true when the store carried
    // update.xml out.
    bool SecureKarstCopy(sessionHandle handle, std::string hash);

    // ---- partition table ----
    unsigned short getPartIndex(std::string label);
    unsigned short getPartIndexInfo();
    unsigned short getDynPartIndexInfo();
    bool getPartInfo(unsigned short bitmap);
    bool getDynPartInfo(unsigned short bitmap);
    // GETPARTINFO of one dynamic slot: its volume label.
    bool getDynPartLabel(unsigned short slot, std::string& label);

    // ---- host integration: OS detection, rules, mounting ----
    // Sets m_osType from the host's release files (a second call returns at once). False when
    // the process cannot become root or no release file exists.
    bool getLinuxOSVer();
    // Puts the package's udev and HAL rules in place for m_osType and restarts the daemons;
    // the uninstall takes them away again. Nothing to do (and true) on an unsupported OS.
    bool udevhalInstall();
    bool udevhalUninstall();
    // Wait for the volume's device name and mount it under /tmp/: static partitions
    // read-only, the drop box for writing. The unmounts also remove the mount point.
    bool mountStatPartition(std::string label);
    bool mountDynPartition();
    bool unmountStatPartition(std::string label);
    bool unmountDynPartition();

    // ---- partition attach and detach ----
    // Attaches the partitions of the slot bits and mounts them; number is the record of the
    // static partition (0 when only the drop box is attached).
    bool AttachPartition(unsigned short staticBits, unsigned short dynamicBits, unsigned short number);
    // Unmounts and detaches; a static partition this object did not attach is left alone.
    bool DetachPartition(unsigned short staticBits, unsigned short dynamicBits, unsigned short number);
    // Every static and dynamic slot, record 0; always true.
    bool DetachAll();
    bool AttachKarstPartition(std::string label);
    bool AttachKarstPartition(unsigned short number);
    bool DetachKarstPartition(std::string label);
    bool DetachKarstPartition(unsigned short number);
    // Mount point of a static partition: "/tmp/" + label + "/".
    bool getPartDrive(std::string label, std::string* mountPoint);
    // Mount point of the drop box into a caller's buffer of kMountPointBufferSize bytes.
    bool getDynPartDrive(const char* label, char* mountPoint);

    // ---- drop box ----
    // Creates the dynamic partition "SECUPD" of at least `size` bytes; grantedSize gets the
    // size rounded up to whole units (0 on failure). The name argument is not used.
    bool CreateDropBox(const char* name, unsigned int size, unsigned int* grantedSize);
    bool DeleteDropBox();

    // Fields, in the order the library has always declared them.
    sessionHandle m_sessionHandle;
    bool m_sessionActive;
    unsigned short m_staticBits;
    unsigned short m_dynamicBits;
    std::vector<cfgEntry> m_copyEntries;
    uint32_t m_copyState;
    unsigned char m_lastError;
    karstSupport_t m_karstType;
    uint32_t m_nextOrder;
    int32_t m_osType;
    // The code of a failed rules install (0 when it went through): without the rules no
    // volume is ever named, so no session is begun.
    unsigned char m_rulesError = 0;
    uint32_t m_restart;
    uint32_t m_firstFileDone;
    std::string m_componentID;
    // Store path of the file that marks the copy's set complete (copied last); taken away
    // again when the copy does not verify. Empty when the copy has none.
    std::string m_setMarker;
    bool m_libReady;
    // The package.xml of this copy, chosen by its first AddNFile.
    std::string m_packageXml = kPackageXml;

private:
    // Stores the code of the failure being handled (KAL_INTERROR for anything but a raised
    // code), writes failText and returns the stored code. Call only inside a catch block.
    unsigned char catchAtBoundary(const char* file, unsigned line, const char* failText);
    // GETPARTINDEX: fills the reported bitmaps; false when the request failed.
    bool queryPartIndex();
    // The two index queries: one bitmap of a fresh GETPARTINDEX, or 0 without a session.
    unsigned short partIndexBits(const unsigned short& bits, const char* failText);
    void putHandle(unsigned char* data) const;
    // AddNFile's steps. The first image of a copy: the component's package description and
    // ID, the rotation of its folders, the image and the set marker after it.
    bool addFirstRepositoryFile(const std::string& imagePath, const std::string& name);
    // Attaches the repository, plans the rotation of krs022/ID from what it holds and lists
    // it; the partition is detached again whatever the outcome.
    bool planRepositoryRotation();
    // A later image, listed before the set marker, which stays last.
    bool addLaterRepositoryFile(const std::string& imagePath, const std::string& name);

    // Static bitmap of the last successful index query, returned again when a query fails.
    unsigned short m_reportedStaticBits;
};

// The package.xml that describes the package an image belongs to: the one in the image's
// folder when that folder has an entry of the name (it is the package being applied), else
// "package.xml" in the current folder (the package folder the program runs in).
std::string packageXmlFor(const std::string& imagePath);

// A null object has no last error: this form answers KAL_NOINSTANCE for it.
unsigned char getKALError(const secureKarst* object);

// Raised inside an operation, caught at its boundary.
struct KalRaise {
    unsigned char code;
};
[[noreturn]] inline void kalRaise(unsigned char code) {
    throw KalRaise{code};
}

// ---- KAL log ----
// The log is on while a "kaldebuglog" file exists in the current folder when an object is
// constructed; it goes to "KAL_DBG.log" in that folder, truncated by each new object.
bool kalLogOpen();
void kalLogClose();
bool kalLogEnabled();
// One line: the emitting module's source path, ":", the line number, ": ", text, newline.
void logKarstMsg(const char* sourceFile, unsigned line, std::string text);
#define KAL_LOG(text) logKarstMsg(__FILE__, __LINE__, (text))

// Sleeps whole seconds (a real sleep, resumed after signals) and returns the argument.
unsigned cm_sleep(unsigned seconds);

#endif
