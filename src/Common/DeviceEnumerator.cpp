/*
 * Walks both storage library variants, their controllers and the devices behind each, and builds
 * the list of devices the run may work on. populateDeviceVector drives it: listControllers asks a
 * variant for IDs, enumerateControllers makes each controller, and enumerateAttachedDevices sends
 * list entries to addDisk or addEnclosure. Each device made passes through keepOrDelete, which
 * drops unsupported ones and enclosures already listed under the same TPI or serial number. A
 * failed library start skips that variant, while an unreadable device list ends the whole
 * enumeration.
 */
#include "Common/DeviceEnumerator.h"

#include "Common/DebugLog.h"
#include "Common/DeviceRecords.h"
#include "Common/FamilyTable.h"
#include "Common/MptControlDriver.h"
#include "Common/TarnControllerDevice.h"
#include "Common/TarnDevice.h"
#include "Common/TarnEnclosureDevice.h"
#include "Common/TarnStoreLibTalker.h"

#include <cstring>
#include <set>
#include <unistd.h>

namespace {

// SCSI peripheral device types of the physical device list.
enum : U8 {
    // Only disks and enclosures lead to a device object; the other types are told apart just for
    // the log.
    SCSI_TYPE_DISK = 0x00,
    SCSI_TYPE_TAPE = 0x01,
    SCSI_TYPE_PROCESSOR = 0x03,
    SCSI_TYPE_CDROM = 0x05,
    SCSI_TYPE_ENCLOSURE = 0x0D,
    SCSI_TYPE_UNKNOWN = 0x1F,
};
// Values of PdInfo::interfaceType as getDiskType returns them. They are also handed to the disk's
// factory as DeviceSite::kind.
constexpr int kDiskSAS = 2;
constexpr int kDiskSATA = 3;

// Maps a piece of model text to an enclosure type. Several texts may share one type: QX2120 is
// handled as QX2020, and CK22x as QX2000.
struct EnclosureModel {
    const char* text;
    int type;
};
const EnclosureModel kEnclosureModels[] = {
    {"QX2000", ENCLOSURE_TYPE_QX2000},           {"CK22x", ENCLOSURE_TYPE_QX2000},
    {"QX2020", ENCLOSURE_TYPE_QX2020},           {"QX2100", ENCLOSURE_TYPE_QX2100},
    {"QX2120", ENCLOSURE_TYPE_QX2020},           {"SAS/SATA BP", ENCLOSURE_TYPE_SAS_BACKPLANE},
    {"BACKPLANE", ENCLOSURE_TYPE_SAS_BACKPLANE},
};

// The storage library variants, in the order they are enumerated, and the family of the
// controllers each lists.
struct LibraryVariant {
    // Stands in the controller argument of SL_INIT_LIB, which is sent before a real controller ID
    // is known.
    U32 ctrlId;
    // When set, SL_IR_CTRL_BIT is added to each listed ID and the hot-plug question is not asked.
    bool ir;
    TarnFamily family;
    const char* log;
};
const LibraryVariant kVariants[] = {
    {0, false, VIREO_FAMILY, "DeviceEnum::populateDeviceVector: Using StoreLib\n"},
    {SL_IR_CTRL_BIT, true, SAS_FAMILY, "DeviceEnumerator::populateDeviceVector: Using StoreLibIR\n"},
};

} // namespace

// A case-sensitive substring search in table order, so the text may stand anywhere in the model
// and the earlier entry wins if two match. A model of "QX2120 0102" passes the QX2000, CK22x,
// QX2020 and QX2100 entries and returns ENCLOSURE_TYPE_QX2020.
int enclosureTypeFromModel(const std::string& model)
{
    for (const EnclosureModel& m : kEnclosureModels)
        if (model.find(m.text) != std::string::npos)
            return m.type;
    // NONE means the model was read but is not in the table; getEnclosureType uses UNKNOWN for a
    // model that could not be read.
    return ENCLOSURE_TYPE_NONE;
}

// The status stays 1 until an enumeration ends: 0 when it ran through, TARNSTATUS_LIBRARY_PROBLEM
// when a device list could not be read. The talker is borrowed, not owned.
DeviceEnumerator::DeviceEnumerator(TarnStoreLibTalker* talker)
    : m_EnumStatus(1), m_DebugLog(DebugLog::getInstance()), m_TarnStoreLibTalker(talker)
{}

