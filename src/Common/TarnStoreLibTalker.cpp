/*
 * Sends command records to one of two dynamically loaded storage libraries and wraps SCSI commands
 * in such records. The convenience overloads fill a zeroed record and end in
 * ProcessLibCommand(record), which picks the variant by controller ID, loads it while its entry
 * point is null, and calls it. A SCSI command first passes through passThrough, which builds one
 * block, has it sent, copies the data back and reduces library and SCSI status to one result.
 * pProcessLibCommand is shared state switched per command, so initialisation must follow the
 * selection.
 */
#include "Common/TarnStoreLibTalker.h"

#include "Common/DebugLog.h"
#include "Common/DeviceRecords.h"
#include "Common/ScsiCommands.h"
#include "base/SafeFile.h"

#include <cstring>
#include <dlfcn.h>
#include <iomanip>
#include <memory>
#include <new>

namespace {

struct LibraryVariant {
    const char* systemPath;
    const char* localPath;
    const char* symbol;
};
const LibraryVariant kStoreLib = {"/lib/libstorelib.so", "./libstorelib.so", "ProcessLibCommand"};
const LibraryVariant kStoreLibIR = {"/lib/libstorelibir.so", "./libstorelibir.so", "ProcessLibCommandIR"};

constexpr U16 kPassThroughTimeout = 30;
// The operand of sizeof is not evaluated, so the null pointer is never dereferenced; only the
// member's size is taken.
constexpr size_t kSenseLength = sizeof(static_cast<SL_SCSI_PASSTHRU_T*>(nullptr)->pRequestSenseData);
// passThrough copies kSenseLength bytes out of the reply, so the two arrays must stay the same
// size or that copy would read past the end or drop bytes.
static_assert(kSenseLength == sizeof(PassThroughReply::sense));
// Also returned for unusable arguments, a failed allocation and an oversized diagnostic page, so a
// caller cannot tell these from a failed library call.
constexpr U32 kPassThroughFailed = 3;

} // namespace

TarnStoreLibTalker::TarnStoreLibTalker()
    : pProcessLibCommand(nullptr), pProcessLibCommandSL(nullptr), pProcessLibCommandSLIR(nullptr),
      m_DebugLog(DebugLog::getInstance()), m_handleSL(nullptr), m_handleSLIR(nullptr)
{}

TarnStoreLibTalker::~TarnStoreLibTalker()
{
    ExitLibrary();
}

// Opens the variant (system folder first, then the current folder), binds its entry point and
// initialises it once. A failed open or a missing symbol leaves the variant unloaded, so the
// next command for it tries again.
U32 TarnStoreLibTalker::loadVariant(bool ir)
{
    const LibraryVariant& lib = ir ? kStoreLibIR : kStoreLib;
    // References to the members of the chosen variant, so the assignments below are what later
    // commands and ExitLibrary see.
    void*& handle = ir ? m_handleSLIR : m_handleSL;
    ProcessLibCommandFn& entry = ir ? pProcessLibCommandSLIR : pProcessLibCommandSL;

    m_DebugLog->Log("ProcessLibCommand 1: Loading StoreLib\n");
    m_DebugLog->Log() << "ProcessLibCommand 1: loading library:" << lib.systemPath << std::endl;
    handle = dlopen(lib.systemPath, RTLD_LAZY);
    if (handle == nullptr) {
        m_DebugLog->Log() << "ProcessLibCommand 1: loading library:" << lib.localPath << std::endl;
        // Code from the working folder runs as root: only when nobody else could have put it there.
        const std::string refused = untrustedReason(lib.localPath);
        // An empty reason permits the open; otherwise handle stays null and the load ends in the
        // check below.
        if (refused.empty())
            handle = dlopen(lib.localPath, RTLD_NOW);
        else
            m_DebugLog->Log() << "ProcessLibCommand 1: not loading " << refused << std::endl;
    }
    if (handle == nullptr) {
        if (ir)
            m_DebugLog->Log("ProcessLibCommand 1: Init failed\n");
        return SL_ERR_LIBRARY_NOT_LOADED;
    }

    void* symbol = dlsym(handle, lib.symbol);
    ProcessLibCommandFn fn = nullptr;
    // dlsym returns an object pointer; copying its bytes into the function pointer avoids a cast
    // between the two kinds and needs both to have the same size.
    static_assert(sizeof(fn) == sizeof(symbol));
    std::memcpy(&fn, &symbol, sizeof fn);
    entry = fn;
    // Must be set before InitializeLibrary, which calls through this pointer. It also serves the
    // waiting command once ProcessLibCommand resumes.
    pProcessLibCommand = fn;
    if (fn == nullptr) {
        m_DebugLog->Log("ProcessLibCommand 1: Init failed 222222\n");
        dlclose(handle);
        // Cleared so that ExitLibrary does not close the handle a second time; entry is already
        // null here, which makes the next command load again.
        handle = nullptr;
        return SL_ERR_LIBRARY_NOT_LOADED;
    }

    // The library wants its own initialisation before any other command; the controller list
    // it hands back here is not needed (the enumerator asks again).
    SL_CTRL_LIST_T ctrlList;
    // Initialisation calls the entry point directly. Going through ProcessLibCommand would route
    // its zero controller ID to the non-IR variant, even while the IR one is being loaded.
    int rc = InitializeLibrary(&ctrlList);
    if (rc != 0) {
        m_DebugLog->Log("ProcessLibCommand 1: Init Library failed XXXXX\n");
        return static_cast<U32>(rc);
    }
    return SL_SUCCESS;
}

