/*
 * Identifies a SAS or SATA drive, checks a microcode image against it and sends that image through
 * the storage library. The constructor asks the drive for its product ID, revision and drive ID;
 * populateFileVersion reads the image's flags, versions and device list into members, depCheck
 * compares the two sides, and updateDevice sends the bytes. That order matters, since depCheck and
 * updateDevice use the members populateFileVersion filled. A download passes from writeBuffer
 * through writeChunk and sendWithRetries to sendWriteBuffer, which makes the library call; a
 * failure on the way ends up in m_UpdateStatus.
 */
#include "SASHDD/SASHardDriveTarnDevice.h"

#include "Common/DebugLog.h"
#include "Common/ImageFile.h"
#include "Common/ImageFiles.h"
#include "base/Progress.h"
#include "Common/ScsiCommands.h"
#include "Common/TarnStoreLibTalker.h"
#include "SASHDD/DriveIdentity.h"
#include "SASHDD/DriveImage.h"

#include <cstring>
#include <iomanip>
#include <memory>
#include <new>

namespace {

const char* const kImageTemplate = DRIVE_IMAGE_TEMPLATE;

constexpr int kMultipleDeviceDelaySeconds = 2;

// WRITE BUFFER through the library's SCSI pass-through.
constexpr U16 kPassThroughTimeout = 30;
constexpr long kMaxChunk = 100000000;
constexpr int kMaxRetries = 3;
constexpr U32 kResultBufferWriteFailed = 46;
// What sendWriteBuffer returns when the library succeeded but the SCSI status is bad; two values,
// so the logged return code tells a failed first try from a failed retry.
constexpr U32 kScsiFailedFirstTry = 2;
constexpr U32 kScsiFailedOnRetry = 1;

// The pass-through record of one chunk: the 64-byte head, then the chunk.
void buildWriteBufferRecord(unsigned char* record, U16 deviceId, U32 offset, const unsigned char* chunk,
                            U32 length) {
    // The head is filled as a local struct, cleared first so that no unset field carries stack
    // bytes. Only SL_SCSI_PASSTHRU_HEAD bytes of it are copied and the chunk follows right behind,
    // so the caller's record must hold that head plus length bytes.
    SL_SCSI_PASSTHRU_T head;
    std::memset(&head, 0, sizeof head);
    head.targetId = deviceId;
    head.cmd = 1;
    head.lun = 0;
    head.dir = SL_DIR_OUT;
    head.timeout = kPassThroughTimeout;
    head.cdbLength = scsi::WRITE_BUFFER_CDB_LENGTH;
    U8 cdb[scsi::WRITE_BUFFER_CDB_LENGTH];
    scsi::writeBufferCdb(cdb, scsi::WRITE_BUFFER_MODE_DOWNLOAD_SAVE, 0, offset, length);
    std::memcpy(head.cdb, cdb, sizeof cdb);
    head.dataSize = length;
    std::memcpy(record, &head, SL_SCSI_PASSTHRU_HEAD);
    std::memcpy(record + SL_SCSI_PASSTHRU_HEAD, chunk, length);
}

SL_SCSI_PASSTHRU_T* recordHead(unsigned char* record) {
    return reinterpret_cast<SL_SCSI_PASSTHRU_T*>(record);
}

} // namespace

// setNameAndVersion must run before the rest: m_DeviceName is built from the product ID it reads,
// and setSATADriveID looks that ID up in the table of fixed drive IDs. A disk type other than
// SASHDD_DISK_SAS is handled as SATA. A drive that does not answer does not stop construction;
// without a product ID its name starts with "Drive".
SASHardDriveTarnDevice::SASHardDriveTarnDevice(unsigned long ctrlId, unsigned short deviceId, int diskType,
                                               TarnStoreLibTalker* talker)
    : TarnHardDriveDevice(static_cast<U32>(ctrlId), deviceId, talker), m_TarnStoreLibTalker(talker),
      m_DiskType(diskType) {
    m_DebugLog->Log("SASHardDriveTarnDevice created\n");
    m_myDeviceType = SASHDD_FAMILY;
    setNameAndVersion();
    // The documents show a drive by its product ID, which drives of one model share; the
    // progress lines add where the drive is.
    m_DeviceName = (m_ProductID.empty() ? std::string("Drive") : m_ProductID) + " (" + m_strEnumId + ")";
    if (m_DiskType == SASHDD_DISK_SAS)
        setSASDriveID();
    else
        setSATADriveID();
}