DeviceEnumerator::~DeviceEnumerator()
{
    m_DebugLog->Log("Started ~DeviceEnumerator\n");
    // The raw pointers go first, so the list never holds a pointer to a destroyed device. Callers
    // must not use the vector from populateDeviceVector after this object is gone.
    m_TarnDeviceVector.clear();
    for (std::unique_ptr<TarnDevice>& device : m_devices)
        device.reset(); // in discovery order
    m_DebugLog->Log("Finished ~DeviceEnumerator\n");
}

// Takes ownership in either case: a device that is not moved into m_devices is destroyed when the
// parameter goes out of scope.
void DeviceEnumerator::keepOrDelete(std::unique_ptr<TarnDevice> device)
{
    // The duplicate check has to come before the device is noted, or an enclosure would find its
    // own TPI or serial number in the sets and be dropped.
    if (device->getUpdateStatus() != TARNSTATUS_DEVICE_NOT_SUPPORTED && isValidDevice(device.get())) {
        m_TarnDeviceVector.push_back(device.get());
        noteListed(device.get());
        m_devices.push_back(std::move(device));
    }
}

// Meant to run once per object: it appends to the lists without clearing them, so a second run
// would list controllers and disks again.
std::vector<TarnDevice*>* DeviceEnumerator::populateDeviceVector()
{
    m_DebugLog->Log("DeviceEnum::populateDeviceVector2: Begin\n");
    loadMptControlDriver();
    // Leaves a second between loading the driver and the first library call.
    sleep(1);

    int backplaneCounter = 0; // counts across all controllers
    for (const LibraryVariant& variant : kVariants) {
        m_DebugLog->Log(variant.log);
        const std::vector<U32> listed = listControllers(variant.ctrlId);
        // No controllers, or a library that did not start, is no error here: the next variant is
        // still tried. If neither lists a controller, the result is an empty vector with status 0,
        // not null.
        if (listed.empty())
            continue;
        m_DebugLog->Log("DeviceEnum::populateDeviceVector: Got some controllers\n");
        // Null goes back at once and later variants are not tried. The status was set by
        // readAttachedList; devices kept so far stay owned until the destructor.
        if (!enumerateControllers(listed, variant.ir, variant.family, backplaneCounter))
            return nullptr;
    }
    m_EnumStatus = 0;
    return &m_TarnDeviceVector;
}

// The controllers one library variant lists; empty (with the reason logged) when the
// library cannot be initialised or lists none.
std::vector<U32> DeviceEnumerator::listControllers(U32 variantCtrlId)
{
    SL_CTRL_LIST_T list;
    std::memset(&list, 0, sizeof list);
    // A null talker is treated like a library that is not loaded. The resulting empty list keeps
    // populateDeviceVector from reaching the calls further down that use the talker unchecked.
    U32 rc = m_TarnStoreLibTalker == nullptr
                 ? static_cast<U32>(SL_ERR_LIBRARY_NOT_LOADED)
                 : m_TarnStoreLibTalker->doProcessLibCommand(SL_CMD_TYPE_SYSTEM, SL_INIT_LIB, variantCtrlId, 0,
                                                             &list, sizeof list, 255);
    if (rc == SL_ERR_LIBRARY_NOT_LOADED) {
        m_DebugLog->Log("DeviceEnum::populateDeviceVector: Storelib init failed\n");
        return {};
    }
    if (rc != 0) {
        m_DebugLog->Log("DeviceEnum::populateDeviceVector: Storelib init other error\n");
        return {};
    }
    std::vector<U32> listed = readControllerList(reinterpret_cast<const unsigned char*>(&list), sizeof list);
    if (listed.empty())
        m_DebugLog->Log("DeviceEnum:populateDeviceVector: No Controllers found\n");
    return listed;
}