U32 TarnStoreLibTalker::ProcessLibCommand(SL_LIB_CMD_PARAM_T* pLcp)
{
    m_DebugLog->Log("Starting ProcessLibCommand 1\n");
    if (pLcp == nullptr)
        return SL_ERR_LIBRARY_NOT_LOADED;
    // Has to be read before the mask below removes the top four bits: 0x10000002 selects IR and
    // reaches the library as 2.
    bool ir = isIrControllerId(pLcp->ctrlId);
    if (!ir) {
        pProcessLibCommand = pProcessLibCommandSL;
        m_DebugLog->Log("ProcessLibCommand 1: StoreLib\n");
    } else {
        pProcessLibCommand = pProcessLibCommandSLIR;
        m_DebugLog->Log("ProcessLibCommand 1: StoreLibIR\n");
    }
    // This changes the caller's record. One sent with 0x10000002 holds 2 afterwards and would go
    // to the other variant if reused, so set ctrlId again before each call.
    pLcp->ctrlId &= SL_CTRL_ID_MASK;
    m_DebugLog->Log("ProcessLibCommand 1: Is StoreLib loaded?\n");

    // A null entry point is the only sign that a variant is not loaded; loadVariant fills in
    // pProcessLibCommand itself on success.
    if (pProcessLibCommand == nullptr) {
        U32 rc = loadVariant(ir);
        if (rc != SL_SUCCESS)
            return rc;
    }

    m_DebugLog->Log() << "ProcessLibCommand 1: Calling StoreLib" << std::endl;
    U32 status = pProcessLibCommand(pLcp);
    m_DebugLog->Log() << "ProcessLibCommand 1: After Calling StoreLib" << std::endl;
    return status;
}

U32 TarnStoreLibTalker::ProcessLibCommand(U8 cmdType, U8 cmd, U32 ctrlId, void* deviceRef, void* pData,
                                          U32 dataSize, U8 u8FlashType)
{
    SL_LIB_CMD_PARAM_T lcp;
    std::memset(&lcp, 0, sizeof lcp);
    lcp.cmdType = cmdType;
    lcp.cmd = cmd;
    lcp.ctrlId = ctrlId;
    // Reads sizeof lcp.ref bytes whatever deviceRef points to, so the caller must supply a
    // complete reference; with null the record's reference stays zero.
    if (deviceRef != nullptr)
        std::memcpy(lcp.ref, deviceRef, sizeof lcp.ref);
    // Other commands leave this byte zero, so the 255 that sendPassThrough hands in never reaches
    // the library.
    if (cmdType == SL_CMD_TYPE_CTRL && cmd == SL_FLASH_CTRL)
        lcp.cmdParam_1b[0] = u8FlashType;
    lcp.pData = pData;
    lcp.dataSize = dataSize;
    U32 status = ProcessLibCommand(&lcp);
    m_DebugLog->Log("ProcessLibCommand 2 Exit\n");
    return status;
}

U32 TarnStoreLibTalker::doProcessLibCommand(unsigned cmdType, unsigned cmd, U32 ctrlId, U16 deviceId,
                                            void* pData, U32 dataSize, U8 flashType)
{
    SL_PD_REF ref;
    std::memset(&ref, 0, sizeof ref);
    ref.deviceId = deviceId;
    if (flashType == 255)
        flashType = 0;
    m_DebugLog->Log("doProcessLibCommand: Calling ProcessLibCommand\n");
    return ProcessLibCommand(static_cast<U8>(cmdType), static_cast<U8>(cmd), ctrlId, &ref, pData, dataSize,
                             flashType);
}

