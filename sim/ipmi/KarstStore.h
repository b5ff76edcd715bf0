// The embedded flash store behind the simulated management controller: what the world's
// management.json describes (type, access state, static partitions, udev naming, cold reset,
// faults) and what the store keeps between runs (sessions, dynamic partitions, attachments,
// sub-command statuses, the secure copy in progress), saved in management-state.json.
#ifndef TARN_SIM_IPMI_KARSTSTORE_H
#define TARN_SIM_IPMI_KARSTSTORE_H

#include "MgmtWorld.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mgmtsim {

// Status bytes of the store's replies.
enum : uint8_t {
    KS_SUCCESS = 0,
    KS_FAILURE = 1,
    KS_PENDING = 2,
    KS_INVALID = 3,
    KS_OVERFLOW = 4,
    KS_DISABLED = 5,
    KS_BMAP_INVALID = 6,
    KS_SESSION_IN_PROGRESS = 7,
    KS_PARTITIONS_ATTACHED = 8,
    KS_INPROCESS = 0xFF,
};

constexpr unsigned kUnitBytes = 32768; // dynamic partitions are sized in these units
constexpr int kSlots = 8;

struct StaticPartition {
    int slot = 0;
    std::string label;
    unsigned sizeMib = 0;
};

struct Topology {
    uint8_t typeByte = 0;    // GETKARSTTYPE: 0 full store, 1 lite, 2 "liter", other none
    uint8_t accessState = 0; // GETKARSTACCESSSTATE: 0 enabled
    uint16_t firstHandle = 0x1a01;
    unsigned dynamicCapacityUnits = 65535;
    bool enforceSessionTimeout = true;
    bool timeoutFromBegin = false;   // the time-out runs from BEGINKARSTSESS, not from the last request
    bool endRefusedWhileAttached = false; // ENDKARSTSESS refused (PARTITIONS_ATTACHED) while one is attached
    std::vector<StaticPartition> statics;
    std::string naming = "label"; // label, lower, never
    int delayChecks = 0;          // looks of the program before a name appears
    int64_t delayMs = 0;          // virtual time after the attach before a name appears
    int64_t resetMs = 0;          // a cold reset leaves the controller unreachable this long
    int resetRequests = 0;        // ... or for this many requests
    int resetDriverStatus = 1;    // driver status of a request to an unreachable controller
    bool resetNoExchange = false; // ... or no exchange at all
    json faults = json::array();
    std::map<std::string, int64_t> workMs; // virtual time the long commands take, by name
};

struct Session {
    uint16_t handle = 0;
    uint16_t timeout = 0;
    int64_t begunMs = 0; // virtual milliseconds (tarnsim::virtualMonotonicMs)
    int64_t lastUsedMs = 0;
};

struct DynamicPartition {
    int slot = 0;
    std::string label;
    unsigned units = 0;
    uint8_t media = 0;
    int64_t readyMs = 0; // the controller is still making it before this virtual millisecond
};

struct SubStatus {
    uint8_t final = 0;
    int pollsLeft = 0;
    int64_t readyMs = 0; // still running before this virtual millisecond
};

struct State {
    uint16_t nextHandle = 0;
    std::vector<Session> sessions; // at most one
    uint8_t attachedStatic = 0;
    uint8_t attachedDynamic = 0;
    std::vector<DynamicPartition> dynamic;
    std::map<std::string, SubStatus> status; // by sub-command code, decimal
    bool copyHeader = false;
    uint8_t copySlotBits = 0;
    std::vector<std::string> hashParts;
    int64_t resetUntilMs = 0; // unreachable before this virtual millisecond
    int resetRequestsLeft = 0;
    std::map<std::string, int> faultHits; // by fault index
};

class KarstStore {
public:
    // Reads the topology and the saved state of `world`; false with `error` when the
    // topology is unusable.
    bool load(const std::string& world, std::string* error);
    bool save() const;

    const std::string& world() const { return m_world; }
    Topology& topology() { return m_topology; }
    State& state() { return m_state; }

    const StaticPartition* staticInSlot(int slot) const;
    const DynamicPartition* dynamicInSlot(int slot) const;
    // Static partition by label, any letter case.
    const StaticPartition* staticByLabel(const std::string& label) const;

    std::string staticFolder(const StaticPartition& p) const;
    std::string dynamicFolder(const DynamicPartition& p) const;

    uint8_t staticBitmap() const;
    // Dynamic partitions the controller has finished making.
    uint8_t dynamicBitmap() const;

    // The device name of an attached volume, as the world's udev would make it.
    // Returns a text for the journal.
    std::string publishDevice(const std::string& label, const std::string& folder);
    std::string withdrawDevice(const std::string& label);

    // Forgets sessions and attachments (cold reset, session end).
    void detachEverything();

private:
    std::string m_world;
    Topology m_topology;
    State m_state;
};

bool isValidLabel(const std::string& label);

} // namespace mgmtsim

#endif