SASHardDriveTarnDevice::SASHardDriveTarnDevice(TarnStoreLibTalker* talker)
    : m_TarnStoreLibTalker(talker), m_DiskType(0) {
    m_myDeviceType = SASHDD_FAMILY;
}

SASHardDriveTarnDevice::~SASHardDriveTarnDevice() = default;

int SASHardDriveTarnDevice::getMultipleDeviceDelay() {
    return kMultipleDeviceDelaySeconds;
}

// ---- identification --------------------------------------------------------------------

void SASHardDriveTarnDevice::setNameAndVersion() {
    U8 cdb[scsi::INQUIRY_CDB_LENGTH];
    scsi::inquiryCdb(cdb, false, 0, sashdd::kStandardInquiryLength);
    // Command and buffer use the same length constant, so the drive is not asked for more than
    // fits. With no library or a failed INQUIRY, product ID and version stay as they were.
    unsigned char reply[sashdd::kStandardInquiryLength] = {};
    if (m_TarnStoreLibTalker != nullptr &&
        m_TarnStoreLibTalker->SCSIPassThrough(m_CtrlId, m_DeviceId, cdb, sizeof cdb, reply, sizeof reply,
                                              SL_DIR_IN) == 0)
        sashdd::readStandardInquiry(reply, sizeof reply, m_ProductID, m_FirmwareVersion);
    m_DebugLog->Log() << "ProductID = " << m_ProductID << std::endl;
    m_DebugLog->Log() << "Version = " << m_FirmwareVersion << std::endl;
}

// Asks the drive for its list of vital product data pages and looks for the requested one. A
// missing library or a failed INQUIRY counts as not supported, so true also tells the caller that
// m_TarnStoreLibTalker is set.
bool SASHardDriveTarnDevice::isPageSupported(int RequestedPage) {
    U8 cdb[scsi::INQUIRY_CDB_LENGTH];
    scsi::inquiryCdb(cdb, true, sashdd::kVpdPageList, sashdd::kVpdPageListLength);
    unsigned char reply[256] = {};
    if (m_TarnStoreLibTalker == nullptr ||
        m_TarnStoreLibTalker->SCSIPassThrough(m_CtrlId, m_DeviceId, cdb, sizeof cdb, reply, sizeof reply,
                                              SL_DIR_IN) != 0)
        return false;
    // The range is checked before the cast to one byte: 0x1DC would otherwise be cut to 0xDC and
    // match a different page.
    return RequestedPage >= 0 && RequestedPage <= 0xFF &&
           sashdd::listsVpdPage(reply, sizeof reply, static_cast<uint8_t>(RequestedPage));
}

// Reads the drive ID from its product data page and falls back to kNoDriveId when the page is not
// listed or the ID is blank. The library pointer is used below without a test because
// isPageSupported has already returned false for a null one.
void SASHardDriveTarnDevice::setSASDriveID() {
    if (!isPageSupported(sashdd::kDriveIdPage)) {
        m_IDriveID = sashdd::kNoDriveId;
        m_DebugLog->Log() << "SAS-Device ID= " << m_IDriveID << std::endl;
        return;
    }
    U8 cdb[scsi::INQUIRY_CDB_LENGTH];
    scsi::inquiryCdb(cdb, true, sashdd::kDriveIdPage, sashdd::kDriveIdPageLength);
    unsigned char page[sashdd::kDriveIdPageLength] = {};
    if (m_TarnStoreLibTalker->SCSIPassThrough(m_CtrlId, m_DeviceId, cdb, sizeof cdb, page, sizeof page,
                                              SL_DIR_IN) != 0) {
        m_DebugLog->Log("SAEHardDriveDevice: ERROR: call to doSCSIPassThrough Failed");
    } else {
        // The characters are appended, so m_IDriveID has to be empty on entry; a second call on
        // the same object would join the ID to the first.
        m_IDriveID += sashdd::keptIdCharacters(page, sizeof page, sashdd::kDriveIdPageIdOffset,
                                               sashdd::kDriveIdPageIdSize);
        m_DebugLog->Log() << "The deviceId = " << m_IDriveID << std::endl;
    }
    if (hasBlankDeviceID()) {
        m_DebugLog->Log(
            "SASHardDriveTarnDevice::setFWversionAndDeviceID: Not a supported SAS HDD. Using 00000\n");
        m_IDriveID = sashdd::kNoDriveId;
    }
    m_DebugLog->Log() << "SAS-Device ID= " << m_IDriveID << std::endl;
}

