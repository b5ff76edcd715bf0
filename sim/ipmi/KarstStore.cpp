/*
 * Holds what the simulated controller knows: the fixed description in management.json, parsed and
 * checked into a Topology, and the changing State read from and written back to its own file.
 * JOLTIPMCommand builds a new store for each request, so nothing outlives a call unless it is in
 * the State and save() succeeds. load() must come first, because the lookups, folder paths and
 * bitmaps read the members it fills. Attaching and detaching a volume goes through publishDevice
 * and withdrawDevice, which deal with the device names while the attachment bits stay in the
 * State. The class takes no lock itself; the caller holds the WorldLock from load to save.
 */
#include "KarstStore.h"

#include "DeviceNames.h"
#include "UdevRules.h"

#include <cctype>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace mgmtsim {

// The label becomes part of a folder name under the partitions folder, so a slash or a dot must
// not get through. "ABC123" passes, "ABC12" and "ABC-12" do not.
bool isValidLabel(const std::string& label) {
    if (label.size() != 6)
        return false;
    // The cast matters because isalnum is undefined for the negative values a signed char can
    // hold.
    for (char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

namespace {

// A missing key is a success that leaves `out` as it was, so the defaults in Topology stand. The
// caller has to choose `lo` and `hi` to fit T, since the cast after the check would silently cut a
// larger value: a uint16_t handle is therefore read with 1 to 65535.
template <typename T> bool readNumber(const json& obj, const char* key, T& out, long lo, long hi, std::string* error) {
    if (!obj.contains(key))
        return true;
    const json& v = obj[key];
    if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi) {
        *error = std::string("management.json: \"") + key + "\" must be an integer from " + std::to_string(lo) +
                 " to " + std::to_string(hi);
        return false;
    }
    out = static_cast<T>(v.get<long long>());
    return true;
}

// A time in seconds (a number, not below zero), kept in milliseconds.
bool readSeconds(const json& v, const std::string& what, int64_t& ms, std::string* error) {
    if (!v.is_number() || v.get<double>() < 0) {
        *error = "management.json: " + what + " must be a number of seconds";
        return false;
    }
    // Rounds to the nearest millisecond, so 1.5 gives 1500, and a product that lands just under a
    // whole number does not lose one.
    ms = std::llround(v.get<double>() * 1000.0);
    return true;
}

// The store's own answers (type, access state, first session handle, room for dynamic
// partitions) and how strictly it keeps its sessions.
bool parseStoreSettings(const json& karst, Topology& t, std::string* error) {
    // The chain stops at the first bad value, so `error` describes that one. The upper limit for
    // dynamic capacity, 8 * 65535 = 524280 units of 32768 bytes, is just under 16 GiB.
    if (!readNumber(karst, "type", t.typeByte, 0, 255, error) ||
        !readNumber(karst, "access_state", t.accessState, 0, 255, error) ||
        !readNumber(karst, "first_handle", t.firstHandle, 1, 65535, error) ||
        !readNumber(karst, "dynamic_capacity_units", t.dynamicCapacityUnits, 0, 8 * 65535, error))
        return false;
    t.enforceSessionTimeout = karst.value("enforce_session_timeout", true);
    t.endRefusedWhileAttached = karst.value("end_refused_while_attached", false);
    const std::string from = karst.value("session_timeout_from", std::string("last_request"));
    if (from != "last_request" && from != "begin") {
        *error = "management.json: karst.session_timeout_from must be \"last_request\" or \"begin\"";
        return false;
    }
    t.timeoutFromBegin = from == "begin";
    return true;
}

// The static partitions: each an object with a slot of its own and a label of six letters or
// digits.
bool parseStaticPartitions(const json& karst, Topology& t, std::string* error) {
    json statics = karst.value("static_partitions", json::array());
    uint8_t used = 0;
    for (const json& p : statics) {
        StaticPartition sp;
        // The slot range keeps every later shift by `slot` inside a uint8_t bitmap. An entry
        // without a slot keeps slot 0, so two such entries collide in the check below.
        if (!p.is_object() || !readNumber(p, "slot", sp.slot, 0, kSlots - 1, error) ||
            !readNumber(p, "size_mib", sp.sizeMib, 0, 65535, error)) {
            // readNumber has already written its own message; only an entry that is not an object
            // gets here with `error` still empty. This relies on the caller passing in an empty
            // string.
            if (error->empty())
                *error = "management.json: every static partition must be an object";
            return false;
        }
        sp.label = p.value("label", "");
        if (!isValidLabel(sp.label)) {
            *error = "management.json: static partition label \"" + sp.label + "\" is not six letters or digits";
            return false;
        }
        // One bit per slot taken: after slots 0 and 3 `used` is 0x09, and another entry for slot 3
        // meets the bit 0x08 and is refused.
        if (used & (1u << sp.slot)) {
            *error = "management.json: two static partitions in slot " + std::to_string(sp.slot);
            return false;
        }
        used |= uint8_t(1u << sp.slot);
        t.statics.push_back(sp);
    }
    return true;
}

// How udev names an attached partition, and after how many looks or how much time.
bool parseUdev(const json& j, Topology& t, std::string* error) {
    json udev = j.value("udev", json::object());
    t.naming = udev.value("naming", "label");
    if (t.naming != "label" && t.naming != "lower" && t.naming != "never") {
        *error = "management.json: udev naming must be \"label\", \"lower\" or \"never\"";
        return false;
    }
    if (!readNumber(udev, "delay_checks", t.delayChecks, 0, 100000, error))
        return false;
    // Without the key this is true at once and delayMs keeps its default of 0; with it, the result
    // is that of readSeconds.
    return !udev.contains("delay_seconds") ||
           readSeconds(udev["delay_seconds"], "udev.delay_seconds", t.delayMs, error);
}

// What a cold reset does: how long (in time or requests) the controller is unreachable, and
// what a request sees meanwhile.
bool parseColdReset(const json& j, Topology& t, std::string* error) {
    json reset = j.value("cold_reset", json::object());
    if (reset.contains("unreachable_seconds") &&
        !readSeconds(reset["unreachable_seconds"], "cold_reset.unreachable_seconds", t.resetMs, error))
        return false;
    if (!readNumber(reset, "unreachable_requests", t.resetRequests, 0, 1000000, error) ||
        !readNumber(reset, "driver_status", t.resetDriverStatus, -1000, 1000, error))
        return false;
    t.resetNoExchange = reset.value("no_exchange", false);
    return true;
}

// The virtual time the long commands take, by command name.
bool parseWorkTimes(const json& karst, Topology& t, std::string* error) {
    json work = karst.value("work_seconds", json::object());
    if (!work.is_object()) {
        *error = "management.json: karst.work_seconds must be an object of command names and seconds";
        return false;
    }
    for (auto& [name, seconds] : work.items()) {
        int64_t ms = 0;
        if (!readSeconds(seconds, "karst.work_seconds." + name, ms, error))
            return false;
        t.workMs[name] = ms;
    }
    return true;
}

// Fills `t` section by section and stops at the first that fails, which can leave `t` half filled,
// so it is usable only after a true result. The entries of "faults" are not looked at here, only
// that they form a list.
bool parseTopology(const json& j, Topology& t, std::string* error) {
    if (!j.is_object()) {
        *error = "management.json: the document must be an object";
        return false;
    }
    json karst = j.value("karst", json::object());
    // The section parsers call value() on this, which throws on anything but an object, so the
    // type is settled first.
    if (!karst.is_object()) {
        *error = "management.json: \"karst\" must be an object";
        return false;
    }
    if (!parseStoreSettings(karst, t, error) || !parseStaticPartitions(karst, t, error) ||
        !parseUdev(j, t, error) || !parseColdReset(j, t, error) || !parseWorkTimes(karst, t, error))
        return false;
    t.faults = j.value("faults", json::array());
    if (!t.faults.is_array()) {
        *error = "management.json: \"faults\" must be a list";
        return false;
    }
    return true;
}

// Each key has a default, so an empty object gives the state of a fresh world. The lists are
// appended to, so `s` must arrive empty. A value of the wrong type makes the JSON library throw,
// which load() turns into an error.
void stateFromJson(const json& j, State& s, uint16_t firstHandle) {
    s.nextHandle = uint16_t(j.value("next_handle", unsigned(firstHandle)));
    // The cast wraps, so a saved 65536 reads as 0. Zero is replaced by the first handle, which
    // parsing keeps at 1 or above.
    if (s.nextHandle == 0)
        s.nextHandle = firstHandle;
    for (const json& x : j.value("sessions", json::array()))
        s.sessions.push_back({uint16_t(x.value("handle", 0u)), uint16_t(x.value("timeout", 0u)),
                              x.value("begun_ms", int64_t(0)), x.value("last_used_ms", int64_t(0))});
    s.attachedStatic = uint8_t(j.value("attached_static", 0u));
    s.attachedDynamic = uint8_t(j.value("attached_dynamic", 0u));
    for (const json& x : j.value("dynamic", json::array()))
        s.dynamic.push_back({x.value("slot", 0), x.value("label", std::string()), x.value("units", 0u),
                             uint8_t(x.value("media", 0u)), x.value("ready_ms", int64_t(0))});
    // The copy needs a name: items() only refers to the object, and a temporary from value() would
    // be gone before the loop body ran.
    const json status = j.value("status", json::object());
    for (auto& [k, v] : status.items())
        s.status[k] = {uint8_t(v.value("final", 0u)), v.value("polls_left", 0), v.value("ready_ms", int64_t(0))};
    s.copyHeader = j.value("copy_header", false);
    s.copySlotBits = uint8_t(j.value("copy_slot_bits", 0u));
    s.hashParts = j.value("hash_parts", std::vector<std::string>());
    s.resetUntilMs = j.value("reset_until_ms", int64_t(0));
    s.resetRequestsLeft = j.value("reset_requests_left", 0);
    s.faultHits = j.value("fault_hits", std::map<std::string, int>());
}

// The mirror of stateFromJson, with the same keys. A field added to State has to be added to both,
// or it falls back to its default at the next request.
json stateToJson(const State& s) {
    json j;
    j["next_handle"] = s.nextHandle;
    j["sessions"] = json::array();
    for (const Session& x : s.sessions)
        j["sessions"].push_back(
            {{"handle", x.handle}, {"timeout", x.timeout}, {"begun_ms", x.begunMs}, {"last_used_ms", x.lastUsedMs}});
    j["attached_static"] = s.attachedStatic;
    j["attached_dynamic"] = s.attachedDynamic;
    j["dynamic"] = json::array();
    for (const DynamicPartition& d : s.dynamic)
        j["dynamic"].push_back({{"slot", d.slot}, {"label", d.label}, {"units", d.units}, {"media", d.media},
                                {"ready_ms", d.readyMs}});
    j["status"] = json::object();
    for (auto& [k, v] : s.status)
        j["status"][k] = {{"final", v.final}, {"polls_left", v.pollsLeft}, {"ready_ms", v.readyMs}};
    j["copy_header"] = s.copyHeader;
    j["copy_slot_bits"] = s.copySlotBits;
    j["hash_parts"] = s.hashParts;
    j["reset_until_ms"] = s.resetUntilMs;
    j["reset_requests_left"] = s.resetRequestsLeft;
    j["fault_hits"] = s.faultHits;
    return j;
}

} // namespace

bool KarstStore::load(const std::string& world, std::string* error) {
    m_world = world;
    // Both parts start from their defaults, so a second load() on the same object does not add to
    // the lists of the first.
    m_topology = Topology();
    m_state = State();
    std::string parseError;
    json topo = readJson(topologyPath(world), json(), &parseError);
    if (!parseError.empty()) {
        *error = parseError;
        return false;
    }
    // A missing topology file comes back as the null fallback, which is an error here, whereas a
    // missing state file below is normal and becomes an empty object.
    if (topo.is_null()) {
        *error = topologyPath(world) + " is missing";
        return false;
    }
    if (!parseTopology(topo, m_topology, error))
        return false;
    json st = readJson(statePath(world), json::object(), &parseError);
    if (!parseError.empty() || !st.is_object()) {
        *error = parseError.empty() ? statePath(world) + " must hold an object" : parseError;
        return false;
    }
    try {
        // Must follow the parsing of the topology, which supplies the first handle for a world
        // with no saved one.
        stateFromJson(st, m_state, m_topology.firstHandle);
    } catch (const json::exception& e) {
        *error = statePath(world) + ": " + e.what();
        return false;
    }
    std::error_code ec;
    // The folders of static partitions are ensured at each load. A failure goes into `ec` and is
    // not reported, so load() still succeeds.
    for (const StaticPartition& p : m_topology.statics)
        fs::create_directories(staticFolder(p), ec);
    return true;
}

// Only the State is written; a change made through topology() is lost with the object.
bool KarstStore::save() const { return writeJson(statePath(m_world), stateToJson(m_state)); }

// The pointer leads into the topology's list and holds until that list changes or load() runs
// again. Parsing refuses shared slots, so at most one entry matches.
const StaticPartition* KarstStore::staticInSlot(int slot) const {
    for (const StaticPartition& p : m_topology.statics)
        if (p.slot == slot)
            return &p;
    return nullptr;
}

// Also finds a partition the controller is still making, which dynamicBitmap leaves out. Adding to
// or removing from the State's list can invalidate the pointer.
const DynamicPartition* KarstStore::dynamicInSlot(int slot) const {
    for (const DynamicPartition& p : m_state.dynamic)
        if (p.slot == slot)
            return &p;
    return nullptr;
}

const StaticPartition* KarstStore::staticByLabel(const std::string& label) const {
    for (const StaticPartition& p : m_topology.statics)
        if (lowerCase(p.label) == lowerCase(label))
            return &p;
    return nullptr;
}

std::string KarstStore::staticFolder(const StaticPartition& p) const {
    return partitionsDir(m_world) + "/" + p.label;
}

// The slot is part of the name, so partitions with the same label in different slots keep separate
// folders, such as "dynamic3-ABC123".
std::string KarstStore::dynamicFolder(const DynamicPartition& p) const {
    return partitionsDir(m_world) + "/dynamic" + std::to_string(p.slot) + "-" + p.label;
}

// Bit n stands for slot n: partitions in slots 0 and 2 give 0x05.
uint8_t KarstStore::staticBitmap() const {
    uint8_t bits = 0;
    for (const StaticPartition& p : m_topology.statics)
        bits |= uint8_t(1u << p.slot);
    return bits;
}

uint8_t KarstStore::dynamicBitmap() const {
    uint8_t bits = 0;
    // Read once, so that all partitions are judged at the same instant. One whose readyMs equals
    // `now` already counts as made.
    int64_t now = nowMs();
    for (const DynamicPartition& p : m_state.dynamic)
        if (now >= p.readyMs)
            bits |= uint8_t(1u << p.slot);
    return bits;
}

std::string KarstStore::publishDevice(const std::string& label, const std::string& folder) {
    if (m_topology.naming == "never")
        return "no device name: udev never names it";
    // The volume's FAT label is the partition's label, in lower case on a "lower" store.
    UdevNaming naming = udevNamesFor(m_topology.naming == "lower" ? lowerCase(label) : label);
    std::string name;
    // Takes the first name that sits directly in /dev and starts with the 15 characters of the
    // prefix; names in subfolders are passed over. The comparison uses the plain /dev path, and
    // the host root is put in front only afterwards.
    for (const std::string& n : naming.names)
        if (name.empty() && n.find('/') == std::string::npos &&
            ("/dev/" + n).compare(0, 15, "/dev/seckrsupd-") == 0)
            name = hostRoot() + "/dev/" + n;
    if (name.empty())
        return "no device name: " + (naming.why.empty() ? "the rules name it otherwise" : naming.why);
    // An absolute path keeps its meaning whatever the working directory of the process that later
    // uses it.
    std::string target = fs::absolute(folder).lexically_normal().string();
    // Either delay is enough to queue the name instead of creating it now. With delayMs 2000 at
    // virtual time 5000, the time passed on is 7000.
    if (m_topology.delayChecks > 0 || m_topology.delayMs > 0) {
        addPendingLink(m_world, label, name, target, m_topology.delayChecks, nowMs() + m_topology.delayMs);
        return "device name " + name + " after " + std::to_string(m_topology.delayChecks) + " looks and " +
               std::to_string(m_topology.delayMs) + " ms";
    }
    if (!createDeviceLink(name, target))
        return "device name " + name + " could not be created";
    return "device name " + name;
}

std::string KarstStore::withdrawDevice(const std::string& label) {
    dropPendingLinks(m_world, label);
    removeDeviceNames(label);
    std::string text = "device name removed";
    std::vector<std::string> lost;
    // Mounts of the volume do not block a detach: each one cut off is added to the journal text,
    // and whatever is put in `lost` is reported as unflushed writes.
    for (const std::string& target : killVolumeMounts(m_world, label, &lost))
        text += "; volume gone from the mount at " + target;
    if (!lost.empty()) {
        text += "; detached while mounted, its unflushed writes are lost:";
        for (const std::string& r : lost)
            text += " " + r;
    }
    return text;
}

// Withdraws the names of all attached volumes, then clears both bitmaps. The bitmaps say which
// labels to withdraw, so they are cleared last; a bit with no partition behind it is just dropped.
// The session list is not touched, the texts from withdrawDevice are discarded, and the change
// reaches the disk only with the next save().
void KarstStore::detachEverything() {
    for (int s = 0; s < kSlots; ++s) {
        if (m_state.attachedStatic & (1u << s))
            if (const StaticPartition* p = staticInSlot(s))
                withdrawDevice(p->label);
        if (m_state.attachedDynamic & (1u << s))
            if (const DynamicPartition* p = dynamicInSlot(s))
                withdrawDevice(p->label);
    }
    m_state.attachedStatic = 0;
    m_state.attachedDynamic = 0;
}

} // namespace mgmtsim
