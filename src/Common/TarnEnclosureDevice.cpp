/*
 * Tracks the firmware of an enclosure's modules and writes new firmware with SCSI diagnostic
 * commands. downLoadFirmwareFile checks the whole file, picks one of two transfer routines by the
 * download set and, for the backplane set, reads the running versions back. The transfers send
 * their pages through sendDiagnostic, scsi and the talker, and report progress as they go. Results
 * are U32 codes with 0 for success, except that alcovePresent also uses a non-zero code to say
 * that a media bay exists. Module statuses are kept beside the device's own status, and both have
 * to be updated together.
 */
#include "Common/TarnEnclosureDevice.h"

#include "Common/DebugLog.h"
#include "Common/DeviceRecords.h"
#include "Common/EnclosureFirmware.h"
#include "Common/ImageFile.h"
#include "Common/ScsiCommands.h"
#include "base/Progress.h"
#include "Common/TarnStoreLibTalker.h"

#include <algorithm>
#include <cstdint>
#include <sys/times.h>
#include <unistd.h>
#include <vector>

TarnEnclosureDevice::TarnEnclosureDevice(U32 ctrlId, U16 deviceID, int maxdeviceSims, TarnStoreLibTalker* talker)
    : TarnDevice(ctrlId, deviceID, talker), m_UpdateStatus_Sim(), m_numberOfSims(maxdeviceSims),
      m_SerialNumbersize(0), m_TPI(0)
{
}

// With no modules, moduleSlots gives 0 and the loops over the module arrays do nothing.
TarnEnclosureDevice::TarnEnclosureDevice() : m_UpdateStatus_Sim(), m_numberOfSims(0), m_SerialNumbersize(0), m_TPI(0)
{
}

TarnEnclosureDevice::~TarnEnclosureDevice() = default;

int TarnEnclosureDevice::moduleSlots() const
{
    // The loops over m_UpdateStatus_Sim and m_Fw_Sim_Initial take their bound from here. A
    // negative count gives no slots and a count above TARN_MAX_SIMS is cut to it.
    if (m_numberOfSims < 0)
        return 0;
    return m_numberOfSims < TARN_MAX_SIMS ? m_numberOfSims : TARN_MAX_SIMS;
}

bool TarnEnclosureDevice::isOutOfDate()
{
    // One older module is enough to make the enclosure out of date; absent modules have no version
    // to compare. Both sides are lowered because upper case sorts before lower case: image "2.0B"
    // against module "2.0a" would look older as it stands, but "2.0b" is newer than "2.0a".
    m_DebugLog->Log("TarnWrapper: starting isOutOfDate\n");
    const std::string image = toLowerCase(m_ImageVersion);
    for (int i = 0; i < moduleSlots(); ++i) {
        if (m_UpdateStatus_Sim[i] == TARNSTATUS_NOTPRESENT)
            continue;
        const std::string module = toLowerCase(m_Fw_Sim_Initial[i]);
        m_DebugLog->Log("TarnEnclosureDevice::isOutOfDate m_ImageVersion=" + image + "\n");
        m_DebugLog->Log("TarnEnclosureDevice::isOutOfDate m_Fw_Sim_Initial_lower=" + module + "\n");
        if (image.compare(module) > 0) {
            m_DebugLog->Log("TarnWrapper: isOutOfDate True\n");
            return true;
        }
    }
    m_DebugLog->Log("TarnWrapper: isOutOfDate FALSE\n");
    return false;
}

void TarnEnclosureDevice::setWouldUpdateState()
{
    // The base call sets the device's own status only; the modules carry theirs separately and are
    // marked next.
    TarnDevice::setWouldUpdateState();
    markPresentSims(TARNSTATUS_WOULD_UPDATE);
}

void TarnEnclosureDevice::setAbortedState()
{
    TarnDevice::setAbortedState();
    markPresentSims(TARNSTATUS_ABORTED);
}

void TarnEnclosureDevice::setDeviceID(const std::string&) {}

