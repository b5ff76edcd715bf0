// Vocabulary of the embedded storage access library: error codes, store kinds, the OEM IPMI
// command set of the management controller, the partition and copy records.
#ifndef TARN_KALDEFS_H
#define TARN_KALDEFS_H

#include "Md5Wrapper.h"

#include <cstdint>
#include <string>

// ---- KAL error codes: one byte, 0 to 53, there is no 10 ----
const unsigned char KAL_OK_CODE = 0;
const unsigned char KAL_IPMIERROR = 1;
const unsigned char KAL_NOKARSTSESS = 2;
const unsigned char KAL_INVKARSTPART = 3;
const unsigned char KAL_PARTSIZELOW = 4;
const unsigned char KAL_GETSESSFAIL = 5;
const unsigned char KAL_NOSRCFILE = 6;
const unsigned char KAL_NODESTFILE = 7;
const unsigned char KAL_SRCFILEMISSING = 8;
const unsigned char KAL_ADDORDERERROR = 9;
const unsigned char KAL_DIRISEMPTY = 11;
const unsigned char KAL_EWRONGORDER = 12;
const unsigned char KAL_HASHMISMATCH = 13;
const unsigned char KAL_NODYNPRESENT = 14;
const unsigned char KAL_INSTIPMIERROR = 15;
const unsigned char KAL_JOLTNOTPRES = 16;
const unsigned char KAL_NOINSTANCE = 17;
const unsigned char KAL_NOSUCHREQUEST = 18;
const unsigned char KAL_INVPARTNAME = 19;
const unsigned char KAL_NOKARSTPRESENT = 20;
const unsigned char KAL_KARSTDISABLED = 21;
const unsigned char KAL_DYNPARTERR = 22;
const unsigned char KAL_DETACHFAILED = 23;
const unsigned char KAL_SKCFAILED = 24;
const unsigned char KAL_DELETEDROPBOXERR = 25;
const unsigned char KAL_READWRITEERR = 26;
const unsigned char KAL_FINDMOUNTERR = 27;
const unsigned char KAL_CMDTIMEDOUT = 28;
const unsigned char KAL_SESSIONACTIVE = 29;
const unsigned char KAL_ENDSESSERR = 30;
const unsigned char KAL_INTERROR = 31;
const unsigned char KAL_INVEVJREQ = 32;
const unsigned char KAL_NOFILEFOUND = 33;
const unsigned char KAL_GETSTATFAIL = 34;
const unsigned char KAL_DYNPARTEXISTS = 35;
const unsigned char KAL_SIZEGT2GB = 36;
const unsigned char KAL_ATTACHPARTFAIL = 37;
const unsigned char KAL_NOSPACEONKARST = 38;
const unsigned char KAL_GOTNOHANDLE = 39;
const unsigned char KAL_PARTNOTMOUNTED = 40;
const unsigned char KAL_FINDVOLFAILED = 41;
const unsigned char KAL_GETVOLINFO = 42;
const unsigned char KAL_FINDNEXTVOL = 43;
const unsigned char KAL_DELDYNPARTERR = 44;
const unsigned char KAL_GKRSFAILED = 45;
const unsigned char KAL_JOLTINSTALLERROR = 46;
const unsigned char KAL_COPYVERIFYFAIL = 47;
const unsigned char KAL_GETSTATEERROR = 48;
const unsigned char KAL_SETSTATEERROR = 49;
const unsigned char KAL_RESEXTCFG = 50;
const unsigned char KAL_SETEXTCFG = 51;
const unsigned char KAL_UNSUPPORTEDOS = 52;
const unsigned char KAL_PACKAGEXMLERROR = 53;
const unsigned char KAL_LASTERRORCODE = KAL_PACKAGEXMLERROR;

// The identifier of a code ("KAL_HASHMISMATCH"), or nullptr for a value that is no code.
const char* kalErrorName(unsigned char code);

// ---- Kind of embedded store fitted ----
typedef enum ekarstSupport : int32_t {
    noKarstPresent = 0,
    fullKarstPresent = 1,
    KarstLite = 2,
    Liter = 3,
} karstSupport_t;