int TarnStoreLibTalker::InitializeLibrary(SL_CTRL_LIST_T* pCtrlList)
{
    // Needs an entry point already selected by ProcessLibCommand or loadVariant; it loads nothing
    // itself.
    if (pCtrlList == nullptr || pProcessLibCommand == nullptr)
        return static_cast<int>(SL_ERR_LIBRARY_NOT_LOADED);
    std::memset(pCtrlList, 0, sizeof *pCtrlList);
    SL_LIB_CMD_PARAM_T lcp;
    std::memset(&lcp, 0, sizeof lcp);
    lcp.cmdType = SL_CMD_TYPE_SYSTEM;
    lcp.cmd = SL_INIT_LIB;
    lcp.pData = pCtrlList;
    lcp.dataSize = sizeof *pCtrlList;
    return static_cast<int>(pProcessLibCommand(&lcp));
}

void TarnStoreLibTalker::ExitLibrary()
{
    m_DebugLog->Log() << "ExitLibrary: Exiting libraries" << std::endl;
    // The entries are references to the members, so the loop tests and calls whatever is bound at
    // this moment.
    struct {
        ProcessLibCommandFn& entry;
        const char* exiting;
        const char* failed;
    } variants[] = {
        {pProcessLibCommandSL, "ExitLibrary: Exiting storelib",
         "ExitLibrary: Error when exiting storelib lib"},
        {pProcessLibCommandSLIR, "ExitLibrary: Exiting storelibir",
         "ExitLibrary: Error when exiting storelibir lib"},
    };
    for (auto& v : variants) {
        // A variant that no command has used was never bound and gets no exit command.
        if (v.entry == nullptr)
            continue;
        m_DebugLog->Log() << v.exiting << std::endl;
        SL_LIB_CMD_PARAM_T lcp;
        std::memset(&lcp, 0, sizeof lcp);
        lcp.cmdType = SL_CMD_TYPE_SYSTEM;
        lcp.cmd = SL_EXIT_LIB;
        // A failed exit is only logged, so the other variant is still closed and both libraries
        // are still unloaded.
        if (v.entry(&lcp) != SL_SUCCESS)
            m_DebugLog->Log() << v.failed << std::endl;
    }
    // Unloading comes after both exit commands because the entry points lie inside the libraries.
    m_DebugLog->Log() << "ExitLibrary: Freeing dlls" << std::endl;
    if (m_handleSL != nullptr) {
        m_DebugLog->Log() << "ExitLibrary: Freeing storelib dll" << std::endl;
        dlclose(m_handleSL);
    }
    if (m_handleSLIR != nullptr) {
        m_DebugLog->Log() << "ExitLibrary: Freeing storelibir dll" << std::endl;
        dlclose(m_handleSLIR);
    }
    // Nothing may call into an unloaded library, should this ever run twice.
    m_handleSL = m_handleSLIR = nullptr;
    pProcessLibCommand = pProcessLibCommandSL = pProcessLibCommandSLIR = nullptr;
}

namespace {

// The pass-through block is one allocation: the 64-byte head, then the data area. Its size is
// the library type's (65, a one-byte data area) plus the data length; 0 when the arguments
// cannot make a block.
size_t passThroughBlockSize(const void* cdb, U8 cdblen, const void* retbuf, int retbuflen)
{
    // Zero can serve as the refusal because a valid block has at least 65 bytes, even with no
    // data. A null buffer is accepted only with length 0.
    if (retbuflen < 0 || (retbuflen > 0 && retbuf == nullptr) || cdb == nullptr ||
        cdblen > sizeof static_cast<SL_SCSI_PASSTHRU_T*>(nullptr)->cdb)
        return 0;
    const size_t dataLength = static_cast<size_t>(retbuflen);
    // sendPassThrough narrows the block size to U32, and this limit keeps that conversion exact.
    if (dataLength > UINT32_MAX - sizeof(SL_SCSI_PASSTHRU_T))
        return 0;
    // For a 4-byte read this gives 4 + 65 = 69; the data occupies offsets 64 to 67 and the last
    // byte is spare.
    return dataLength + sizeof(SL_SCSI_PASSTHRU_T);
}

// The head of the block, and for a command that sends data the data it sends.
void fillPassThroughBlock(unsigned char* block, U16 deviceId, const void* cdb, U8 cdblen, const void* data,
                          size_t dataLength, U8 direction)
{
    SL_SCSI_PASSTHRU_T head;
    std::memset(&head, 0, sizeof head);
    head.targetId = deviceId;
    head.cmd = 1;
    head.lun = 0;
    head.dir = direction;
    head.timeout = kPassThroughTimeout;
    head.cdbLength = cdblen;
    // The length was checked against the size of head.cdb in passThroughBlockSize, which must run
    // first.
    std::memcpy(head.cdb, cdb, cdblen);
    head.dataSize = static_cast<U32>(dataLength);
    // Copies the head without the struct's one-byte data area, so the data starts directly behind
    // it at offset 64.
    std::memcpy(block, &head, SL_SCSI_PASSTHRU_HEAD);
    // For other directions the caller's bytes are not sent and the data area keeps the zeros it
    // was allocated with.
    if ((direction == SL_DIR_OUT || direction == 3) && dataLength > 0)
        std::memcpy(block + SL_SCSI_PASSTHRU_HEAD, data, dataLength);
}

} // namespace