void TarnEnclosureDevice::setModulePresence(bool logScan)
{
    // Gives each slot a starting status from its initial version. A later call would overwrite the
    // results of an update, so this belongs before one.
    for (int i = 0; i < moduleSlots(); ++i) {
        if (logScan)
            m_DebugLog->Log("TarnEnclosureDevice: scanning sims\n");
        const std::string& v = m_Fw_Sim_Initial[i];
        // These three texts stand for an empty slot. The match is exact: "none" in lower case
        // would count as a present module.
        if (v.empty() || v == "NONE" || v == "0.00") {
            m_UpdateStatus_Sim[i] = TARNSTATUS_NOTPRESENT;
            m_DebugLog->Log("TarnEnclosureDevice: setting TARNSTATUS_NOTPRESENT\n");
        } else {
            m_UpdateStatus_Sim[i] = TARNSTATUS_NOTUPDATED;
            m_DebugLog->Log("TarnEnclosureDevice: setting TARNSTATUS_NOTUPDATED\n");
        }
        m_DebugLog->Log() << "Set SIM firmware for SIM " << i << " = " << v << std::endl;
        m_DebugLog->Log() << "SIM Update status for SIM" << i << " = " << m_UpdateStatus_Sim[i] << std::endl;
    }
}

void TarnEnclosureDevice::markPresentSims(unsigned int status)
{
    // Absent modules keep TARNSTATUS_NOTPRESENT, since isOutOfDate and later calls of this method
    // rely on it to pass them over.
    for (int i = 0; i < moduleSlots(); ++i)
        if (m_UpdateStatus_Sim[i] != TARNSTATUS_NOTPRESENT)
            m_UpdateStatus_Sim[i] = status;
}

// The modules are what the report lists: each present one carries the image's failure, never
// the "no update needed" it started with.
int TarnEnclosureDevice::takeImageVersion(ImageFile* image, const char* logPrefix, const char* logSuffix)
{
    if (const int rc = checkImageLoaded(image, "ImageFile not found.\n")) {
        markPresentSims(static_cast<unsigned int>(rc));
        return rc;
    }
    // A file shorter than its header carries no version to compare with.
    if (static_cast<unsigned long>(image->getSize()) < ENCLOSURE_HEADER_SIZE) {
        m_DebugLog->Log() << "TarnEnclosureDevice: image of " << image->getSize()
                          << " bytes has no complete header" << std::endl;
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        markPresentSims(TARNSTATUS_INVALID_IMAGE);
        return TARNSTATUS_INVALID_IMAGE;
    }
    // The size is known here to cover the header, from which the version is taken.
    m_ImageVersion = enclosureImageVersion(image->getBuffer(), static_cast<size_t>(image->getSize()));
    m_DebugLog->Log() << logPrefix << m_ImageVersion << logSuffix;
    return 0;
}

bool TarnEnclosureDevice::hasBlankSerialNumber() const
{
    // The text ends at the first NUL, whatever follows it. An empty number, or one of spaces only,
    // is blank.
    for (char c : m_SerialNumber) {
        if (c == '\0')
            break;
        if (c != ' ')
            return false;
    }
    return true;
}

// ---- firmware download over diagnostic page 4 ------------------------------------------