// Each listed controller once, then the devices behind it. False when a controller's device
// list cannot be read.
bool DeviceEnumerator::enumerateControllers(const std::vector<U32>& listed, bool ir, TarnFamily family,
                                            int& backplaneCounter)
{
    const int count = static_cast<int>(listed.size());
    std::set<U32> seen; // a list that names a controller twice must not flash it twice
    for (int i = 0; i < count; ++i) {
        m_DebugLog->Log("DeviceEnum::populateDeviceVector: Begin new controller ---------\n");
        // The bit is added before the duplicate check, so the check compares the IDs that are
        // really used in library calls.
        const U32 ctrlId = ir ? (listed[i] | SL_IR_CTRL_BIT) : listed[i];
        if (!seen.insert(ctrlId).second) {
            m_DebugLog->Log() << "DeviceEnum::populateDeviceVector: ctrlid:" << std::dec << ctrlId
                              << " index:" << i << " repeats an earlier entry of the list, taken once"
                              << std::endl;
            continue;
        }
        m_DebugLog->Log() << "DeviceEnum:populateDeviceVector: ctrlid:" << std::dec << ctrlId << " index:" << i
                          << std::endl;
        DeviceSite site;
        site.ctrlId = ctrlId;
        // The index is the position in the library's list, so a skipped repeat leaves a gap: the
        // list 0, 0, 1 gives controller 0 index 0 and controller 1 index 2.
        site.index = i;
        site.talker = m_TarnStoreLibTalker;
        std::unique_ptr<TarnDevice> controller = familyRow(family)->makeDevice(site);
        // Must be read before keepOrDelete, which takes the controller and may destroy it. The
        // cast is unchecked and relies on the factory of the non-IR family making a
        // TarnControllerDevice.
        const bool hotPlug =
            !ir && static_cast<TarnControllerDevice*>(controller.get())->isEnclosureHotPlugable();
        keepOrDelete(std::move(controller));
        // Runs even when the controller itself was dropped as unsupported, since the devices
        // behind it are judged on their own.
        if (!enumerateAttachedDevices(ctrlId, hotPlug, backplaneCounter))
            return false;
    }
    return true;
}

// What kind holds depends on the family: the interface type for a disk, an ENCLOSURE_TYPE_ value
// for a backplane or enclosure.
std::unique_ptr<TarnDevice> DeviceEnumerator::makeAttached(TarnFamily family, U32 ctrlId, U16 deviceId,
                                                           int index, int kind, bool hotPlug)
{
    DeviceSite site;
    site.ctrlId = ctrlId;
    site.deviceId = deviceId;
    site.index = index;
    site.kind = kind;
    site.hotPlug = hotPlug;
    site.talker = m_TarnStoreLibTalker;
    return familyRow(family)->makeDevice(site);
}

// The devices behind one controller. False when the list cannot be read: the enumeration
// then ends with status 4.
bool DeviceEnumerator::enumerateAttachedDevices(U32 ctrlId, bool hotPlug, int& backplaneCounter)
{
    PdList list;
    if (!readAttachedList(ctrlId, list))
        return false;
    AttachedCounters counters{backplaneCounter, 0}; // enclosures restart for each controller
    // The set lives for one controller only, because device IDs are told apart per controller: ID
    // 8 behind controllers 0 and 1 is two devices.
    std::set<U16> seen; // each device once, however often the list names it
    for (const PdListEntry& entry : list.entries) {
        const U16 deviceId = entry.deviceId;
        if (!seen.insert(deviceId).second) {
            m_DebugLog->Log() << "DeviceEnum::populateDevVec: ctrlID=" << std::dec << ctrlId << " deviceID="
                              << deviceId << " repeats an earlier entry of the list, taken once" << std::endl;
            continue;
        }
        m_DebugLog->Log() << "DeviceEnum::populateDevVec:Begin new device ---------" << std::endl;
        m_DebugLog->Log() << "DeiceEnum:populateDevVec:Found device ctrlID=" << std::dec << ctrlId
                          << " deviceID=" << deviceId << std::endl;
        addAttachedDevice(ctrlId, deviceId, entry.scsiDevType, hotPlug, counters);
    }
    return true;
}