// Takes the drive ID from the fixed table when the product ID is in it, which spares the drive a
// request, and otherwise asks the drive through the STP pass-through. Either way a blank ID ends
// as kNoDriveId, which setDeviceID may later replace.
void SASHardDriveTarnDevice::setSATADriveID() {
    if (const char* fixed = sashdd::fixedSataDriveId(m_ProductID)) {
        m_IDriveID = fixed;
        m_DebugLog->Log() << "SASHardDriveDevice: oVERWROTE IDRIVE ID: " << fixed << std::endl;
    } else {
        SL_STP_PASSTHRU_T request;
        sashdd::buildDriveIdLogRequest(request, m_DeviceId);
        const U32 rc =
            m_TarnStoreLibTalker == nullptr
                ? static_cast<U32>(SL_ERR_LIBRARY_NOT_LOADED)
                : m_TarnStoreLibTalker->doProcessLibCommand(SL_CMD_TYPE_PASSTHRU, SL_STP_PASSTHRU, m_CtrlId,
                                                            m_DeviceId, &request, sizeof request, 255);
        if (rc != 0) {
            m_DebugLog->Log("SASHardDriveDevice: ERROR: call to doSCSIPassThrough Failed");
        } else {
            // A library result of 0 does not yet mean that the drive carried out the command: its
            // own error comes back inside the request record, so the reply is tested separately.
            const sashdd::DriveIdLogReply reply = sashdd::readDriveIdLogReply(request);
            if (reply.failed())
                m_DebugLog->Log() << "The command failed.  The ATA error register is " << std::hex
                                  << static_cast<unsigned>(reply.error) << std::dec << std::endl;
            else
                m_IDriveID += reply.id;
        }
        if (!m_IDriveID.empty())
            m_DebugLog->Log() << "The deviceId = " << m_IDriveID << std::endl;
    }
    if (hasBlankDeviceID()) {
        m_DebugLog->Log("SASHardDriveTarnDevice::setSATADriveID: Not a supported SATA HDD. Using 00000\n");
        m_IDriveID = sashdd::kNoDriveId;
    }
}

// Has to run before depCheck, which matches m_IDriveID against the image. An ID read from the
// drive is kept whatever is given here, so the command line cannot make an image fit a drive that
// has named itself.
void SASHardDriveTarnDevice::setDeviceID(const std::string& deviceID) {
    if (!deviceID.empty() && m_IDriveID == sashdd::kNoDriveId) {
        m_DebugLog->Log() << "SASHardDriveTarnDevice::setDeviceID: using the given device ID " << deviceID
                          << std::endl;
        m_IDriveID = deviceID;
    }
}

// ---- image -----------------------------------------------------------------------------

int SASHardDriveTarnDevice::getFWImageFiles(ImageFiles* imageFiles) {
    m_DebugLog->Log() << "SASHardDriveTarnDevice::getFWImageFiles: Loading " << kImageTemplate << std::endl;
    const int rc =
        imageFiles == nullptr ? TARNSTATUS_IMAGE_NOT_FOUND : imageFiles->loadImageFile(kImageTemplate);
    m_DebugLog->Log() << "SASHardDriveTarnDevice::getFWImageFiles: Loading file(s) rc =" << std::dec << rc
                      << std::endl;
    return rc;
}

// Drops the entries of an earlier image; without this a second populateFileVersion would add its
// list to the old one, and depCheck could match a drive the current image does not name.
void SASHardDriveTarnDevice::replaceImageDevices() {
    m_ImageDeviceTypeVector.clear();
}

void SASHardDriveTarnDevice::logImageHeader() {
    if (m_StripHeader)
        m_DebugLog->Log("SASHardDriveTarnDevice: Strip Header Set\n");
    if (m_OnlineDownloadEnable)
        m_DebugLog->Log("SASHardDriveTarnDevice: Online Download Enabled\n");
    m_DebugLog->Log() << "m_D_Method = " << std::hex << m_D_Method << std::dec << std::endl;
    m_DebugLog->Log() << "m_ImageVersion = " << m_ImageVersion << std::endl;
    m_DebugLog->Log() << "m_minPrevVersion = " << m_minPrevVersion << std::endl;
    m_DebugLog->Log() << "m_ProcessTime = " << static_cast<unsigned>(m_ProcessTime) << std::endl;
}