U32 TarnStoreLibTalker::passThrough(U32 ctrlId, U16 deviceId, const void* cdb, U8 cdblen, void* retbuf,
                                    int retbuflen, unsigned char* senseBuffer, U8 direction, bool verbose)
{
    const size_t blockSize = passThroughBlockSize(cdb, cdblen, retbuf, retbuflen);
    if (blockSize == 0)
        return kPassThroughFailed;
    const size_t dataLength = static_cast<size_t>(retbuflen);
    // The trailing parentheses zero the block, so data or sense bytes the library does not write
    // read as 0 instead of stale memory.
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[blockSize]());
    if (!block)
        return kPassThroughFailed;
    fillPassThroughBlock(block.get(), deviceId, cdb, cdblen, retbuf, dataLength, direction);

    const U32 status = sendPassThrough(ctrlId, deviceId, block.get(), blockSize, verbose);

    // Runs before the status is judged and for sending commands too, so retbuf must be writable.
    // After a read that failed without returning data, the caller's old contents are replaced by
    // zeros.
    if (dataLength > 0)
        std::memcpy(retbuf, block.get() + SL_SCSI_PASSTHRU_HEAD, dataLength);
    PassThroughReply reply;
    readPassThroughReply(block.get(), blockSize, reply);
    // The caller's buffer must hold all kSenseLength bytes, as the copy does not depend on the
    // SCSI status.
    if (senseBuffer != nullptr)
        std::memcpy(senseBuffer, reply.sense, kSenseLength);
    return judgePassThrough(status, reply, verbose);
}

U32 TarnStoreLibTalker::sendPassThrough(U32 ctrlId, U16 deviceId, unsigned char* block, size_t blockSize,
                                        bool verbose)
{
    if (verbose)
        m_DebugLog->Log("SCSIPassThrough 1: calling ProcessLibCommand\n");
    SL_PD_REF ref;
    std::memset(&ref, 0, sizeof ref);
    ref.deviceId = deviceId;
    // The size passed is that of the whole block, head included; the data length alone travels in
    // the head.
    const U32 status = ProcessLibCommand(SL_CMD_TYPE_PASSTHRU, SL_SCSI_PASSTHRU, ctrlId, &ref, block,
                                         static_cast<U32>(blockSize), 255);
    if (verbose)
        m_DebugLog->Log("SCSIPassThrough 1: After calling ProcessLibCommand\n");
    return status;
}

// The library's status first (a failed call is 3), then the device's SCSI status.
U32 TarnStoreLibTalker::judgePassThrough(U32 status, const PassThroughReply& reply, bool verbose)
{
    // The SCSI status is only meaningful once the library call itself succeeded, so it is not
    // looked at here.
    if (status != SL_SUCCESS) {
        if (verbose) {
            m_DebugLog->Log("SCSIPassThrough 1: ERROR:ERROR calling ProcessLibCommand\n");
            m_DebugLog->Log() << "SCSIPassThrough 1: retval=" << std::hex << status << std::dec << std::endl;
        }
        return kPassThroughFailed;
    }
    if (verbose)
        m_DebugLog->Log("SCSIPassThrough 1: GOOD calling ProcessLibCommand\n");
    if (reply.scsiStatus != 0 && verbose) {
        m_DebugLog->Log() << "SCSIPassThrough 1: GOOD RC: but non-zero SCSIStatus="
                          << static_cast<unsigned>(reply.scsiStatus) << std::endl;
        std::fstream& log = m_DebugLog->Log();
        log << "SCSIPassThrough 1: SenseData=";
        for (size_t i = 0; i < kSenseLength; ++i)
            log << std::hex << static_cast<unsigned>(reply.sense[i]) << ":";
        // std::hex stays in force on the log stream, so decimal is restored for later writers.
        log << std::dec << std::endl;
    }
    return reply.scsiStatus;
}

