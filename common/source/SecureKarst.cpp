/*
 * Runs the library object from start to end, together with its debug log and the turning of
 * failures into stored codes. The constructor opens the log, loads the driver library, detects the
 * host OS and installs the udev and HAL rules. secureKarstInit then begins a session, reads the
 * partition table and detaches leftovers, relying on results the constructor left, such as
 * m_rulesError. The destructor ends the session and takes the driver and the rules away again. The
 * log switch, stream and buffer are process-wide, so destroying an object closes the log for the
 * whole process.
 */
#include "SecureKarst.h"

#include "LxJoltUtil.h"
#include "base/SafeFile.h"

#include "base/Progress.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kLogMarker = "kaldebuglog";
const char* const kLogName = "KAL_DBG.log";

// Process-wide, as the library has only one object at a time.
bool logSwitch = false;
// Writes through LogBuffer while the log is open (a file stream cannot open it safely).
std::ostream LogFile(nullptr);
// Owns the buffer that LogFile only points to, so the stream has to be detached before this is
// reset.
std::unique_ptr<std::streambuf> LogBuffer;

// Indexed by the code itself, so the order matters: entry 0 is KAL_OK_CODE and entry 9 is
// KAL_ADDORDERERROR. Code 10 has no name, and its nullptr keeps the later entries in place.
const char* const kErrorNames[] = {
    "KAL_OK_CODE",
    "KAL_IPMIERROR",
    "KAL_NOKARSTSESS",
    "KAL_INVKARSTPART",
    "KAL_PARTSIZELOW",
    "KAL_GETSESSFAIL",
    "KAL_NOSRCFILE",
    "KAL_NODESTFILE",
    "KAL_SRCFILEMISSING",
    "KAL_ADDORDERERROR",
    nullptr,
    "KAL_DIRISEMPTY",
    "KAL_EWRONGORDER",
    "KAL_HASHMISMATCH",
    "KAL_NODYNPRESENT",
    "KAL_INSTIPMIERROR",
    "KAL_JOLTNOTPRES",
    "KAL_NOINSTANCE",
    "KAL_NOSUCHREQUEST",
    "KAL_INVPARTNAME",
    "KAL_NOKARSTPRESENT",
    "KAL_KARSTDISABLED",
    "KAL_DYNPARTERR",
    "KAL_DETACHFAILED",
    "KAL_SKCFAILED",
    "KAL_DELETEDROPBOXERR",
    "KAL_READWRITEERR",
    "KAL_FINDMOUNTERR",
    "KAL_CMDTIMEDOUT",
    "KAL_SESSIONACTIVE",
    "KAL_ENDSESSERR",
    "KAL_INTERROR",
    "KAL_INVEVJREQ",
    "KAL_NOFILEFOUND",
    "KAL_GETSTATFAIL",
    "KAL_DYNPARTEXISTS",
    "KAL_SIZEGT2GB",
    "KAL_ATTACHPARTFAIL",
    "KAL_NOSPACEONKARST",
    "KAL_GOTNOHANDLE",
    "KAL_PARTNOTMOUNTED",
    "KAL_FINDVOLFAILED",
    "KAL_GETVOLINFO",
    "KAL_FINDNEXTVOL",
    "KAL_DELDYNPARTERR",
    "KAL_GKRSFAILED",
    "KAL_JOLTINSTALLERROR",
    "KAL_COPYVERIFYFAIL",
    "KAL_GETSTATEERROR",
    "KAL_SETSTATEERROR",
    "KAL_RESEXTCFG",
    "KAL_SETEXTCFG",
    "KAL_UNSUPPORTEDOS",
    "KAL_PACKAGEXMLERROR",
};
// Stops the build when the table and the range of codes differ in length; two swapped names would
// still pass.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == KAL_LASTERRORCODE + 1);

// "/any/where/common/source/SecureKarst.cpp" -> "common/source/SecureKarst": the module path
// as the source tree names it, whatever folder the build ran in.
std::string modulePath(const char* sourceFile) {
    std::string path = sourceFile ? sourceFile : "";
    static const std::string root = "common/source/";
    size_t at = path.rfind(root);
    // The last match counts, so a build folder that itself contains common/source/ is cut off too.
    // Without a match the folders stay.
    if (at != std::string::npos)
        path.erase(0, at);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "a.b/File" stays whole, while
    // "a.b/File.cpp" becomes "a.b/File".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.erase(dot);
    return path;
}

} // namespace