// An image too short for its header leaves the header members as they were, while one without a
// payload still fills and logs them, so the log shows what the rejected image contained. A good
// image does not set m_UpdateStatus here: the return value is then the status already held. The
// image count is kept for depCheck, which accepts exactly one.
int SASHardDriveTarnDevice::populateFileVersion(ImageFiles* imageFiles) {
    m_DebugLog->Log("SASHardDriveTarnDevice: Enter populateFileVersion\n");
    m_ImageFileCount = imageFiles == nullptr ? 0 : imageFiles->getCount();
    ImageFile* image = imageFiles == nullptr ? nullptr : imageFiles->getImage(kImageTemplate);
    if (const int rc = checkImageLoaded(image, "ImageFilesObject does not exist!\n"))
        return rc;

    sashdd::DriveImageHeader header;
    const sashdd::DriveImageResult result =
        sashdd::readDriveImage(image->getBuffer(), static_cast<size_t>(image->getSize()), header);
    if (result == sashdd::DriveImageResult::TooShort) {
        m_DebugLog->Log("PopulateFileVersion: InvalidImage2\n");
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
    } else {
        m_StripHeader = header.stripHeader;
        m_OnlineDownloadEnable = header.onlineDownload;
        m_D_Method = header.method;
        m_ImageVersion = header.version;
        m_minPrevVersion = header.minVersion;
        m_ProcessTime = header.processTime;
        logImageHeader();
        replaceImageDevices();
        if (result == sashdd::DriveImageResult::NoPayload) {
            m_DebugLog->Log("PopulateFileVersion: InvalidImage1\n");
            m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        }
        for (size_t i = 0; i < header.devices.size(); ++i) {
            const sashdd::DriveImageEntry& entry = header.devices[i];
            m_DebugLog->Log() << "deviceID [" << i << "] = " << entry.id << std::endl;
            m_DebugLog->Log() << "deviceName [" << i << "] = " << entry.name << std::endl;
            m_ImageDeviceTypeVector.push_back(std::make_unique<ImageDevice>(entry.id, entry.name));
        }
    }
    m_DebugLog->Log() << "SASHardDriveTarnDevice: Image version set: " << m_ImageVersion << std::endl;
    return static_cast<int>(m_UpdateStatus);
}

// Each refusal sets m_UpdateStatus before returning false; success leaves the status alone. The
// image is judged before the drive, so an unusable image is reported as invalid even when the
// drive is not on its list either.
bool SASHardDriveTarnDevice::depCheck() {
    if (m_ImageFileCount != 1) {
        m_DebugLog->Log() << "depCheck: " << std::dec << m_ImageFileCount << " images loaded, expected 1"
                          << std::endl;
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return false;
    }
    if (m_D_Method != sashdd::kDownloadMethodWriteBuffer) {
        m_DebugLog->Log("depCheck: ERROR: Image not for SAS HDD!\n");
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return false;
    }
    if (!m_OnlineDownloadEnable) {
        m_DebugLog->Log("depCheck: New FW Image does not support FW download\n");
        m_DebugLog->Log("depCheck: ERROR: New FW Image is invalid!\n");
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return false;
    }
    // The loop goes on after a match, so the log holds every comparison. An empty device list ends
    // in TARNSTATUS_NOTPRESENT.
    bool found = false;
    for (const std::unique_ptr<ImageDevice>& device : m_ImageDeviceTypeVector) {
        m_DebugLog->Log() << "Comparing device ID:" << m_IDriveID << " with " << device->getID() << std::endl;
        if (device->getID() == m_IDriveID) {
            m_DebugLog->Log("depCheck: Found matching device\n");
            found = true;
        }
    }
    if (!found) {
        m_DebugLog->Log("depCheck: NO Find matching device\n");
        m_UpdateStatus = TARNSTATUS_NOTPRESENT;
        return false;
    }
    // Versions are compared as lower-case text, character by character: ES62 against a minimum of
    // es64 fails at the fourth character, while ES64 passes. An empty minimum accepts any
    // installed version.
    if (toLowerCase(m_FirmwareVersion).compare(toLowerCase(m_minPrevVersion)) < 0) {
        m_DebugLog->Log() << "depCheck: Installed FW version:" << m_FirmwareVersion
                          << " does not support FW update" << std::endl;
        m_DebugLog->Log() << "depCheck: Min required version:" << m_minPrevVersion << std::endl;
        m_DebugLog->Log() << "depCheck: Min version check failed" << std::endl;
        m_UpdateStatus = TARNSTATUS_UPDATE_NOT_SUPPORTED;
        return false;
    }
    return true;
}