namespace {

constexpr U8 kDirNone = 0;
constexpr U8 kDirOut = 1;
constexpr U8 kDirIn = 2;

constexpr U8 kTypeBackplane = 1; // also the first EMM of an enclosure
constexpr U8 kTypeAlcove = 4;
constexpr U8 kTypeSecondEmm = 0x32;

constexpr U8 kEnterBackplane = 2, kLeaveBackplane = 3;
constexpr U8 kEnterOther = 5, kLeaveOther = 6;

constexpr unsigned long kTransferModeWaitMs = 5000;
constexpr unsigned long kResetSettleMs = 3000;
constexpr unsigned long kReadyPollMs = 1000;
// With one poll a second this allows about five minutes, besides the time the commands take.
constexpr int kReadyPolls = 301;
constexpr unsigned long kSenseRetryMs = 1000;
// The first try is made at once, so 61 tries contain 60 waits, about a minute in all.
constexpr int kSenseTries = 61;
constexpr unsigned long kStatusRetryMs = 2000;
constexpr int kStatusReads = 11; // the first and 10 re-reads
constexpr size_t kStatusBufferSize = 268;
constexpr U8 kSenseLength = 18;

bool sameRevision(const std::string& a, const std::string& b)
{
    // Equal lengths are required before the loop, which indexes both texts with the same i.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

U32 TarnEnclosureDevice::downLoadFirmwareFile(U32 channelID, U16 deviceID, ImageFile* firmwareData,
                                              U32 downLoadSet)
{
    if (firmwareData == nullptr || firmwareData->getBuffer() == nullptr || firmwareData->getSize() <= 0)
        return ENCLOSURE_RC_FILE_SIZE;
    // Sizes and offsets travel as U32 from here on; a larger file would be cut by the cast below.
    if (static_cast<unsigned long long>(firmwareData->getSize()) > UINT32_MAX)
        return ENCLOSURE_RC_FILE_SIZE;
    const unsigned char* data = firmwareData->getBuffer();
    const U32 size = static_cast<U32>(firmwareData->getSize());
    // The file is checked before the first byte is sent, because a transfer that stops halfway can
    // leave a backplane in transfer mode.
    const U32 check = verifyCRC(data, size);
    if (check != 0) {
        m_DebugLog->Log() << "TarnEnclosureDevice::downLoadFirmwareFile: file check failed rc=0x" << std::hex
                          << check << std::dec << std::endl;
        return check;
    }
    // Holds for this one download. It is cleared at the end, after which sendingText falls back to
    // its general wording.
    m_sendingText = "Sending " + firmwareData->getName() + " to " + progressTarget();
    // Versions read after an earlier download must not be taken for the result of this one if the
    // transfer fails before the read-back.
    m_bpReadBack = BackplaneReadBack();
    U32 rc;
    if (downLoadSet == ENCLOSURE_SET_ALCOVE || downLoadSet == ENCLOSURE_SET_BACKPLANE) {
        m_DebugLog->Log("TarnEnclosureDevice::downLoadFirmwareFile: Calling downLoadBPFirmware(Backplane)\n");
        const U8 type = downLoadSet == ENCLOSURE_SET_BACKPLANE ? kTypeBackplane : kTypeAlcove;
        rc = downLoadBPFirmware(channelID, deviceID, data, size, type);
        // Only the backplane set is verified by reading back, and only after a complete transfer.
        // A version mismatch then turns the transfer's 0 into an error code.
        if (rc == 0 && downLoadSet == ENCLOSURE_SET_BACKPLANE)
            rc = validateBpAcVersion(data, size, channelID, deviceID);
    } else {
        m_DebugLog->Log("TarnEnclosureDevice::downLoadFirmwareFile: Calling downLoadFirmware\n");
        // Any set other than the alcove, backplane and second EMM ones ends up here as
        // kTypeBackplane.
        const U8 type = downLoadSet == ENCLOSURE_SET_SECOND_EMM ? kTypeSecondEmm : kTypeBackplane;
        rc = downLoadFirmware(channelID, deviceID, data, size, type);
    }
    m_sendingText.clear();
    return rc;
}

U32 TarnEnclosureDevice::verifyCRC(const unsigned char* firmwareData, U32 bufferSize)
{
    const U32 rc = checkEnclosureFile(firmwareData, bufferSize);
    EnclosureFileHeader header;
    // The result is already settled; the header is read again only to log the computed checksum
    // beside the expected one.
    if (rc == ENCLOSURE_RC_CRC && readEnclosureHeader(firmwareData, bufferSize, header))
        m_DebugLog->Log() << "TarnEnclosureDevice::verifyCRC: checksum 0x" << std::hex
                          << crc32(firmwareData + ENCLOSURE_HEADER_SIZE, header.length, 0, 1, 1)
                          << ", expected 0x" << header.checksum << std::dec << std::endl;
    else if (rc == ENCLOSURE_RC_FILE_SIZE)
        m_DebugLog->Log() << "TarnEnclosureDevice::verifyCRC: file of " << bufferSize
                          << " bytes does not match its header" << std::endl;
    return rc;
}

U32 TarnEnclosureDevice::crc32(const unsigned char* dataBuffer, U32 byte_cnt, U32 oldchksum, U8 init, U8 last)
{
    // The two flags are read differently: init counts only when it is exactly 1, last whenever it
    // is not 0.
    return crc32Bzip2(dataBuffer, byte_cnt, oldchksum, init == 1, last != 0);
}

// One 6-byte CDB through the talker; 3 (a failed pass-through) for an object without one.
U32 TarnEnclosureDevice::scsi(U32 ctrlId, U16 deviceId, unsigned char* cdb, void* data, int length, U8 direction)
{
    if (m_storeLibTalker == nullptr)
        return 3;
    return m_storeLibTalker->SCSIPassThrough(ctrlId, deviceId, cdb, 6, data, length, direction);
}

U32 TarnEnclosureDevice::sendDiagnostic(U32 ctrlId, U16 deviceId, const DiagnosticPage& page)
{
    scsi::SixByteCdb cdb;
    scsi::sendDiagnosticCdb(cdb, page.listLength);
    // The page is const while the pass-through takes a plain pointer, so a copy is sent.
    std::vector<unsigned char> data(page.bytes);
    return scsi(ctrlId, deviceId, cdb, data.data(), static_cast<int>(data.size()), kDirOut);
}

U32 TarnEnclosureDevice::chunkFailure(U32 ctrlId, U16 deviceId, U32 passThroughResult)
{
    // Sense is requested straight after the failure, since another command in between could
    // discard it.
    const U32 sense = doRequestSense(ctrlId, deviceId);
    m_DebugLog->Log() << "TarnEnclosureDevice: chunk failed rc=0x" << std::hex << passThroughResult
                      << " sense=0x" << sense << std::dec << std::endl;
    // The sense code tells more than the pass-through result and wins when there is one. Otherwise
    // the caller's non-zero result is returned, so a failed chunk does not turn into 0: result 3
    // with sense 0 gives 3.
    return sense != 0 ? sense : passThroughResult;
}

U32 TarnEnclosureDevice::downLoadFirmware(U32 channelID, U16 deviceID, const unsigned char* firmwareData,
                                          U32 bufferSize, U8 fwType)
{
    if (!enclosureFileSizeMatches(firmwareData, bufferSize))
        return ENCLOSURE_RC_ENC_SIZE;
    // Sends the whole file, header included, with offsets counted from its start. The offset is
    // wider than U32 because adding a chunk near the U32 limit would wrap to a small number and
    // the loop would not end.
    for (unsigned long long offset = 0; offset < bufferSize; offset += ENCLOSURE_CHUNK_SIZE) {
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(ENCLOSURE_CHUNK_SIZE, bufferSize - offset));
        const U32 rc = sendDiagnostic(
            channelID, deviceID,
            enclosureChunkPage(fwType, static_cast<U32>(offset), firmwareData + offset, n));
        if (rc != 0)
            return chunkFailure(channelID, deviceID, rc);
        Progress::chunk(sendingText(), offset + n, bufferSize);
    }
    return 0;
}

U32 TarnEnclosureDevice::downLoadBPFirmware(U32 channelID, U16 deviceID, const unsigned char* firmwareData,
                                            U32 bufferSize, U8 fwType)
{
    EnclosureFileHeader header;
    if (!enclosureFileSizeMatches(firmwareData, bufferSize) ||
        !readEnclosureHeader(firmwareData, bufferSize, header))
        return ENCLOSURE_RC_BP_SIZE;
    // Blocks are numbered from the header's start address and rise by one per chunk, while offset
    // counts payload bytes. With a start address of 0x10, the third chunk is block 0x12 at offset
    // 2 * BACKPLANE_CHUNK_SIZE.
    U32 block = header.startAddr;
    const bool backplane = fwType == kTypeBackplane;

    // Clears old sense data that could otherwise be reported against the enter command. The result
    // is ignored, as the enter command itself decides whether to go on.
    clearPendingUnitAttention(channelID, deviceID);
    if (enterFirmwareTranferMode(channelID, deviceID, backplane ? kEnterBackplane : kEnterOther) != 0)
        return ENCLOSURE_RC_ENTER;
    delay(kTransferModeWaitMs, progressTarget() + ": waiting for transfer mode");
    // The mode change can raise a unit attention of its own, which would fail the first chunk.
    clearPendingUnitAttention(channelID, deviceID);

    // Unlike downLoadFirmware, this transfer leaves the file header out and sends only the
    // payload.
    const unsigned char* payload = firmwareData + ENCLOSURE_HEADER_SIZE;
    for (unsigned long long offset = 0; offset < header.length; offset += BACKPLANE_CHUNK_SIZE, ++block) {
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(BACKPLANE_CHUNK_SIZE, header.length - offset));
        const U32 rc = sendDiagnostic(channelID, deviceID, backplaneChunkPage(fwType, block, payload + offset, n));
        if (rc != 0)
            return chunkFailure(channelID, deviceID, rc); // the device stays in transfer mode
        Progress::chunk(sendingText(), offset + n, header.length);
    }