// Gives nullptr for a code past the table and also for the unnamed code 10, so a caller must test
// the result before printing it.
const char* kalErrorName(unsigned char code) {
    return code <= KAL_LASTERRORCODE ? kErrorNames[code] : nullptr;
}

// ---- KAL log ----

bool kalLogOpen() {
    struct stat st;
    if (stat(kLogMarker, &st) != 0)
        return false;
    // Comes after the marker test, so without a marker file a log that is already open stays as it
    // is.
    kalLogClose();
    // Not through a planted link, nor into anything but a file. A log that cannot be opened
    // stays switched on with a failed stream: lines are lost.
    const int fd = openLogFile(kLogName);
    if (fd >= 0) {
        LogBuffer = descriptorBuffer(fd);
        // Attaching a buffer also clears the stream's error state, which lifts the badbit set by
        // kalLogClose. With a negative fd that bit stays and writes are dropped.
        LogFile.rdbuf(LogBuffer.get());
    }
    logSwitch = true;
    LogFile << "Debug message logging started." << std::endl;
    return true;
}

void kalLogClose() {
    if (LogBuffer) {
        // Flushing needs the buffer still attached, and detaching must precede its destruction, or
        // the stream would point to freed memory.
        LogFile.flush();
        LogFile.rdbuf(nullptr);
        LogBuffer.reset();
    }
    LogFile.clear();
    LogFile.setstate(std::ios::badbit);
    logSwitch = false;
}

bool kalLogEnabled() {
    return logSwitch;
}

void logKarstMsg(const char* sourceFile, unsigned line, std::string text) {
    if (!logSwitch)
        return;
    try {
        std::string out = modulePath(sourceFile);
        out += ':';
        out += std::to_string(line);
        out += ": ";
        out += text;
        out += '\n';
        LogFile << out << std::flush;
    } catch (...) {
        // A log line is never worth failing an operation for.
    }
}

unsigned cm_sleep(unsigned seconds) {
    return Progress::wait(seconds, "Waiting for the management controller");
}

// ---- object ----

secureKarst::secureKarst()
    : m_sessionHandle(0), m_sessionActive(false), m_staticBits(0), m_dynamicBits(0), m_copyState(0),
      m_lastError(KAL_OK_CODE), m_karstType(noKarstPresent), m_nextOrder(0), m_osType(-1), m_restart(0),
      m_firstFileDone(0), m_libReady(false), m_reportedStaticBits(0) {
    kalLogOpen();
    KAL_LOG("secureKarst object created");
    if (secureKarstInitIPMI())
        storeErrorInfo(KAL_OK_CODE);
    else
        KAL_LOG("KAL Library initialization failed");
    // The host reads the driver library's code when m_libReady is false; the host steps
    // below store codes of their own and must not hide it.
    const unsigned char startError = getKALError();
    // udevhalInstall picks its steps by m_osType, so detection has to come first.
    getLinuxOSVer();
    if (m_osType == -1)
        KAL_LOG("Unsupported OS");
    if (!udevhalInstall())
        KAL_LOG("Udev and Hal Installation failed");
    // If InstallIPMI returns 3, KAL_JOLTNOTPRES is stored; a refused rules file then stores
    // KAL_NOSRCFILE, and this puts KAL_JOLTNOTPRES back. With the library ready, the rules error
    // stays.
    if (!m_libReady)
        storeErrorInfo(startError);
}