// ---- OEM IPMI framing ----
const unsigned char KARST_NETFUN_LUN = 0xC0; // OEM network function 0x30, LUN 0
const unsigned char KARST_BMC_ADD = 0x20;    // responder slave address
const uint32_t KARST_REQTYPE = 11;
const unsigned IPMI_HDRSIZE = 2;

// Command byte (request byte 1).
enum eOEMIPMIRequestType : unsigned char {
    KARST_IPMI_OEM_CMD = 0xA2, // every sub-command below
    GETKARSTTYPE = 0xAD,
    GETKARSTACCESSSTATE = 0xAE,
};

// Sub-commands of KARST_IPMI_OEM_CMD (request byte 2).
enum eKarstSubCommand : unsigned char {
    BEGINKARSTSESS = 0,
    ENDKARSTSESS = 1,
    KARSTSESSWDOG = 2,
    GETPARTINDEX = 3,
    GETPARTINFO = 4,
    ATTACHPART = 5,
    DETACHPART = 6,
    CREATEDYNPART = 7,
    DELETEDYNPART = 8,
    SECKARSTUP = 9, // UPDATEHASHHDR and SECKARSTUP_HASHDATA share the code
    GETKARSTSTATUS = 10,
};

// Request and response lengths handed to the driver for each exchange.
struct KarstCmdLengths {
    unsigned short req;
    unsigned short rsp;
};
const KarstCmdLengths LEN_BEGINKARSTSESS = {8, 9};
const KarstCmdLengths LEN_ENDKARSTSESS = {7, 5};
const KarstCmdLengths LEN_GETPARTINDEX = {7, 13};
const KarstCmdLengths LEN_GETPARTINFO = {9, 14};
const KarstCmdLengths LEN_ATTACHPART = {13, 7};
const KarstCmdLengths LEN_DETACHPART = {13, 7};
const KarstCmdLengths LEN_CREATEDYNPART = {14, 9};
const KarstCmdLengths LEN_DELETEDYNPART = {11, 11};
const KarstCmdLengths LEN_UPDATEHASHHDR = {13, 7};
const KarstCmdLengths LEN_SECKARSTUP_HASHDATA = {17, 7};
const KarstCmdLengths LEN_GETKARSTSTATUS = {8, 7};
const KarstCmdLengths LEN_GETKARSTTYPE = {4, 6};
const KarstCmdLengths LEN_GETKARSTACCESSSTATE = {4, 4};

// Status byte (response byte 2).
const unsigned char KARST_SUCCESS = 0;
const unsigned char KARST_FAILURE = 1;
const unsigned char KARST_PENDING = 2;
const unsigned char KARST_INVALID = 3;
const unsigned char KARST_OVERFLOW = 4;
const unsigned char KARST_DISABLED = 5;
const unsigned char KARST_BMAP_IMAGE_INVALID = 6;
const unsigned char KARST_SESSION_IN_PROGRESS = 7;
const unsigned char KARST_PARTITIONS_ATTACHED = 8;
const unsigned char KARST_INPROCESS = 0xFF;

const int KAL_MAXPOLLCNT = 3000;
const unsigned short KARST_SESSION_TIMEOUT = 1200;

// GETPARTINFO partition type byte.
const unsigned char staticPartType = 0x00;
const unsigned char dynamicPartType = 0x80;

// Media byte of a dynamic partition.
const unsigned char FLOPPY = 0x00;
const unsigned char RESERVED = 0x20;
const unsigned char USB_KEY = 0x40;
const unsigned char READONLY = 0x00;
const unsigned char READWRITE = 0x08;

const uint32_t DYNCHUNK_SZ = 32768;
const uint64_t MAXCHUNK_SZ = 2147483648ULL;

// The drop box: its volume label, and the largest unit count the 16-bit size field carries.
const char* const dynDriveName = "SECUPD";
const unsigned MAXDYNCHUNK_UNITS = 65535;

