// Records of the controller vendor's storage library (StoreLib and its IR variant).
//
// These are written from the byte offsets the program relies on; both the product and the
// simulated storage library include this header, so it is the contract between the two sides.
// Storage library records are little-endian. Fields not named are reserved and zero.
#ifndef TARN_PLATFORM_STORELIB_H
#define TARN_PLATFORM_STORELIB_H

#include <cstddef>
#include <cstdint>

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;
typedef uint64_t U64;

// Statuses the program tells apart.
enum : U32 {
    SL_SUCCESS = 0,
    SL_ERR_LIBRARY_NOT_LOADED = 0x8002, // the talker's own: library missing or without entry point
    SL_ERR_RETRY_A = 0x8009,            // a pass-through is repeated after these two
    SL_ERR_INVALID_CTRL = 0x800A,
    SL_ERR_NO_LD = 0x800E,
    SL_ERR_RETRY_B = 0x8017,
    SL_ERR_NO_CTRL = 0x801A,
};

// Command types and commands (cmdType, cmd).
enum : U8 {
    SL_CMD_TYPE_SYSTEM = 0,
    SL_CMD_TYPE_CTRL = 1,
    SL_CMD_TYPE_PD = 2,
    SL_CMD_TYPE_LD = 3,
    SL_CMD_TYPE_PASSTHRU = 6,
};
enum : U8 {
    SL_INIT_LIB = 0,         // 0/0: initialise, list controllers
    SL_GET_CTRL_LIST = 3,    // 0/3
    SL_EXIT_LIB = 9,         // 0/9
    SL_GET_CTRL_INFO = 0,    // 1/0
    SL_FLASH_CTRL = 3,       // 1/3, cmdParam_1b[0]: 0 firmware, 1 BIOS
    SL_GET_PD_LIST = 4,      // 1/4
    SL_GET_PCI_INFO = 11,    // 1/11
    SL_GET_LD_LIST = 13,     // 1/13
    SL_GET_DRIVER_VERSION = 19, // 1/19
    SL_GET_PD_INFO = 0,      // 2/0
    SL_GET_LD_INFO = 0,      // 3/0
    SL_SCSI_PASSTHRU = 0,    // 6/0
    SL_STP_PASSTHRU = 2,     // 6/2
};

// Library ID bit of controllers served by the IR library.
constexpr U32 SL_IR_CTRL_BIT = 0x1000000;

struct SL_PD_REF {
    U16 deviceId;
    U16 reserved0;
    U32 reserved1;
};
struct SL_LD_REF {
    U16 reserved0;
    U8 targetId;
    U8 reserved1;
    U32 reserved2;
};

struct SL_LIB_CMD_PARAM_T {
    U8 cmdType;
    U8 cmd;
    U16 reserved;
    U32 ctrlId;
    union {
        SL_PD_REF pdRef;
        SL_LD_REF ldRef;
        U8 ref[8];
    };
    U8 cmdParam_1b[8];
    U32 dataSize;
    void* pData;
};
static_assert(offsetof(SL_LIB_CMD_PARAM_T, cmd) == 1);
static_assert(offsetof(SL_LIB_CMD_PARAM_T, ctrlId) == 4);
static_assert(offsetof(SL_LIB_CMD_PARAM_T, pdRef) == 8);
static_assert(offsetof(SL_LD_REF, targetId) == 2);
static_assert(offsetof(SL_LIB_CMD_PARAM_T, cmdParam_1b) == 16);
static_assert(offsetof(SL_LIB_CMD_PARAM_T, dataSize) == 24);
static_assert(offsetof(SL_LIB_CMD_PARAM_T, pData) == (sizeof(void*) == 4 ? 28 : 32));
static_assert(sizeof(SL_LIB_CMD_PARAM_T) == (sizeof(void*) == 4 ? 32 : 40));

typedef U32 (*ProcessLibCommandFn)(SL_LIB_CMD_PARAM_T*);

