// The one piece of the program that talks to the controller vendor's storage libraries.
//
// Two variants exist: StoreLib for the RAID controllers and StoreLib IR for the SAS host bus
// adapters. A controller served by the IR variant carries SL_IR_CTRL_BIT in its ID; the
// talker routes each command by that, loads and initialises each variant on first use and
// unloads both when it is destroyed.
#ifndef TARN_TARNSTORELIBTALKER_H
#define TARN_TARNSTORELIBTALKER_H

#include "platform/StoreLib.h"

#include <cstddef>

class DebugLog;
struct PassThroughReply;

class TarnStoreLibTalker {
public:
    TarnStoreLibTalker();
    ~TarnStoreLibTalker();

    // Routes the record by its controller ID (clearing the top four bits in the record),
    // loads the variant on demand and calls it. 0x8002 when the library cannot be loaded.
    U32 ProcessLibCommand(SL_LIB_CMD_PARAM_T* pLcp);
    // Builds a zero-filled record; for the flash command (1/3) cmdParam_1b[0] = u8FlashType.
    U32 ProcessLibCommand(U8 cmdType, U8 cmd, U32 ctrlId, void* deviceRef, void* pData, U32 dataSize,
                          U8 u8FlashType);
    // The usual entry of callers: the device reference carries only deviceId; flash type 255
    // ("none applies") is sent as 0.
    U32 doProcessLibCommand(unsigned cmdType, unsigned cmd, U32 ctrlId, U16 deviceId, void* pData,
                            U32 dataSize, U8 flashType);
    // Sends 0/0 with a zero-filled controller list through the variant chosen for the current command.
    int InitializeLibrary(SL_CTRL_LIST_T* pCtrlList);
    // Closes both variants (0/9) and unloads them.
    void ExitLibrary();

    // One SCSI command: 0 good status, 3 library failure or no memory, else the SCSI status.
    // retbuf holds the returned data area (retbuflen bytes) afterwards, whatever the outcome.
    U32 SCSIPassThrough(U32 ctrlId, U16 deviceId, void* cdb, U8 cdblen, void* retbuf, int retbuflen,
                        U8 direction);
    // The same, and the 32 bytes of sense data are copied to senseBuffer.
    U32 SCSIPassThrough(U32 ctrlId, U16 deviceId, void* cdb, U8 cdblen, void* retbuf, int retbuflen,
                        unsigned char* senseBuffer, U8 direction);
    // Reads one whole diagnostic page. On success c is a new[] buffer of length bytes that the
    // caller delete[]s; on failure c and length are not set (header read) or null and 0.
    int ReceiveDiagnosticResult(U32 ctrlId, U16 deviceId, U8 pageCode, unsigned char*& c, U16& length);

private:
    TarnStoreLibTalker(const TarnStoreLibTalker&) = delete;
    TarnStoreLibTalker& operator=(const TarnStoreLibTalker&) = delete;

    U32 loadVariant(bool ir);
    U32 passThrough(U32 ctrlId, U16 deviceId, const void* cdb, U8 cdblen, void* retbuf, int retbuflen,
                    unsigned char* senseBuffer, U8 direction, bool verbose);
    // The library call with its log lines; the library's status.
    U32 sendPassThrough(U32 ctrlId, U16 deviceId, unsigned char* block, size_t blockSize, bool verbose);
    // What the caller is told: 3 when the call failed, else the SCSI status (logged with the
    // sense data when it is not good).
    U32 judgePassThrough(U32 status, const PassThroughReply& reply, bool verbose);

    ProcessLibCommandFn pProcessLibCommand;
    ProcessLibCommandFn pProcessLibCommandSL;
    ProcessLibCommandFn pProcessLibCommandSLIR;
    DebugLog* m_DebugLog;
    void* m_handleSL;
    void* m_handleSLIR;
};

// Controller IDs: any of the top eight bits selects the IR variant; the top four are cleared
// before the library sees the ID.
constexpr U32 SL_ROUTE_MASK = 0xFF000000;
constexpr U32 SL_CTRL_ID_MASK = 0x0FFFFFFF;
inline bool isIrControllerId(U32 ctrlId)
{
    return (ctrlId & SL_ROUTE_MASK) != 0;
}

#endif