// Size of the caller's buffer that getDynPartDrive fills.
const unsigned kMountPointBufferSize = 1024;

// ---- Host OS types (m_osType) ----
const int32_t UNSUPPORTED_OS = -1;
const int32_t REDHAT4 = 0;
const int32_t REDHAT5 = 1;
const int32_t SUSE9 = 2;
const int32_t SUSE10 = 3;
const int32_t XENSERVER = 4;
const int32_t ELI = 5;
const int32_t ESX = 6;
const int32_t SUSE11 = 7;
const int32_t ESX4 = 8;
const int32_t ELI_NEW = 9;

// ---- Partition table ----
const unsigned short maxPartitions = 257; // records 0 (drop box) to 256
const unsigned short MaxPartInfoEntry = maxPartitions;
const unsigned short dynPartSlot = 0; // record of the host's dynamic partition
const unsigned short maxStaticPartNumber = 256;

struct spartInfo {
    unsigned short partIndex; // equal to the record's position
    std::string partName;     // purpose, descriptive
    uint32_t partFlag;        // 1 in every record
    unsigned short partSize;  // nominal MiB, descriptive
    std::string volLabel;     // the library finds partitions by it
    uint32_t partKind;        // 1..3 in named records, 0 in reserved ones
    uint8_t partGroup;        // 1 in records 0 to 20
    std::string platformTag;  // "N/A" in reserved records
    std::string mountPoint;   // while this object has it attached
    unsigned short slotBit;   // bit s for controller slot s; 0 until reported
    uint8_t present;          // 1 once the controller reported it
    uint32_t totalBytes;      // partSize * 1 MiB
    uint32_t usedBytes;
    uint32_t freeBytes;
    unsigned short spare;
};

// ---- Copy list ----
typedef enum exmlMode : int32_t {
    filecopy = 1,
    dircopy = 2,
    filemove = 3,
    dirmove = 4,
    filedelete = 5,
    dirdelete = 6,
    fileappend = 7,
    dirmake = 8,
    ssib = 9,
} xmlMode_t;

// What identifies a source file's contents without reading them: the file, its size and
// the times of its last change.
struct SourceStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0; // nanoseconds
    bool operator==(const SourceStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified == o.modified &&
               changed == o.changed;
    }
    bool operator!=(const SourceStamp& o) const { return !(*this == o); }
};

struct cfgEntry {
    uint32_t order;
    exmlMode mode;
    uint32_t algorithm; // 1 MD5, 0 SHA1
    uint32_t reserved1;
    uint32_t fileMode; // type and permission bits of the source
    uint32_t size;     // bytes of the source
    uint32_t reserved2;
    uint32_t copied; // bytes already packed as pieces
    unsigned short partition;
    unsigned short progress; // low 6 bits state, high 10 bits next piece
    std::string source;
    std::string destination;
    std::string hash;
    // Not written anywhere: the source file as it was listed (a copy that finds it changed
    // stops), and the digest of the bytes of it packed so far, taken as they are read.
    SourceStamp listed;
    Md5Stream packed;
};

// ---- Copy pipeline ----
const unsigned int TWO_MEG = 2097152;         // smallest drop box payload asked for
const unsigned int ONE_MEG = 1048576;         // margin added to the drop box and kept free in it
const unsigned int MAXDROPBOX_SZ = 30408704;  // largest drop box asked for
const char* const updFileName = "update.xml"; // instruction file in the drop box's root
const char* const chunkFilePrefix = "FileChunk";
const unsigned kUpdateXmlPathMax = 1024; // buffer of the update.xml path, with its terminator

// Low 6 bits of cfgEntry::progress; the high 10 bits are the number of the next piece.
const unsigned short PROGRESS_PENDING = 0;
const unsigned short PROGRESS_DONE = 1;
const unsigned short PROGRESS_MORE = 2;

// The rollback repository: partition 22, "FirmwareImages".
const char* const kRepositoryLabel = "KRS022";
const char* const kRepositoryStorePrefix = "krs022/";
const char* const kPackageXml = "package.xml";

#endif