bool secureKarst::secureKarstInit() {
    try {
        // Cleared first and set again only at the end, so an early return or an exception leaves
        // the object marked unusable even if the constructor had set it.
        m_libReady = false;
        getLinuxOSVer();
        if (m_osType == -1) {
            KAL_LOG("Unsupported OS");
            storeErrorInfo(KAL_UNSUPPORTEDOS);
            return false;
        }
        if (m_rulesError != 0) {
            KAL_LOG("udev and HAL rules not in place: no session begun");
            storeErrorInfo(m_rulesError);
            return false;
        }
        m_karstType = GetKarstType();
        if (m_karstType == noKarstPresent)
            return false;
        if (!IsKarstEnabled() ||
            (m_karstType != fullKarstPresent && m_karstType != KarstLite && m_karstType != Liter))
            return false;
        if (!BeginKarstSession(KARST_SESSION_TIMEOUT)) {
            KAL_LOG("Begin Karst Session Failed.");
            return false;
        }
        // Neither call's result decides the outcome: once the session has begun, start-up succeeds
        // unless one of them throws.
        getPartInfo(getPartIndexInfo());
        DetachAll();
        m_libReady = true;
        return true;
    } catch (...) {
        catchAtBoundary(__FILE__, __LINE__, "secureKarstInit failed");
    }
    return false;
}

secureKarst::~secureKarst() {
    m_copyEntries.clear();
    if (m_sessionHandle != 0 && !EndKarstSession())
        KAL_LOG("EndKarstSession failed");
    m_sessionHandle = 0;
    m_sessionActive = false;
    m_staticBits = 0;
    m_dynamicBits = 0;

    if (m_restart) {
        if (m_karstType == KarstLite || m_karstType == Liter) {
            cm_sleep(60);
            KAL_LOG("KARST Lite/Liter NOT resetting Ostler");
        } else {
            rstOstler();
            cm_sleep(60);
            // The controller takes its time to come back; a probing session tells when it has.
            bool back = false;
            // At most 24 tries with a 10 second pause after each failure, so about 240 seconds of
            // waiting pass before it gives up.
            for (int attempt = 0; attempt < 24 && !back; attempt++) {
                if (BeginKarstSession(60)) {
                    EndKarstSession();
                    cm_sleep(60);
                    back = true;
                } else {
                    cm_sleep(10);
                }
            }
            if (!back)
                KAL_LOG("Reboot wait timeout reached");
        }
    }

    // Unloading waits until here because ending the session, the reset and the probing above still
    // deal with the controller.
    if (UnInstallIPMI() != 0)
        KAL_LOG("UnInstallIPMI failed");
    if (!udevhalUninstall())
        KAL_LOG("Udev and Hal Uninstallation failed");
    KAL_LOG("secureKarst object destroyed");
    // Closed last so that failures of the steps above can still be logged.
    kalLogClose();
}

unsigned char getKALError(const secureKarst* object) {
    if (!object) {
        KAL_LOG("secureKarst object does not exist");
        return KAL_NOINSTANCE;
    }
    return object->getKALError();
}

unsigned char secureKarst::catchAtBoundary(const char* file, unsigned line, const char* failText) {
    unsigned char code = KAL_INTERROR;
    try {
        // Rethrows the exception being handled so that its type can be told apart here, in one
        // place for the operations that call this. With no exception in flight it would end the
        // process through std::terminate.
        throw;
    } catch (const KalRaise& raised) {
        code = raised.code;
        logKarstMsg(file, line, failText);
    } catch (...) {
        logKarstMsg(file, line, failText);
        logKarstMsg(file, line, "KAL internal error");
    }
    storeErrorInfo(code);
    return code;
}

// Low byte first: handle 0x1234 puts 0x34 in data[3] and 0x12 in data[4]. The buffer needs at
// least five bytes.
void secureKarst::putHandle(unsigned char* data) const {
    // bytes 3-4, exactly as the controller handed the handle out
    data[3] = static_cast<unsigned char>(m_sessionHandle & 0xff);
    data[4] = static_cast<unsigned char>(m_sessionHandle >> 8);
}

bool secureKarst::secureKarstInitIPMI() {
    try {
        m_libReady = true;
        int rc = InstallIPMI();
        if (rc == 1) {
            KAL_LOG("loadJoltLib failed");
            m_libReady = false;
            kalRaise(KAL_JOLTINSTALLERROR);
        }
        if (rc == 3) {
            KAL_LOG("loadJoltLib failed");
            m_libReady = false;
            kalRaise(KAL_JOLTNOTPRES);
        }
        // The store type does not affect the result: with noKarstPresent this still returns true,
        // and secureKarstInit turns the store down later.
        m_karstType = GetKarstType();
        return true;
    } catch (...) {
        m_libReady = false;
        catchAtBoundary(__FILE__, __LINE__, "secureKarstInitIPMI failed");
    }
    return false;
}