constexpr int SL_MAX_CONTROLLERS = 16;
struct SL_CTRL_LIST_T {
    U16 count;
    U16 reserved;
    U32 ctrlId[SL_MAX_CONTROLLERS];
};
static_assert(offsetof(SL_CTRL_LIST_T, ctrlId) == 4);
static_assert(sizeof(SL_CTRL_LIST_T) == 68);

struct MR_PCI_IDS {
    U16 vendorId;
    U16 devId;
    U16 subVendorId;
    U16 subDevId;
};

constexpr int MR_MAX_IMAGE_COMPONENTS = 8;
struct MR_IMAGE_COMPONENT {
    char name[8];
    char version[32];
    U8 reserved[32];
};
static_assert(sizeof(MR_IMAGE_COMPONENT) == 72);

struct MR_CTRL_INFO {
    MR_PCI_IDS pci;
    U8 reserved0[172];
    U32 imageComponentCount;
    MR_IMAGE_COMPONENT imageComponent[MR_MAX_IMAGE_COMPONENTS];
    U8 reserved1[1344 - 184 - 72 * MR_MAX_IMAGE_COMPONENTS];
    char productName[80];
    U8 reserved2[1600 - 1344 - 80];
    char packageVersion[96];
    U8 reserved3[2048 - 1600 - 96];
};
static_assert(offsetof(MR_CTRL_INFO, pci) == 0);
static_assert(offsetof(MR_PCI_IDS, devId) == 2);
static_assert(offsetof(MR_PCI_IDS, subVendorId) == 4);
static_assert(offsetof(MR_PCI_IDS, subDevId) == 6);
static_assert(offsetof(MR_CTRL_INFO, imageComponentCount) == 180);
static_assert(offsetof(MR_CTRL_INFO, imageComponent) == 184);
static_assert(offsetof(MR_CTRL_INFO, productName) == 1344);
static_assert(offsetof(MR_CTRL_INFO, packageVersion) == 1600);
static_assert(sizeof(MR_CTRL_INFO) == 2048);

constexpr int MR_MAX_PD = 256;
struct MR_PD_ADDRESS {
    U16 deviceId;
    U8 reserved0[4];
    U8 scsiDevType;
    U8 reserved1[17];
};
static_assert(offsetof(MR_PD_ADDRESS, scsiDevType) == 6);
static_assert(sizeof(MR_PD_ADDRESS) == 24);

struct MR_PD_LIST {
    U32 size;
    U32 count;
    MR_PD_ADDRESS addr[MR_MAX_PD];
};
static_assert(offsetof(MR_PD_LIST, count) == 4);
static_assert(offsetof(MR_PD_LIST, addr) == 8);
static_assert(sizeof(MR_PD_LIST) == 6152);

struct MR_DRV_PCI_INFORMATION {
    U32 busNumber;
    U8 deviceNumber;
    U8 functionNumber;
    U8 reserved[106];
};
static_assert(offsetof(MR_DRV_PCI_INFORMATION, deviceNumber) == 4);
static_assert(offsetof(MR_DRV_PCI_INFORMATION, functionNumber) == 5);
static_assert(sizeof(MR_DRV_PCI_INFORMATION) == 112);

constexpr int MR_MAX_LD = 64;
struct MR_LD_LIST_ENTRY {
    U8 targetId;
    U8 reserved0[3];
    U8 state;
    U8 reserved1[11];
};
static_assert(offsetof(MR_LD_LIST_ENTRY, state) == 4);
static_assert(sizeof(MR_LD_LIST_ENTRY) == 16);

struct MR_LD_LIST {
    U32 ldCount;
    U32 reserved;
    MR_LD_LIST_ENTRY ldList[MR_MAX_LD];
};
static_assert(offsetof(MR_LD_LIST, ldList) == 8);
static_assert(sizeof(MR_LD_LIST) == 1032);