// Unlike readDeviceInfo, a failure here sets m_EnumStatus and, through the false result, stops the
// whole enumeration.
bool DeviceEnumerator::readAttachedList(U32 ctrlId, PdList& list)
{
    m_DebugLog->Log("DeviceEnum::populateDeviceVector: Querying physical devices attached to Controller\n");
    auto pdList = std::make_unique<MR_PD_LIST>();
    std::memset(pdList.get(), 0, sizeof *pdList);
    U32 rc = m_TarnStoreLibTalker->doProcessLibCommand(SL_CMD_TYPE_CTRL, SL_GET_PD_LIST, ctrlId, 0, pdList.get(),
                                                       sizeof *pdList, 255);
    if (rc != 0) {
        if (rc == SL_ERR_INVALID_CTRL)
            m_DebugLog->Log("DeviceEnum:populateDeviceVector: Invalid controller\n");
        else
            m_DebugLog->Log("DeviceEnum:populateDeviceVector: Default 10\n");
        m_EnumStatus = TARNSTATUS_LIBRARY_PROBLEM;
        return false;
    }
    list = readPdList(reinterpret_cast<const unsigned char*>(pdList.get()), sizeof *pdList);
    // This is the count as the library wrote it, which may exceed the entries walked: a count of
    // 300 is logged as 300 while at most 256 entries are read.
    m_DebugLog->Log() << "DeviceEnum:populateDeviceVector:There are " << std::dec << list.count
                      << " Devices attached" << std::endl;
    return true;
}

// Types without a case of their own are logged and skipped, so an unfamiliar device does not stop
// the walk.
void DeviceEnumerator::addAttachedDevice(U32 ctrlId, U16 deviceId, U8 scsiDevType, bool hotPlug,
                                         AttachedCounters& counters)
{
    switch (scsiDevType) {
    case SCSI_TYPE_DISK: addDisk(ctrlId, deviceId); break;
    case SCSI_TYPE_ENCLOSURE: addEnclosure(ctrlId, deviceId, hotPlug, counters); break;
    case SCSI_TYPE_TAPE: m_DebugLog->Log("DeviceEnum:populateDeviceVector: Got a Tape\n"); break;
    case SCSI_TYPE_PROCESSOR: m_DebugLog->Log("DeviceEnum:populateDeviceVector: Got a Processor\n"); break;
    case SCSI_TYPE_CDROM: m_DebugLog->Log("DeviceEnum:populateDeviceVector: Got a CDROM\n"); break;
    case SCSI_TYPE_UNKNOWN: m_DebugLog->Log("DeviceEnum:populateDeviceVector: Got a Unknown\n"); break;
    default: m_DebugLog->Log("DeviceEnum:populateDeviceVector: Got a default (unknown)\n"); break;
    }
}

void DeviceEnumerator::addDisk(U32 ctrlId, U16 deviceId)
{
    m_DebugLog->Log("DeviceEnumerator:populateDeviceVector: Got an Disk\n");
    // A failed information read gives -1, which matches neither type, so such a disk is skipped
    // with the same log line as an unsupported one.
    const int type = getDiskType(ctrlId, deviceId);
    if (type != kDiskSAS && type != kDiskSATA) {
        m_DebugLog->Log("DeviceEnum:populateDeviceVector: Disk is not SAS or SATA so non-supported\n");
        return;
    }
    m_DebugLog->Log() << "DeviceEnumerator::" << (type == kDiskSAS ? "got a SAS disk" : "got a SAS->SATA disk")
                      << std::endl;
    // Disks are not numbered, so the index is 0, and hot-plug is passed on for enclosures only.
    keepOrDelete(makeAttached(SASHDD_FAMILY, ctrlId, deviceId, 0, type, false));
}

// Picks the family from the enclosure type. Types without a branch, such as QX2100 or NONE, create
// no device and use up no number.
void DeviceEnumerator::addEnclosure(U32 ctrlId, U16 deviceId, bool hotPlug, AttachedCounters& counters)
{
    m_DebugLog->Log("DeviceEnum:populateDeviceVector: Got an Enclosure\n");
    const int type = getEnclosureType(ctrlId, deviceId);
    m_DebugLog->Log("DeviceEnumerator:populateDeviceVector: Got Enclosure Type\n");
    if (type == ENCLOSURE_TYPE_SAS_BACKPLANE) {
        m_DebugLog->Log("DeviceEnumerator::populateDeviceVector: Creating SASBP device\n");
        keepOrDelete(makeAttached(BP_FAMILY, ctrlId, deviceId, counters.backplanes, type, hotPlug));
        // Counts up even if keepOrDelete dropped the device, so numbers follow discovery and not
        // the final list: if the second of three backplanes is a duplicate, the kept ones are
        // numbered 0 and 2.
        ++counters.backplanes;
    } else if (type == ENCLOSURE_TYPE_QX2000 || type == ENCLOSURE_TYPE_QX2020) {
        m_DebugLog->Log("DeviceEnum::populateDeviceVector: Creating Quokka device\n");
        keepOrDelete(makeAttached(QUOKKA_FAMILY, ctrlId, deviceId, counters.enclosures, type, hotPlug));
        ++counters.enclosures;
    } else if (type == ENCLOSURE_TYPE_UNKNOWN) {
        m_DebugLog->Log("DeviceEnum:populateDeviceVector: unknown enclosure\n");
    }
}