    // Reached only when every chunk was accepted; a failed chunk returns above without leaving the
    // mode.
    if (exitFirmwareTranferMode(channelID, deviceID, backplane ? kLeaveBackplane : kLeaveOther) != 0)
        return ENCLOSURE_RC_LEAVE;
    // The wait gives the device time to start the new firmware before downLoadFirmwareFile has its
    // versions read back.
    delay(kTransferModeWaitMs, progressTarget() + ": waiting for the new firmware to start");
    return 0;
}

// RECEIVE DIAGNOSTIC RESULTS of page 4 (PCV set) into a buffer of at least `allocation` bytes.
U32 TarnEnclosureDevice::readStatusPage(U32 ctrlId, U16 deviceId, U16 allocation, unsigned char* page)
{
    scsi::SixByteCdb cdb;
    scsi::receiveDiagnosticCdb(cdb, 0x04, allocation);
    return scsi(ctrlId, deviceId, cdb, page, allocation, kDirIn);
}

U32 TarnEnclosureDevice::alcovePresent(U32 channelID, U16 deviceID, std::string& bpVersion,
                                       std::string& acVersion)
{
    bpVersion.clear();
    acVersion.clear();
    // The device must be free of pending sense before the page is read. If that fails, its code is
    // returned and both versions stay empty.
    U32 result = clearPendingUnitAttention(channelID, deviceID);
    if (result != 0)
        return result;

    // The first four bytes announce the page's length, which sets the size of the full read. A
    // failure of this early read is not final: the first pass of the loop asks again without
    // waiting, so the header gets up to 12 tries.
    unsigned char header[4] = {0, 0, 0, 0};
    bool haveHeader = readStatusPage(channelID, deviceID, sizeof header, header) == 0;
    for (int read = 0; read < kStatusReads; ++read) {
        if (read > 0)
            delay(kStatusRetryMs, progressTarget() + ": waiting to read the firmware versions again");
        // A header that could not be read is asked for again before the page.
        if (!haveHeader) {
            result = readStatusPage(channelID, deviceID, sizeof header, header);
            haveHeader = result == 0;
            if (!haveHeader)
                continue;
        }
        // The announced size is cut to the buffer: 300 gives 268, while 100 stays 100. The header
        // is kept for later passes, which repeat only the page read.
        const size_t announced = diagnosticPageSize(header, sizeof header);
        const U16 allocation = static_cast<U16>(std::min(announced, kStatusBufferSize));
        unsigned char page[kStatusBufferSize] = {};
        result = readStatusPage(channelID, deviceID, allocation, page);
        if (result != 0)
            continue;
        const BackplaneStatus status = parseBackplaneStatus(page, allocation);
        if (!status.valid)
            continue;
        // Stored even when the page does not yet report backplane firmware, so the caller gets the
        // latest versions seen if the tries run out. A later failed read changes the result but
        // not these texts.
        bpVersion = status.backplaneVersion;
        acVersion = status.alcoveVersion;
        result = status.alcovePresent ? static_cast<U32>(ENCLOSURE_RC_ALCOVE_PRESENT) : 0u;
        // Only this ends the loop early. Otherwise all 11 passes run, with 10 waits of two seconds
        // between them.
        if (status.backplaneFirmware)
            return result;
        m_DebugLog->Log("TarnEnclosureDevice::alcovePresent: no backplane firmware reported yet\n");
    }
    return result;
}