// ---- download --------------------------------------------------------------------------

int SASHardDriveTarnDevice::updateDevice(ImageFiles* imageFiles) {
    ImageFile* image = imageFiles == nullptr ? nullptr : imageFiles->getImage(kImageTemplate);
    if (const int rc = checkImageLoaded(image, "ImageFilesObject does not exist!\n"))
        return rc;
    unsigned char* data = image->getBuffer();
    const size_t size = static_cast<size_t>(image->getSize());
    if (m_StripHeader && size > sashdd::kDeviceCountOffset)
        m_DebugLog->Log() << "Striping Header - # of devices = " << std::dec
                          << static_cast<unsigned>(data[sashdd::kDeviceCountOffset]) << std::endl;
    // start is where the bytes to send begin. With a 10000-byte image and a start of 512,
    // writeBuffer gets 9488 bytes from data + 512; a start of 0 sends the image whole.
    size_t start = 0;
    if (!sashdd::downloadStart(data, size, m_StripHeader, start)) {
        m_DebugLog->Log("updateDevice: InvalidImage1\n");
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return TARNSTATUS_INVALID_IMAGE;
    }
    m_DebugLog->Log("Calling writeBuffer\n");
    Progress::step(m_DeviceName + ": sending " + std::to_string(size - start) + " bytes of microcode from " +
                   image->getName() + (start == 0 ? "" : " (without its header)"));
    const int rc = writeBuffer(data + start, static_cast<long>(size - start));
    m_DebugLog->Log("Finished writeBuffer\n");
    return rc;
}

// Sends the record; a good library result with a bad SCSI status counts as failedScsiResult.
U32 SASHardDriveTarnDevice::sendWriteBuffer(unsigned char* record, U32 recordSize, const char* tag,
                                            U32 failedScsiResult) {
    // Status and sense bytes are cleared on every send because retries reuse the record: values
    // left by the previous try could otherwise be taken for this one's. Command and microcode are
    // not touched, so a retry sends the same bytes.
    SL_SCSI_PASSTHRU_T* head = recordHead(record);
    head->scsiStatus = 0;
    std::memset(head->pRequestSenseData, 0, sizeof head->pRequestSenseData);
    U32 result =
        m_TarnStoreLibTalker == nullptr
            ? static_cast<U32>(SL_ERR_LIBRARY_NOT_LOADED)
            : m_TarnStoreLibTalker->doProcessLibCommand(SL_CMD_TYPE_PASSTHRU, SL_SCSI_PASSTHRU, m_CtrlId,
                                                        m_DeviceId, record, recordSize, 255);
    // The library may deliver the command and the drive still refuse it. Without this step the
    // result of 0 would let writeBuffer report success for microcode the drive did not accept.
    if (result == 0 && head->scsiStatus != 0) {
        m_DebugLog->Log() << "SASHardDriveTarnDevice::writeBuffer " << tag
                          << ": GOOD RC: but non-zero SCSIStatus=" << static_cast<unsigned>(head->scsiStatus)
                          << std::endl;
        std::fstream& log = m_DebugLog->Log();
        log << "SASHardDriveTarnDevice::writeBuffer " << tag << ": SenseData=";
        for (U8 b : head->pRequestSenseData)
            log << std::dec << static_cast<unsigned>(b) << ":";
        log << std::endl;
        result = failedScsiResult;
    }
    return result;
}