// An enclosure reached through a second path is known by its TPI or its serial number: the
// kept enclosures' TPIs and serial numbers are held in sets, so that each new device is
// looked up once instead of compared with the whole list. Only with the debug log on are the
// listed enclosures walked, for the comparison lines the log has always shown.
bool DeviceEnumerator::isValidDevice(TarnDevice* currDevice)
{
    m_DebugLog->Log("Begin DeviceEnumerator:isValidDevice\n");
    // Controllers and disks give null here and are accepted without a comparison.
    TarnEnclosureDevice* enclosure = dynamic_cast<TarnEnclosureDevice*>(currDevice);
    if (enclosure == nullptr)
        return true;

    // A TPI of 0 identifies nothing, so it is not compared. A TPI that matches no listed one does
    // not settle the matter either: the serial number below can still show the enclosure to be a
    // duplicate.
    if (enclosure->getTPI() != 0) {
        m_DebugLog->Log("DeviceEnumerator::isValidDevice:Checking Enclosure TPI\n");
        if (m_DebugLog->enabled())
            logTpiComparisons(*enclosure);
        if (m_listedTpis.count(enclosure->getTPI()) != 0) {
            m_DebugLog->Log("DeviceEnumerator::isValidDevice: Device is duplicate\n");
            return false;
        }
    } else {
        m_DebugLog->Log("DeviceEnumerator::isValidDevice:enclosureDevice->getTPI() == 0\n");
    }

    // Empty and blank serial numbers are passed over, since two different enclosures without a
    // usable number would otherwise count as the same one.
    if (enclosure->getSerialNumberSize() == 0) {
        m_DebugLog->Log("DeviceEnumerator::isValidDevice:enclosureDevice->m_SerialNumbersize == 0\n");
    } else if (enclosure->hasBlankSerialNumber()) {
        m_DebugLog->Log("DeviceEnumerator::isValidDevice:enclosureDevice->hasBlankSerialNumber()\n");
    } else {
        m_DebugLog->Log("DeviceEnumerator::isValidDevice:Need to check Serial Number\n");
        if (m_DebugLog->enabled())
            logSerialComparisons(*enclosure);
        if (m_listedSerials.count(enclosure->getSerialNumber()) != 0) {
            m_DebugLog->Log("DeviceEnumerator::isValidDevice: Device is duplicate\n");
            return false;
        }
    }
    return true;
}

// Stores exactly what isValidDevice looks up, under the same conditions. If one side changes what
// counts as a usable TPI or serial number, the other must follow.
void DeviceEnumerator::noteListed(TarnDevice* device)
{
    const TarnEnclosureDevice* enclosure = dynamic_cast<const TarnEnclosureDevice*>(device);
    if (enclosure == nullptr)
        return;
    if (enclosure->getTPI() != 0)
        m_listedTpis.insert(enclosure->getTPI());
    if (hasComparableSerial(*enclosure))
        m_listedSerials.insert(enclosure->getSerialNumber());
}

bool DeviceEnumerator::hasComparableSerial(const TarnEnclosureDevice& enclosure)
{
    return enclosure.getSerialNumberSize() != 0 && !enclosure.hasBlankSerialNumber();
}