struct MR_DRV_DRIVER_VERSION {
    U8 reserved0[60];
    char driverVersion[32];
    U8 reserved1[20];
};
static_assert(offsetof(MR_DRV_DRIVER_VERSION, driverVersion) == 60);
static_assert(sizeof(MR_DRV_DRIVER_VERSION) == 112);

struct MR_PD_INFO {
    U8 reserved0[4];
    U8 inquiryData[96];
    U8 reserved1[89];
    U8 interfaceType; // high nibble: 2 SAS, 3 SATA
    U8 reserved2[512 - 190];
};
static_assert(offsetof(MR_PD_INFO, inquiryData) == 4);
static_assert(offsetof(MR_PD_INFO, interfaceType) == 189);
static_assert(sizeof(MR_PD_INFO) == 512);

struct MR_LD_INFO {
    U8 reserved0[302];
    U8 reconstructActive;
    U8 reserved1[384 - 303];
};
static_assert(offsetof(MR_LD_INFO, reconstructActive) == 302);
static_assert(sizeof(MR_LD_INFO) == 384);

// SCSI pass-through (6/0): a 64-byte head, then the data area. The library type declares
// its data area with one byte, so its size is 65.
#pragma pack(push, 1)
struct SL_SCSI_PASSTHRU_T {
    U16 targetId;
    U8 cmd;
    U8 lun;
    U8 dir; // 0 none, 1 to the device, 2 from the device
    U8 reserved[3];
    U16 timeout;
    U8 scsiStatus;
    U8 cdbLength;
    U8 cdb[16];
    U8 pRequestSenseData[32];
    U32 dataSize;
    U8 data[1];
};
#pragma pack(pop)
static_assert(offsetof(SL_SCSI_PASSTHRU_T, dir) == 4);
static_assert(offsetof(SL_SCSI_PASSTHRU_T, timeout) == 8);
static_assert(offsetof(SL_SCSI_PASSTHRU_T, scsiStatus) == 10);
static_assert(offsetof(SL_SCSI_PASSTHRU_T, cdbLength) == 11);
static_assert(offsetof(SL_SCSI_PASSTHRU_T, cdb) == 12);
static_assert(offsetof(SL_SCSI_PASSTHRU_T, pRequestSenseData) == 28);
static_assert(offsetof(SL_SCSI_PASSTHRU_T, dataSize) == 60);
static_assert(offsetof(SL_SCSI_PASSTHRU_T, data) == 64);
static_assert(sizeof(SL_SCSI_PASSTHRU_T) == 65);
constexpr U32 SL_SCSI_PASSTHRU_HEAD = 64;

enum : U8 { SL_DIR_NONE = 0, SL_DIR_OUT = 1, SL_DIR_IN = 2 };

// SATA pass-through (6/2): a fixed 315-byte frame.
#pragma pack(push, 1)
struct SL_STP_PASSTHRU_T {
    U8 targetId;
    U8 dir;
    U16 timeout;
    U32 stpFlags;
    U8 fis[20];
    U8 connectionStatus;
    U8 reserved[3];
    U32 fisResponseLen;
    U32 dataLen;
    U8 buffer[315 - 40]; // fisResponseLen bytes of response FIS, then the data
};
#pragma pack(pop)
static_assert(offsetof(SL_STP_PASSTHRU_T, dir) == 1);
static_assert(offsetof(SL_STP_PASSTHRU_T, timeout) == 2);
static_assert(offsetof(SL_STP_PASSTHRU_T, stpFlags) == 4);
static_assert(offsetof(SL_STP_PASSTHRU_T, fis) == 8);
static_assert(offsetof(SL_STP_PASSTHRU_T, connectionStatus) == 28);
static_assert(offsetof(SL_STP_PASSTHRU_T, fisResponseLen) == 32);
static_assert(offsetof(SL_STP_PASSTHRU_T, dataLen) == 36);
static_assert(offsetof(SL_STP_PASSTHRU_T, buffer) == 40);
static_assert(sizeof(SL_STP_PASSTHRU_T) == 315);

#endif