int SASHardDriveTarnDevice::writeBuffer(unsigned char* buffer, long bufferSize) {
    // A size of 0 would skip the loop below and end as success with nothing sent, and a negative
    // one would turn into a huge value in the cast to unsigned long.
    if (buffer == nullptr || bufferSize <= 0) {
        m_DebugLog->Log("SASHardDriveTarnDevice::writeBuffer: nothing to send\n");
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return TARNSTATUS_INVALID_IMAGE;
    }
    // Offset and length of WRITE BUFFER are 24-bit fields: a larger microcode cannot be
    // described to the drive, and a cut length would send it something else.
    if (static_cast<unsigned long>(bufferSize) > scsi::WRITE_BUFFER_MAX_FIELD) {
        m_DebugLog->Log() << "SASHardDriveTarnDevice::writeBuffer: " << std::dec << bufferSize
                          << " bytes exceed the 24-bit WRITE BUFFER length 0xffffff" << std::endl;
        m_UpdateStatus = TARNSTATUS_INVALID_IMAGE;
        return TARNSTATUS_INVALID_IMAGE;
    }
    long position = 0;
    // For 1500000 bytes the chunk is the smaller of 1500000 and kMaxChunk, so all of it goes at
    // once and the loop ends after one pass. The 24-bit limit above is below kMaxChunk, so this
    // holds for each accepted size; a kMaxChunk under that limit would split the microcode over
    // several commands with rising offsets.
    while (position < bufferSize) {
        const long chunk = bufferSize - position < kMaxChunk ? bufferSize - position : kMaxChunk;
        m_DebugLog->Log() << "Sending " << std::dec << chunk << " bytes --- " << bufferSize - position - chunk
                          << " to go" << std::endl;
        m_DebugLog->Log() << "bufPointer=" << position << std::endl;
        m_DebugLog->Log() << "bufferBytesToSend=" << chunk << std::endl;
        const int rc = writeChunk(buffer, position, chunk);
        if (rc != TARNSTATUS_SUCCESS)
            return rc;
        position += chunk;
        m_DebugLog->Log() << "Set m_enum=" << m_strEnumId << std::endl;
        m_DebugLog->Log("WriteBuffer successfull TARNSTATUS_SUCCESS\n");
    }
    m_UpdateStatus = TARNSTATUS_SUCCESS;
    return TARNSTATUS_SUCCESS;
}

// The record lives until the last retry is done, and unique_ptr frees it on each return. A
// 1500000-byte chunk needs a record of 1500064 bytes with the 64-byte head. A failed allocation
// comes back as a null pointer and becomes a status instead of an exception.
int SASHardDriveTarnDevice::writeChunk(const unsigned char* buffer, long position, long chunk) {
    const U32 recordSize = static_cast<U32>(chunk) + SL_SCSI_PASSTHRU_HEAD;
    std::unique_ptr<unsigned char[]> record(new (std::nothrow) unsigned char[recordSize]());
    if (!record) {
        m_UpdateStatus = TARNSTATUS_OUT_OF_MEMORY;
        return TARNSTATUS_OUT_OF_MEMORY;
    }
    buildWriteBufferRecord(record.get(), m_DeviceId, static_cast<U32>(position), buffer + position,
                           static_cast<U32>(chunk));
    const U32 result = sendWithRetries(record.get(), recordSize);
    if (result != 0) {
        m_DebugLog->Log("Got an error from writebuffer\n");
        m_UpdateStatus = result == SL_ERR_RETRY_A || result == kResultBufferWriteFailed
                             ? TARNSTATUS_BUFFER_WRITE_FAILED
                             : TARNSTATUS_INVALID_IMAGE;
        return static_cast<int>(m_UpdateStatus);
    }
    return TARNSTATUS_SUCCESS;
}

U32 SASHardDriveTarnDevice::sendWithRetries(unsigned char* record, U32 recordSize) {
    // Up to four sends in all: this one and kMaxRetries more, each after a pause. A result other
    // than the two retry codes ends the loop at once, and if the drive stays busy the last retry
    // code goes back to writeChunk as a failure.
    U32 result = sendWriteBuffer(record, recordSize, "1", kScsiFailedFirstTry);
    m_DebugLog->Log() << "WriteBuffer: Return code from ProcessLibCommand = " << std::hex << result
                      << std::dec << std::endl;
    // The library asks to try again with these two; a drive may be busy for a moment.
    for (int retry = 1; (result == SL_ERR_RETRY_B || result == SL_ERR_RETRY_A) && retry <= kMaxRetries;
         ++retry) {
        Progress::step(m_DeviceName + ": the drive is busy; sending again in a second (retry " +
                       std::to_string(retry) + " of " + std::to_string(kMaxRetries) + ")");
        Progress::wait(1, m_DeviceName + ": waiting to send again");
        result = sendWriteBuffer(record, recordSize, "2", kScsiFailedOnRetry);
        m_DebugLog->Log() << "WriteBuffer: retry=" << retry << ": Return code  = " << std::hex << result
                          << std::dec << std::endl;
    }
    return result;
}