U32 TarnEnclosureDevice::validateBpAcVersion(const unsigned char* firmwareData, U32 bufferSize, U32 channelID,
                                             U16 deviceID)
{
    std::string revision = enclosureImageVersion(firmwareData, bufferSize);
    std::string bpVersion, acVersion;
    const U32 present = alcovePresent(channelID, deviceID, bpVersion, acVersion);
    m_DebugLog->Log() << "TarnEnclosureDevice::validateBpAcVersion: file " << revision << " backplane "
                      << bpVersion << " media bay " << acVersion << " rc=0x" << std::hex << present << std::dec
                      << std::endl;
    // Set even if no version came back, so that a device which was asked and gave nothing can be
    // told from one never asked.
    m_bpReadBack.read = true;
    m_bpReadBack.backplane = bpVersion;
    m_bpReadBack.alcove = present == ENCLOSURE_RC_ALCOVE_PRESENT ? acVersion : std::string();
    // The versions are compared in the inventory's form, without regard to case, so that a
    // revision with a hexadecimal letter (2.0b) matches the device that runs it.
    U32 result = 0;
    // The media bay is judged only when it is present; an enclosure without one cannot fail for
    // it.
    if (present == ENCLOSURE_RC_ALCOVE_PRESENT && !sameRevision(acVersion, revision))
        result = ENCLOSURE_RC_AC_VERSION;
    // An empty version is a mismatch in its own right, as alcovePresent can return 0 without
    // having found one. For file 2.0b, backplane 2.0B and bay 1.9 give ENCLOSURE_RC_AC_VERSION;
    // with the backplane at 1.9 as well, the result becomes ENCLOSURE_RC_BOTH_VERSIONS.
    if (bpVersion.empty() || !sameRevision(bpVersion, revision))
        result = result == ENCLOSURE_RC_AC_VERSION ? ENCLOSURE_RC_BOTH_VERSIONS : ENCLOSURE_RC_BP_VERSION;
    return result;
}

