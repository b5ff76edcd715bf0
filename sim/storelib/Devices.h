// Simulated SCSI/ATA devices behind the simulated controllers: drives, backplanes and
// storage enclosures, as the world describes them.
#ifndef TARN_SIM_STORELIB_DEVICES_H
#define TARN_SIM_STORELIB_DEVICES_H

#include "sim/common/World.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace slsim {

using tarnsim::json;

enum class Kind { Drive, Backplane, Enclosure, Other };

// Fixed-format sense data in short.
struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
    bool any() const { return key || asc || ascq; }
};

// What a device keeps while a program runs (pending conditions, a download in progress).
struct Transient {
    Sense unitAttention;     // reported once, by the next command other than INQUIRY
    Sense deferred;          // an injected fault's sense, for the next REQUEST SENSE
    int64_t notReadyUntilMs = 0;
    // backplane transfer mode
    bool transfer = false;
    uint8_t module = 0;       // module code used to enter
    int64_t firstBlock = -1;
    size_t chunks = 0;
    bool shortChunkSeen = false;
    std::vector<uint8_t> buffer;
    // busy after entering or leaving transfer mode: SEND DIAGNOSTIC and TEST UNIT READY
    // are answered NOT READY (operation in progress) until then
    int64_t busyUntilMs = 0;
    // a backplane module activating new firmware after leaving transfer mode: page 4
    // shows the old version until oldUntilMs, then (the backplane itself, while it
    // restarts) no firmware until blankUntilMs
    std::string activating; // "backplane" or "alcove"
    tarnsim::json oldVersion;
    int64_t oldUntilMs = 0;
    int64_t blankUntilMs = 0;
    // enclosure streams by type byte, and versions run after the next reset
    std::map<int, std::vector<uint8_t>> streams;
    std::map<int, std::string> pendingEmm;
    // an enclosure programming the flash of a module whose file it just took: not ready
    // (operation in progress) until then
    int64_t programUntilMs = 0;
};

struct Device {
    std::string key; // state key: "lib:ctrl:device" unless the world names one
    const json* cfg = nullptr;
    Kind kind = Kind::Other;
    uint16_t id = 0;
    uint8_t scsiType = 0;
    uint8_t interface = 2; // 2 SAS, 3 SATA
    Transient t;
};

// Result of one SCSI command.
struct ScsiResult {
    uint8_t status = 0; // 0 good, 2 check condition
    Sense sense;
    size_t dataIn = 0; // bytes written to the data area
    json note = json::object(); // decoded fields for the journal
    uint32_t libStatus = 0;     // non-zero: the library refuses the request
};

ScsiResult scsiCommand(Device& dev, const uint8_t* cdb, uint8_t cdbLen, uint8_t dir, uint8_t* data, uint32_t xfer);

// READ LOG EXT and other ATA commands through SATA pass-through. Fills the response FIS
// (20 bytes) and up to `room` data bytes; returns the data length.
uint32_t ataCommand(Device& dev, const uint8_t* fis, uint8_t* responseFis, uint8_t* data, uint32_t room, json& note);

// Persistent state of devices, shared with the next runs.
json deviceState(const Device& dev);
void setDeviceState(const Device& dev, const std::string& field, const json& value);

// Firmware payload descriptor of simulated devices (see sim/README.md): "TSFW", version
// (4 ASCII), total length (BE32), CRC-32 BZIP2 of the bytes after the descriptor (BE32).
bool checkPayload(const uint8_t* p, size_t size, std::string* version, std::string* why);

void putSense(uint8_t* out18, const Sense& s);

} // namespace slsim

#endif