// The lines of each listed enclosure compared, up to the first with the same TPI.
void DeviceEnumerator::logTpiComparisons(const TarnEnclosureDevice& enclosure)
{
    for (TarnDevice* listed : m_TarnDeviceVector) {
        const TarnEnclosureDevice* other = dynamic_cast<const TarnEnclosureDevice*>(listed);
        if (other == nullptr || other->getTPI() == 0)
            continue;
        m_DebugLog->Log() << "DeviceEnumerator::isValidDevice: vectorEnclosureDevice->getTPI =[" << std::hex
                          << other->getTPI() << "]" << std::endl;
        // The base set on the line above stays on the shared stream, so this TPI is in hex too;
        // std::dec then restores decimal for later log lines.
        m_DebugLog->Log() << "DeviceEnumerator::isValidDevice: enclosureDevice->getTPI() =["
                          << enclosure.getTPI() << "]" << std::dec << std::endl;
        if (other->getTPI() == enclosure.getTPI())
            return;
    }
}

// The lines of each listed enclosure compared, up to the first with the same serial number.
void DeviceEnumerator::logSerialComparisons(const TarnEnclosureDevice& enclosure)
{
    for (TarnDevice* listed : m_TarnDeviceVector) {
        const TarnEnclosureDevice* other = dynamic_cast<const TarnEnclosureDevice*>(listed);
        // Skips the enclosures whose serial numbers were not put into m_listedSerials, so the log
        // shows the same candidates the lookup covers.
        if (other == nullptr || !hasComparableSerial(*other))
            continue;
        m_DebugLog->Log() << "DeviceEnumerator::isValidDevice: vectorEnclosureDevice serial =["
                          << other->getSerialNumber() << "]" << std::endl;
        m_DebugLog->Log() << "DeviceEnumerator::isValidDevice: enclosureDevice serial =["
                          << enclosure.getSerialNumber() << "]" << std::endl;
        if (other->getSerialNumber() == enclosure.getSerialNumber())
            return;
    }
}

// Fetches the raw record for both getEnclosureType and getDiskType, so the getEnclosureType error
// lines in the log can also come from a disk. A failure leaves m_EnumStatus alone and costs only
// this device.
bool DeviceEnumerator::readDeviceInfo(U32 ctrlId, U16 deviceId, MR_PD_INFO& info)
{
    std::memset(&info, 0, sizeof info);
    U32 rc = m_TarnStoreLibTalker->doProcessLibCommand(SL_CMD_TYPE_PD, SL_GET_PD_INFO, ctrlId, deviceId,
                                                       &info, sizeof info, 255);
    if (rc == 0)
        return true;
    if (rc == SL_ERR_INVALID_CTRL)
        m_DebugLog->Log("DeviceEnumerator::getEnclosureType: SL_GET_PD_INFO returns: Invalid Controller\n");
    else
        m_DebugLog->Log("DeviceEnumerator::getEnclosureType: Other error\n");
    return false;
}

int DeviceEnumerator::getEnclosureType(U32 ctrlId, U16 deviceId)
{
    MR_PD_INFO info;
    PdInfo pd;
    // The record is parsed only after a successful fetch; either failure ends as UNKNOWN, which
    // addEnclosure logs without creating a device.
    if (!readDeviceInfo(ctrlId, deviceId, info) ||
        !readPdInfo(reinterpret_cast<const unsigned char*>(&info), sizeof info, pd))
        return ENCLOSURE_TYPE_UNKNOWN;
    const std::string& model = pd.model;
    m_DebugLog->Log() << "DeviceEnumerator::getEnclosureType: Model number" << model << std::endl;
    const int type = enclosureTypeFromModel(model);
    if (type == ENCLOSURE_TYPE_QX2000)
        m_DebugLog->Log("DeviceEnumerator:getEnclosureType: returning QX2000\n");
    else if (type == ENCLOSURE_TYPE_QX2020)
        m_DebugLog->Log("DeviceEnumerator:getEnclosureType: returning QX2020\n");
    else if (type == ENCLOSURE_TYPE_SAS_BACKPLANE)
        m_DebugLog->Log("DeviceEnumerator:getEnclosureType: returning SAS_BACKPLANE\n");
    return type;
}

// Returns the interface nibble, 0 to 15, so -1 for a failed read cannot be mistaken for an
// interface type.
int DeviceEnumerator::getDiskType(U32 ctrlId, U16 deviceId)
{
    MR_PD_INFO info;
    PdInfo pd;
    if (!readDeviceInfo(ctrlId, deviceId, info) ||
        !readPdInfo(reinterpret_cast<const unsigned char*>(&info), sizeof info, pd))
        return -1;
    return pd.interfaceType;
}