U32 TarnEnclosureDevice::sendQuokkaScsiReset(U32 channelID, U16 deviceID, U32 option)
{
    m_DebugLog->Log("TarnEnclosureDevice::sendQuokkaScsiReset: Calling SCSIPassThrough\n");
    U32 rc = sendDiagnostic(channelID, deviceID, resetPage());
    // A reset the enclosure refused is a failure, whatever it answers afterwards.
    if (option != 1 || rc != 0)
        return rc;
    // Only option 1 waits for the enclosure; other options return as soon as the reset was
    // accepted.
    delay(kResetSettleMs, m_DeviceName + ": waiting after the reset");
    // Polls until the first 0. If the enclosure never gets ready, the code of the last poll is the
    // result.
    for (int poll = 0; poll < kReadyPolls; ++poll) {
        Progress::poll(m_DeviceName + ": waiting until it is ready", static_cast<unsigned>(poll) + 1,
                       kReadyPolls);
        // The poll line above already names the reason, so the wait brings no text of its own.
        delay(kReadyPollMs, std::string());
        rc = doTestUnitReady(channelID, deviceID);
        if (rc == 0)
            break;
    }
    Progress::done();
    m_DebugLog->Log() << "TarnEnclosureDevice::sendQuokkaScsiReset: rc=0x" << std::hex << rc << std::dec
                      << std::endl;
    return rc;
}