U32 TarnStoreLibTalker::SCSIPassThrough(U32 ctrlId, U16 deviceId, void* cdb, U8 cdblen, void* retbuf,
                                        int retbuflen, U8 direction)
{
    // This overload has no way to return sense data, so it asks for the verbose log, which records
    // it when the status is not 0.
    return passThrough(ctrlId, deviceId, cdb, cdblen, retbuf, retbuflen, nullptr, direction, true);
}

U32 TarnStoreLibTalker::SCSIPassThrough(U32 ctrlId, U16 deviceId, void* cdb, U8 cdblen, void* retbuf,
                                        int retbuflen, unsigned char* senseBuffer, U8 direction)
{
    m_DebugLog->Log() << "SCSIPassThrough 2:  ctrlid:" << ctrlId << " deviceID: " << deviceId << std::endl;
    // Passes verbose as false: the caller gets the sense bytes and judges them itself, and a
    // failure adds no line of its own here.
    return passThrough(ctrlId, deviceId, cdb, cdblen, retbuf, retbuflen, senseBuffer, direction, false);
}

// RECEIVE DIAGNOSTIC RESULTS in two steps: the 4-byte page header announces the page length,
// then the whole page is read. The CDB's allocation length is 16 bits, so a page whose
// length + 4 does not fit cannot be read in one command and is refused.
int TarnStoreLibTalker::ReceiveDiagnosticResult(U32 ctrlId, U16 deviceId, U8 pageCode, unsigned char*& c,
                                                U16& length)
{
    m_DebugLog->Log("Starting ReceiveDiagnostic\n");
    scsi::SixByteCdb cdb;
    scsi::receiveDiagnosticCdb(cdb, pageCode, 6);
    unsigned char header[4] = {0, 0, 0, 0};
    U32 rc = SCSIPassThrough(ctrlId, deviceId, cdb, sizeof cdb, header, sizeof header, SL_DIR_IN);
    if (rc != 0) {
        m_DebugLog->Log("BAD return code from ScsiCommand number 1\n");
        return static_cast<int>(rc);
    }
    m_DebugLog->Log("Good return code from ScsiCommand number 1\n");

    const unsigned pageSize = diagnosticPageSize(header, sizeof header);
    // The largest page that fits has an announced length of 0xFFFB, making 65535 bytes; 0xFFFC
    // would make 65536, which the cast below would turn into 0.
    if (pageSize > 0xFFFF) {
        m_DebugLog->Log() << "TarnStoreLibTalker::ReceiveDiagnosticResult: page length 0x" << std::hex
                          << (pageSize - 4) << std::dec << " + 4 exceeds the 16-bit allocation length"
                          << std::endl;
        c = nullptr;
        length = 0;
        return static_cast<int>(kPassThroughFailed);
    }
    const U16 size = static_cast<U16>(pageSize);
    // Held here until the whole page is read, then handed to the caller.
    std::unique_ptr<unsigned char[]> page(new (std::nothrow) unsigned char[size]());
    if (!page) {
        c = nullptr;
        length = 0;
        return static_cast<int>(kPassThroughFailed);
    }
    // The same CDB is rebuilt with the full size, which is also the size of the buffer passed with
    // it.
    scsi::receiveDiagnosticCdb(cdb, pageCode, size);
    m_DebugLog->Log("TarnStoreLibTalker::ReceiveDiagnosticResult: Before SsiCommand\n");
    rc = SCSIPassThrough(ctrlId, deviceId, cdb, sizeof cdb, page.get(), size, SL_DIR_IN);
    m_DebugLog->Log("TarnStoreLibTalker::ReceiveDiagnosticResult: After SsiCommand\n");
    // On this path the unique_ptr frees the partly read page, so the caller gets null and has
    // nothing to delete.
    if (rc != 0) {
        m_DebugLog->Log("BAD return code from ScsiCommand number 2\n");
        length = 0;
        c = nullptr;
        return static_cast<int>(rc);
    }
    m_DebugLog->Log("Good return code from ScsiCommand number 2\n");
    length = size;
    // release() gives up ownership without freeing, which leaves the caller as the sole owner.
    c = page.release();
    return 0;
}