U32 TarnEnclosureDevice::enterFirmwareTranferMode(U32 ctrlId, U16 deviceId, U8 moduleCode)
{
    return sendDiagnostic(ctrlId, deviceId, enterTransferModePage(moduleCode));
}

U32 TarnEnclosureDevice::exitFirmwareTranferMode(U32 ctrlId, U16 deviceId, U8 moduleCode)
{
    return sendDiagnostic(ctrlId, deviceId, leaveTransferModePage(moduleCode));
}

U32 TarnEnclosureDevice::doTestUnitReady(U32 ctrlId, U16 deviceId)
{
    scsi::SixByteCdb cdb;
    scsi::testUnitReadyCdb(cdb);
    // The command transfers no data, hence the null buffer and the length 0.
    return scsi(ctrlId, deviceId, cdb, nullptr, 0, kDirNone);
}

U32 TarnEnclosureDevice::doRequestSense(U32 ctrlId, U16 deviceId)
{
    scsi::SixByteCdb cdb;
    scsi::requestSenseCdb(cdb, kSenseLength);
    unsigned char sense[kSenseLength] = {};
    const U32 rc = scsi(ctrlId, deviceId, cdb, sense, sizeof sense, kDirIn);
    // Byte 0 holds the response code, which is not 0 in valid sense data. Since the buffer starts
    // zeroed, 0 means that none arrived and the pass-through's result stands. Sense that did
    // arrive is decoded even when the pass-through reported an error.
    if (sense[0] == 0)
        return rc;
    return senseCodeOf(sense, sizeof sense);
}

U32 TarnEnclosureDevice::clearPendingUnitAttention(U32 ctrlId, U16 deviceId)
{
    U32 code = 0;
    // Reading sense also clears it on the device, so repeated requests work through what is
    // pending until one returns 0. If none does, the last code is returned and the caller decides
    // whether it matters.
    for (int attempt = 0; attempt < kSenseTries; ++attempt) {
        if (attempt > 0) {
            Progress::poll(progressTarget() + ": waiting for pending sense data to clear", attempt,
                           kSenseTries - 1);
            delay(kSenseRetryMs, std::string());
        }
        code = doRequestSense(ctrlId, deviceId);
        if (code == 0)
            break;
    }
    return code;
}

// A sleep, not a busy wait: the process gives its processor away while the device works.
// Resumed after a signal until the whole time has passed; on a terminal the seconds left
// are shown after `why`.
void TarnEnclosureDevice::delay(unsigned long delayInMsec, const std::string& why)
{
    Progress::waitMilliseconds(delayInMsec, why);
}

std::string TarnEnclosureDevice::progressTarget() const
{
    // The target named for the current download takes precedence over the device's name while it
    // is set.
    return m_downloadTarget.empty() ? m_DeviceName : m_downloadTarget;
}

std::string TarnEnclosureDevice::sendingText() const
{
    return m_sendingText.empty() ? "Sending firmware to " + progressTarget() : m_sendingText;
}

U32 TarnEnclosureDevice::timeInMsec()
{
    // This is processor time used by the process, user and system together, not elapsed time: the
    // sleeps in delay hardly move it.
    struct tms t;
    times(&t);
    const long ticks = sysconf(_SC_CLK_TCK);
    const unsigned long long used = static_cast<unsigned long long>(t.tms_utime) + t.tms_stime;
    // Multiplying before dividing, in 64 bits, keeps the fraction of a second: 250 ticks at 100 a
    // second give 2500. Without a tick rate, 100 a second is assumed. The cast wraps after about
    // 49 days of processor time.
    return static_cast<U32>(ticks > 0 ? used * 1000 / static_cast<unsigned long long>(ticks) : used * 10);
}
