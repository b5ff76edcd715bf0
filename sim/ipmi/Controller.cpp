/*
 * Plays the management controller's end of one request and its reply. exchange takes a raw record
 * through the driver's checks, the address and restart checks, and any matching fault, then has
 * dispatch pick a handler by command name and writes the status byte and reply. Sessions, attached
 * slots, the half-received hash and the last outcome of each sub-command live in the store's
 * State, so one request depends on those before it. A host begins a session, sends its handle with
 * the partition commands, and sends a hash header before the four hash parts. The fourth part runs
 * the secure copy, and GETKARSTSTATUS later tells how a slow command ended.
 */
#include "Controller.h"

#include "DeviceNames.h"
#include "SecureCopy.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mgmtsim {

namespace {

// dispatch tests the two sets separately, so a command given two lengths in both would accept all
// four combinations, not just two pairs.
struct Lengths {
    std::set<uint32_t> request;
    std::set<uint32_t> response;
};

// Request and response lengths the controller accepts for each command, one pair each.
const std::map<std::string, Lengths>& lengthTable() {
    // Keys are the names commandName returns; a name with no entry is refused in dispatch. The
    // handlers index the request at fixed offsets on the strength of these lengths:
    // CREATEDYNPART's 14 bytes, for example, end with the media byte at req[13].
    static const std::map<std::string, Lengths> table = {
        {"BEGINKARSTSESS", {{8}, {9}}},      {"ENDKARSTSESS", {{7}, {5}}},
        {"KARSTSESSWDOG", {{7}, {7}}},       {"GETPARTINDEX", {{7}, {13}}},
        {"GETPARTINFO", {{9}, {14}}},        {"ATTACHPART", {{13}, {7}}},
        {"DETACHPART", {{13}, {7}}},         {"CREATEDYNPART", {{14}, {9}}},
        {"DELETEDYNPART", {{11}, {11}}}, {"UPDATEHASHHDR", {{13}, {7}}},
        {"SECKARSTUP_HASHDATA", {{17}, {7}}}, {"GETKARSTSTATUS", {{8}, {7}}},
        {"GETKARSTTYPE", {{4}, {6}}},        {"GETKARSTACCESSSTATE", {{4}, {4}}},
        {"COLDRESET", {{2}, {0}}},
    };
    return table;
}

const char* subName(uint8_t sub, const uint8_t* data) {
    switch (sub) {
    case SUB_BEGINKARSTSESS: return "BEGINKARSTSESS";
    case SUB_ENDKARSTSESS: return "ENDKARSTSESS";
    case SUB_KARSTSESSWDOG: return "KARSTSESSWDOG";
    case SUB_GETPARTINDEX: return "GETPARTINDEX";
    case SUB_GETPARTINFO: return "GETPARTINFO";
    case SUB_ATTACHPART: return "ATTACHPART";
    case SUB_DETACHPART: return "DETACHPART";
    case SUB_CREATEDYNPART: return "CREATEDYNPART";
    case SUB_DELETEDYNPART: return "DELETEDYNPART";
    // Every value but 0x00 in byte 5 gives the hash data name, and dispatch refuses those other
    // than 0x01. A request too short to hold byte 5 still fails the length check there, whichever
    // name it gets.
    case SUB_SECUREUPDATE: return data[5] == 0x00 ? "UPDATEHASHHDR" : "SECKARSTUP_HASHDATA";
    case SUB_GETKARSTSTATUS: return "GETKARSTSTATUS";
    default: return nullptr;
    }
}

// `digits` is a minimum width padded with zeros: hex(5) gives "0x05" and hex(0x12, 4) gives
// "0x0012".
std::string hex(unsigned v, int digits = 2) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

// Driver status values after which the host goes on to read the reply; the others mean the
// request did not complete, and the controller never saw it.
bool driverStatusCompletes(int s) { return s == 0 || s == 16 || s == 20 || s < -1 || s > 22; }

// A session lapses once its time-out has passed since its last request, or, on a controller
// that counts from the start, since BEGINKARSTSESS whatever came after it.
bool expired(const Session& s, int64_t nowMs, bool fromBegin) {
    // The seconds are widened to 64 bits before they become milliseconds. The limit itself still
    // counts as in time: with a time-out of 60 and a last use at 10000 ms, the session lapses from
    // 70001 ms on.
    return nowMs > (fromBegin ? s.begunMs : s.lastUsedMs) + int64_t(s.timeout) * 1000;
}

// A label is exactly six bytes with no terminator, so zero bytes are kept in the string and left
// for isValidLabel to judge.
std::string labelAt(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 6); }

} // namespace

std::string commandName(const uint8_t* data, uint32_t reqLen) {
    // Cold reset has its own first byte, so it must be recognised before the next test, which
    // calls everything outside kNetFnLun unknown.
    if (reqLen >= 2 && data[0] == kAppNetFnLun && data[1] == kColdResetCmd)
        return "COLDRESET";
    if (reqLen < 2 || data[0] != kNetFnLun)
        return "UNKNOWN";
    if (data[1] == kGetTypeCmd)
        return "GETKARSTTYPE";
    if (data[1] == kGetAccessCmd)
        return "GETKARSTACCESSSTATE";
    // Only the OEM command carries a sub-command in byte 2, hence the third byte asked for here
    // and not for the two queries above.
    if (data[1] != kOemCmd || reqLen < 3)
        return "UNKNOWN";
    const char* n = subName(data[2], data);
    return n ? n : "UNKNOWN";
}

// Returns the first fault in list order that is due for this command. Looking has a side effect:
// each fault of the right name and part counts a hit even when it is not yet due, while faults
// after the one returned are not counted.
const json* Controller::matchFault(const std::string& name, int part) {
    const json& faults = m_store.topology().faults;
    for (size_t i = 0; i < faults.size(); ++i) {
        const json& f = faults[i];
        if (!f.is_object() || f.value("command", "") != name)
            continue;
        // `part` is 1 to 4 for hash data and 0 for other commands, so a fault that names part 3
        // hits the third hash part alone.
        if (f.contains("part") && f["part"] != part)
            continue;
        // Counters are keyed by the fault's position in the list, so reordering the list gives the
        // counts to other faults.
        int& hits = m_store.state().faultHits[std::to_string(i)];
        int skip = f.value("skip", 0), times = f.value("times", 1);
        int hit = hits++;
        // With skip 1 and times 2, hits 0 to 3 give no, yes, yes, no. A negative times keeps the
        // fault going for good once the skipped hits are over.
        if (hit >= skip && (times < 0 || hit < skip + times))
            return &f;
    }
    return nullptr;
}

// One exchange, step by step: the driver's own checks of the record, the responder, a
// controller restarting, the transport faults, then the command's answer and its status byte.
unsigned short Controller::exchange(const IPMICmdIoctlReq& in, IPMICmdIoctlReq& out, json& line) {
    // Starting from the caller's record means that an early return hands it back with nothing but
    // the status possibly changed.
    out = in;
    line = {{"req_type", in.reqType}, {"rs_sa", in.rsSA},
            {"req_length", in.reqLength}, {"rsp_length", in.rspLength}};
    // Must come first: it guarantees at least two request bytes and lengths within the data array,
    // which commandName and the copies into the journal line rely on. The result 0 means no
    // exchange took place; 1 means one did, even if the driver status reports trouble.
    if (refusedByDriver(in, out, line))
        return 0;
    std::string name = commandName(in.data, in.reqLength);
    line["command"] = name;
    line["request"] = std::vector<unsigned>(in.data, in.data + in.reqLength);
    unsigned short returned = 0;
    // Stands before matchFault so that requests to a wrong address or a restarting controller do
    // not use up a fault's hits.
    if (answeredWithoutCommand(in, out, line, returned))
        return returned;
    // The number of the hash part about to arrive. It is taken before the command runs because
    // hashData empties the list on the fourth part, and the work time is still to be worked out
    // from this number.
    int part = name == "SECKARSTUP_HASHDATA" ? int(m_store.state().hashParts.size()) + 1 : 0;
    const json* fault = matchFault(name, part);
    if (fault) {
        line["fault"] = *fault;
        tarnsim::raiseFaultSignal(*fault);
    }
    if (endedByTransportFault(fault, out, line, returned))
        return returned;

    uint8_t rsp[sizeof out.data];
    // The reply starts as a copy of the request, so bytes 0 and 1 go back as they came. A request
    // refused for its name or lengths, or answered by an injected status, also keeps the request's
    // bytes from 3 on, since dispatch has not zeroed them.
    std::memcpy(rsp, in.data, sizeof rsp);
    Reply r = answer(name, in, rsp, fault, line);
    // Byte 2 exists only in replies of three bytes or more. In the length table COLDRESET alone
    // expects less, so the others skipped here are requests dispatch has refused, and no outcome
    // is recorded for them.
    if (name != "COLDRESET" && in.rspLength > 2)
        putStatusByte(name, in, r, part, fault, rsp, line);
    // Applied last, so a fault can overwrite even the status byte. The outcome kept for
    // GETKARSTSTATUS and the journalled status_byte hold the value from before. Offsets beyond the
    // reply are ignored.
    if (fault && fault->contains("set_bytes"))
        for (auto& [k, v] : (*fault)["set_bytes"].items()) {
            size_t at = std::stoul(k);
            if (at < in.rspLength)
                rsp[at] = uint8_t(v.get<int>());
        }
    std::memcpy(out.data, rsp, sizeof rsp);
    line["response"] = std::vector<unsigned>(rsp, rsp + in.rspLength);
    if (!r.reason.empty())
        line["reason"] = r.reason;
    if (!r.effect.empty())
        line["effect"] = r.effect;
    line["returned"] = 1;
    return 1;
}

// The driver refuses a record it cannot send.
bool Controller::refusedByDriver(const IPMICmdIoctlReq& in, IPMICmdIoctlReq& out, json& line) {
    if (in.reqLength >= 2 && in.reqLength <= sizeof in.data && in.rspLength <= sizeof in.data &&
        in.reqType == kReqType)
        return false;
    out.status = -1;
    line["command"] = "UNKNOWN";
    line["returned"] = 0;
    line["reason"] = "driver refused the record (request type or lengths out of range)";
    return true;
}

// No controller at the address asked for, or one that is restarting, answers nothing.
bool Controller::answeredWithoutCommand(const IPMICmdIoctlReq& in, IPMICmdIoctlReq& out, json& line,
                                        unsigned short& returned) {
    State& st = m_store.state();
    // Driver status 1 is one that driverStatusCompletes rejects: the exchange returns 1, but the
    // host has no reply to read. Such requests leave the restart count below alone.
    if (in.rsSA != kBmcAddress || in.rsLUN != 0) {
        out.status = 1;
        line["returned"] = 1;
        line["driver_status"] = 1;
        line["reason"] = "no responder at slave address " + hex(in.rsSA) + " LUN " + std::to_string(in.rsLUN);
        returned = 1;
        return true;
    }
    // The controller is back only when both the time has passed and the count is used up. With no
    // reset time and a count of 2, the next two requests go unanswered and the third is served.
    if (mgmtsim::nowMs() >= st.resetUntilMs && st.resetRequestsLeft <= 0)
        return false;
    // Requests that arrive within the reset time use up the count too, so time and count run side
    // by side rather than one after the other.
    if (st.resetRequestsLeft > 0)
        --st.resetRequestsLeft;
    line["reason"] = "management controller restarting after cold reset";
    if (m_store.topology().resetNoExchange) {
        line["returned"] = 0;
        returned = 0;
        return true;
    }
    out.status = m_store.topology().resetDriverStatus;
    line["driver_status"] = out.status;
    line["returned"] = 1;
    returned = 1;
    return true;
}

// Faults below the command: a host file taken away, no exchange at all, a driver status
// after which the host does not read the reply.
bool Controller::endedByTransportFault(const json* fault, IPMICmdIoctlReq& out, json& line,
                                       unsigned short& returned) {
    // Stands in for a host file that goes away while the store works (an image folder on
    // removable media that is pulled), so that a host's later look at it fails.
    if (fault && fault->contains("remove_host_file"))
        line["removed_host_file"] = ::unlink(fault->value("remove_host_file", "").c_str()) == 0;
    // Tested before the driver status, so a fault that holds both ends without an exchange. A file
    // named for removal is gone by now in either case.
    if (fault && fault->value("no_exchange", false)) {
        line["returned"] = 0;
        line["reason"] = "injected: no exchange";
        returned = 0;
        return true;
    }
    // Without a fault the status is 0, which lets the command run. An injected 16 also reaches the
    // caller but the command still runs, whereas a 5 stops it before it can change any state.
    int driverStatus = fault ? fault->value("driver_status", 0) : 0;
    line["driver_status"] = driverStatus;
    out.status = driverStatus;
    if (driverStatusCompletes(driverStatus))
        return false;
    line["returned"] = 1;
    line["reason"] = "injected: driver status " + std::to_string(driverStatus);
    returned = 1;
    return true;
}

// The command carried out, or the status a fault puts in its place.
Controller::Reply Controller::answer(const std::string& name, const IPMICmdIoctlReq& in, uint8_t* rsp,
                                     const json* fault, json& line) {
    // An injected status skips the handler altogether: nothing in the store changes, and the
    // session's last use is not renewed.
    if (fault && fault->contains("status")) {
        uint8_t status = uint8_t(fault->value("status", 1));
        return {status, "injected: status " + std::to_string(status), ""};
    }
    // Held only while dispatch runs, for hashData to pass on to the secure copy.
    m_fault = fault;
    Reply r = dispatch(name, in.data, in.reqLength, in.rspLength, rsp, line);
    m_fault = nullptr;
    return r;
}

// Byte 2 of the reply: the status, or "in process" while the command works; the outcome is
// kept for GETKARSTSTATUS.
void Controller::putStatusByte(const std::string& name, const IPMICmdIoctlReq& in, const Reply& r, int part,
                               const json* fault, uint8_t* rsp, json& line) {
    State& st = m_store.state();
    // Two values are at work: `sent` is what the host reads now, r.status is the real outcome kept
    // for later polls.
    uint8_t sent = r.status;
    bool isOem = name != "GETKARSTTYPE" && name != "GETKARSTACCESSSTATE" && name != "UNKNOWN";
    if (fault && fault->contains("reply"))
        sent = uint8_t(fault->value("reply", 0xFF));
    int64_t workMs = workTime(name, part, fault);
    // An injected reply byte wins over "in process", but the work time still delays the recorded
    // outcome.
    if (workMs > 0 && !(fault && fault->contains("reply")))
        sent = KS_INPROCESS;
    // Keyed by the sub-command byte, so the hash header and the hash data share one entry and the
    // later one replaces the earlier. GETKARSTSTATUS is left out so that asking does not record an
    // outcome of its own.
    if (isOem && name != "GETKARSTSTATUS")
        st.status[std::to_string(in.data[2])] = {r.status, fault ? fault->value("polls", 0) : 0,
                                                 mgmtsim::nowMs() + workMs};
    // createDynamic appends, so the last partition is the one just made. Until readyMs, partInfo
    // reports its slot as empty.
    if (workMs > 0 && name == "CREATEDYNPART" && r.status == KS_SUCCESS && !st.dynamic.empty())
        st.dynamic.back().readyMs = mgmtsim::nowMs() + workMs;
    if (workMs > 0)
        line["work_ms"] = workMs;
    rsp[2] = sent;
    line["status_byte"] = sent;
    if (sent != r.status)
        line["final_status"] = r.status;
}

// The order of the checks decides which error a host sees: name, lengths, disabled store, session,
// then the command's own rules. Every handler below may take the lengths as right, and those after
// sessionOk may take the session as open.
Controller::Reply Controller::dispatch(const std::string& name, const uint8_t* req, uint32_t reqLen, uint32_t rspLen,
                                       uint8_t* rsp, json& line) {
    Reply r;
    auto it = lengthTable().find(name);
    if (it == lengthTable().end())
        return {KS_INVALID, "unknown command " + hex(req[0]) + " " + hex(req[1]) +
                                (reqLen > 2 ? " sub-command " + hex(req[2]) : ""), ""};
    if (!it->second.request.count(reqLen) || !it->second.response.count(rspLen))
        return {KS_INVALID, name + ": request length " + std::to_string(reqLen) + " and response length " +
                                std::to_string(rspLen) + " do not match the command",
                ""};
    // Bytes after the status byte are the reply's own.
    if (rspLen > 3)
        std::memset(rsp + 3, 0, rspLen - 3);
    Topology& t = m_store.topology();
    // Cold reset and the two queries come before the access check, so they work with the store
    // disabled and without a session.
    if (name == "COLDRESET") {
        coldReset();
        return {KS_SUCCESS, "", "cold reset"};
    }
    if (name == "GETKARSTTYPE" || name == "GETKARSTACCESSSTATE") {
        if (req[2] != 0)
            return {KS_INVALID, name + ": sub-command byte must be 0", ""};
        // The type reply has six bytes, of which 4 and 5 stay 0; the access reply ends with this
        // byte.
        rsp[3] = name == "GETKARSTTYPE" ? t.typeByte : t.accessState;
        return r;
    }
    if (t.accessState != 0)
        return {KS_DISABLED, "embedded store access is disabled", ""};
    // Has to precede sessionOk, because a host beginning a session has no handle yet.
    if (name == "BEGINKARSTSESS")
        return begin(req, rsp, line);
    if (!sessionOk(req, r))
        return r;
    // Session-bound replies carry the handle back in bytes 3-4.
    if (rspLen >= 5) {
        rsp[3] = req[3];
        rsp[4] = req[4];
    }
    if (name == "ENDKARSTSESS")
        return end();
    // Nothing is left to do: sessionOk has already renewed the last use. On a controller that
    // counts from the start, this does not lengthen the session.
    if (name == "KARSTSESSWDOG")
        return r;
    if (name == "GETPARTINDEX")
        return partIndex(rsp);
    if (name == "GETPARTINFO")
        return partInfo(req, rsp, line);
    if (name == "ATTACHPART" || name == "DETACHPART")
        return attach(req, name == "ATTACHPART", line);
    if (name == "CREATEDYNPART")
        return createDynamic(req, line);
    if (name == "DELETEDYNPART")
        return deleteDynamic(req, line);
    if (name == "UPDATEHASHHDR")
        return hashHeader(req, line);
    if (name == "SECKARSTUP_HASHDATA") {
        // Refused here, before hashData, so a wrong selector does not spoil the parts already
        // received.
        if (req[5] != 0x01)
            return {KS_INVALID, "secure update: byte 5 must be 0x00 (header) or 0x01 (hash data)", ""};
        return hashData(req, line);
    }
    // GETKARSTSTATUS is the one name in the length table without a branch above. A command added
    // to the table needs its own branch, or it ends up here.
    return status(req, rsp, line);
}

bool Controller::sessionOk(const uint8_t* req, Reply& r) {
    State& st = m_store.state();
    // The low byte comes first: 0x34 0x12 is handle 0x1234.
    uint16_t handle = uint16_t(req[3] | req[4] << 8);
    int64_t now = mgmtsim::nowMs();
    // Expiry is looked at before the handle, so a request with any handle ends a session that has
    // lapsed. Nothing watches the clock between requests; partitions stay attached until one
    // arrives.
    if (!st.sessions.empty() && m_store.topology().enforceSessionTimeout &&
        expired(st.sessions[0], now, m_store.topology().timeoutFromBegin)) {
        m_store.detachEverything();
        st.sessions.clear();
        r = {KS_FAILURE, "session " + hex(handle, 4) + " timed out", "session ended by time-out"};
        return false;
    }
    if (st.sessions.empty() || st.sessions[0].handle != handle) {
        r = {KS_FAILURE, "no open session with handle " + hex(handle, 4), ""};
        return false;
    }
    // Renewed once the handle matches, even if the command is then refused, so polling for a
    // status also keeps the session alive.
    st.sessions[0].lastUsedMs = now;
    return true;
}

Controller::Reply Controller::begin(const uint8_t* req, uint8_t* rsp, json& line) {
    State& st = m_store.state();
    int64_t now = mgmtsim::nowMs();
    uint16_t timeout = uint16_t(req[4] | req[5] << 8);
    line["timeout"] = timeout;
    // One session at most is open, which is why index 0 is used throughout. A lapsed one makes way
    // here; where time-outs are not enforced, it stays until it is ended or the controller is
    // reset.
    if (!st.sessions.empty()) {
        const Session& s = st.sessions[0];
        if (!m_store.topology().enforceSessionTimeout || !expired(s, now, m_store.topology().timeoutFromBegin))
            return {KS_SESSION_IN_PROGRESS, "session " + hex(s.handle, 4) + " is open", ""};
        m_store.detachEverything();
        st.sessions.clear();
    }
    // Comes after the lapsed session is cleared, so a request with time-out 0 still ends that
    // session though it begins none.
    if (timeout == 0)
        return {KS_INVALID, "session time-out 0", ""};
    uint16_t handle = st.nextHandle;
    // After 0xFFFF the sum wraps to 0 and 1 is taken instead, so counting on does not yield handle
    // 0.
    st.nextHandle = uint16_t(handle + 1) ? uint16_t(handle + 1) : uint16_t(1);
    st.sessions.push_back({handle, timeout, now, now});
    rsp[3] = uint8_t(handle & 0xFF);
    rsp[4] = uint8_t(handle >> 8);
    line["handle"] = handle;
    return {KS_SUCCESS, "", "session " + hex(handle, 4) + " begun, time-out " + std::to_string(timeout) + " s"};
}

Controller::Reply Controller::end() {
    State& st = m_store.state();
    // A strict controller keeps the session of a host that forgot a detach rather than
    // tidying up after it.
    if (m_store.topology().endRefusedWhileAttached && (st.attachedStatic || st.attachedDynamic))
        return {KS_PARTITIONS_ATTACHED, "a partition is still attached", ""};
    // Ending also drops a half-sent hash, so a copy cannot be continued in the next session.
    // Recorded outcomes in st.status are not touched here.
    m_store.detachEverything();
    st.sessions.clear();
    st.copyHeader = false;
    st.hashParts.clear();
    return {KS_SUCCESS, "", "session ended"};
}

Controller::Reply Controller::partIndex(uint8_t* rsp) {
    // Static slots are in bytes 5 and 6, dynamic ones in 9 and 10, the same places attach reads
    // them from. Bit n stands for slot n; the first byte of each pair would hold slots above 7 and
    // is 0.
    rsp[5] = 0;
    rsp[6] = m_store.staticBitmap();
    rsp[9] = 0;
    rsp[10] = m_store.dynamicBitmap();
    return {};
}

// How long a command keeps the controller busy: a fault's "seconds", else the world's
// karst.work_seconds for it. The secure copy works once its last hash part has come.
int64_t Controller::workTime(const std::string& name, int part, const json* fault) const {
    // Fractions count: 1.5 seconds gives 1500 ms. This comes before the test for the hash part, so
    // a fault can make any of the four parts slow.
    if (fault && fault->contains("seconds") && (*fault)["seconds"].is_number())
        return std::llround((*fault)["seconds"].get<double>() * 1000.0);
    if (name == "SECKARSTUP_HASHDATA" && part != 4)
        return 0;
    auto it = m_store.topology().workMs.find(name);
    return it == m_store.topology().workMs.end() ? 0 : it->second;
}

Controller::Reply Controller::partInfo(const uint8_t* req, uint8_t* rsp, json& line) {
    uint8_t type = req[5], slot = req[6];
    line["partition_type"] = type;
    line["slot"] = slot;
    if ((type != 0x00 && type != 0x80) || slot >= kSlots)
        return {KS_INVALID, "partition type " + hex(type) + " slot " + std::to_string(slot) + " is not valid", ""};
    std::string label;
    uint8_t media = 0;
    if (type == 0x00) {
        const StaticPartition* p = m_store.staticInSlot(slot);
        if (p)
            label = p->label;
    } else if (const DynamicPartition* p = m_store.dynamicInSlot(slot); p && mgmtsim::nowMs() >= p->readyMs) {
        label = p->label;
        media = p->media;
    }
    // An empty label stands for both cases: no partition in the slot, or a dynamic one still being
    // made.
    if (label.empty())
        return {KS_FAILURE, std::string(type ? "dynamic" : "static") + " slot " + std::to_string(slot) + " is empty",
                ""};
    // Copies six bytes without a terminator into 7 to 12, so a label must have at least six
    // characters. The media byte follows at 13, the last of the 14, and stays 0 for static
    // partitions.
    std::memcpy(rsp + 7, label.data(), 6);
    rsp[13] = media;
    line["label"] = label;
    return {};
}

Controller::Reply Controller::attach(const uint8_t* req, bool attaching, json& line) {
    State& st = m_store.state();
    uint8_t sbits = req[6], dbits = req[10];
    line["static_bits"] = sbits;
    line["dynamic_bits"] = dbits;
    if (req[5] != 0 || req[9] != 0)
        return {KS_INVALID, "slot bitmaps name slots above 7", ""};
    if (sbits == 0 && dbits == 0)
        return {KS_INVALID, "no slot bits given", ""};
    // Checked for all bits before anything changes, so a request with one bad slot attaches or
    // detaches none. Bits 0x05 against a bitmap of 0x03 leave 0x04, which is refused. The loop
    // below depends on this when it uses the slot look-ups without a null check.
    if ((sbits & ~m_store.staticBitmap()) || (dbits & ~m_store.dynamicBitmap()))
        return {KS_BMAP_INVALID,
                "slot bits static " + hex(sbits) + " dynamic " + hex(dbits) + " name empty slots (static " +
                    hex(m_store.staticBitmap()) + ", dynamic " + hex(m_store.dynamicBitmap()) + ")",
                ""};
    json effects = json::array();
    for (int s = 0; s < kSlots; ++s)
        for (int dyn = 0; dyn < 2; ++dyn) {
            uint8_t bit = uint8_t(1u << s);
            if (!((dyn ? dbits : sbits) & bit))
                continue;
            // A reference into the state, so setting or clearing the bit below takes effect at
            // once.
            uint8_t& held = dyn ? st.attachedDynamic : st.attachedStatic;
            std::string label = dyn ? m_store.dynamicInSlot(s)->label : m_store.staticInSlot(s)->label;
            std::string folder =
                dyn ? m_store.dynamicFolder(*m_store.dynamicInSlot(s)) : m_store.staticFolder(*m_store.staticInSlot(s));
            if (attaching) {
                // Attaching twice, like detaching what is not attached, is noted in the effects
                // and does not fail the command.
                if (held & bit) {
                    effects.push_back(label + " already attached");
                    continue;
                }
                held |= bit;
                effects.push_back(label + " attached; " + m_store.publishDevice(label, folder));
            } else {
                if (!(held & bit)) {
                    effects.push_back(label + " was not attached");
                    continue;
                }
                held &= uint8_t(~bit);
                effects.push_back(label + " detached; " + m_store.withdrawDevice(label));
            }
        }
    line["effects"] = effects;
    return {};
}

Controller::Reply Controller::createDynamic(const uint8_t* req, json& line) {
    State& st = m_store.state();
    // Low byte first: 0x00 0x02 asks for 512 units.
    unsigned units = unsigned(req[5] | req[6] << 8);
    std::string label = labelAt(req + 7);
    uint8_t media = req[13];
    line["units"] = units;
    line["label"] = label;
    line["media"] = media;
    if (units == 0)
        return {KS_INVALID, "size of 0 units", ""};
    if (!isValidLabel(label))
        return {KS_INVALID, "volume label is not six letters or digits", ""};
    // Bit 0x08 may be set or not; the rest must be 0x00, 0x20 or 0x40. So 0x28 passes and 0x60
    // does not.
    if ((media & ~0x08u) != 0x00 && (media & ~0x08u) != 0x20 && (media & ~0x08u) != 0x40)
        return {KS_INVALID, "media byte " + hex(media) + " is not valid", ""};
    unsigned used = 0;
    for (const DynamicPartition& d : st.dynamic)
        used += d.units;
    // An exact fit is allowed: with a capacity of 1000 and 900 used, 100 units pass and 101 do
    // not. The minimum in the message keeps the free figure at 0 when more is used than the
    // capacity, where the unsigned subtraction would wrap.
    if (used + units > m_store.topology().dynamicCapacityUnits)
        return {KS_OVERFLOW,
                std::to_string(units) + " units asked, " +
                    std::to_string(m_store.topology().dynamicCapacityUnits - std::min(used, m_store.topology().dynamicCapacityUnits)) +
                    " free",
                ""};
    // One drop box at a time: a second dynamic partition of the same label is refused.
    for (const DynamicPartition& d : st.dynamic)
        if (d.label == label)
            return {KS_FAILURE, "dynamic partition " + label + " exists already in slot " + std::to_string(d.slot),
                    ""};
    // Takes the lowest free slot, so the slot of a deleted partition is used again.
    int slot = 0;
    while (slot < kSlots && m_store.dynamicInSlot(slot))
        ++slot;
    if (slot == kSlots)
        return {KS_OVERFLOW, "all eight dynamic slots are in use", ""};
    DynamicPartition d{slot, label, units, media};
    std::error_code ec;
    // Clears what an earlier partition may have left in the folder, so that the new one starts
    // empty.
    fs::remove_all(m_store.dynamicFolder(d), ec);
    fs::create_directories(m_store.dynamicFolder(d), ec);
    if (ec)
        return {KS_FAILURE, "partition folder: " + ec.message(), ""};
    // Added only once its folder exists, so a failure above leaves no partition without one.
    st.dynamic.push_back(d);
    line["slot"] = slot;
    return {KS_SUCCESS, "", "dynamic partition " + label + " in slot " + std::to_string(slot) + ", " +
                                std::to_string(units * kUnitBytes) + " bytes"};
}

Controller::Reply Controller::deleteDynamic(const uint8_t* req, json& line) {
    State& st = m_store.state();
    uint8_t bits = req[6];
    line["dynamic_bits"] = bits;
    if (req[5] != 0)
        return {KS_INVALID, "slot bitmap names slots above 7", ""};
    if (bits == 0)
        return {KS_INVALID, "no slot bits given", ""};
    if (bits & ~m_store.dynamicBitmap())
        return {KS_BMAP_INVALID, "dynamic slot bits " + hex(bits) + " name empty slots", ""};
    // One attached partition among the bits refuses the whole request, before any folder is
    // removed.
    if (bits & st.attachedDynamic)
        return {KS_PARTITIONS_ATTACHED, "dynamic partition is still attached", ""};
    std::vector<DynamicPartition> kept;
    for (const DynamicPartition& d : st.dynamic) {
        if (bits & (1u << d.slot)) {
            std::error_code ec;
            fs::remove_all(m_store.dynamicFolder(d), ec);
        } else {
            kept.push_back(d);
        }
    }
    st.dynamic = kept;
    // The copy aimed at a deleted drop box is forgotten. Otherwise a new partition in the same
    // slot could receive the remaining hash parts meant for the old one.
    if (st.copySlotBits & bits) {
        st.copyHeader = false;
        st.hashParts.clear();
    }
    return {KS_SUCCESS, "", "dynamic partitions " + hex(bits) + " deleted"};
}

// The first byte of req[from, to) that is not zero, or -1.
static int firstNonZero(const uint8_t* req, int from, int to) {
    for (int i = from; i < to; ++i)
        if (req[i] != 0)
            return i;
    return -1;
}

Controller::Reply Controller::hashHeader(const uint8_t* req, json& line) {
    State& st = m_store.state();
    uint8_t bits = req[7];
    line["dynamic_bits"] = bits;
    // The old copy is dropped before the new header is checked, so a refused header also cancels
    // what was under way.
    st.copyHeader = false;
    st.hashParts.clear();
    if (int at = firstNonZero(req, 8, 13); at >= 0)
        return {KS_INVALID, "secure update header: reserved byte " + std::to_string(at) + " is " + hex(req[at]), ""};
    // bits & (bits - 1) is 0 for a single bit: 0x04 gives 0, 0x06 gives 0x04 and is refused. Zero
    // would pass that test too, so it has its own. hashData relies on exactly one bit being
    // stored.
    if (req[6] != 0 || bits == 0 || (bits & (bits - 1)) != 0 || !(bits & m_store.dynamicBitmap()))
        return {KS_BMAP_INVALID, "drop box slot bits " + hex(req[6]) + " " + hex(bits) + " name no single dynamic partition",
                ""};
    st.copyHeader = true;
    st.copySlotBits = bits;
    return {};
}

// The hash comes in four parts of 10, 10, 10 and 2 lower-case hexadecimal characters from
// byte 6 on; the bytes after a part are reserved and 0. A part out of shape spoils the copy:
// the header has to be sent again.
Controller::Reply Controller::hashData(const uint8_t* req, json& line) {
    State& st = m_store.state();
    std::string part;
    // Stops at the first zero or after ten bytes; what lies behind it is left to the stray check.
    for (int i = 6; i < 16 && req[i]; ++i)
        part += char(req[i]);
    line["hash_part"] = part;
    if (!st.copyHeader)
        return {KS_FAILURE, "hash data without an UPDATEHASHHDR", ""};
    const size_t number = st.hashParts.size() + 1;
    const size_t want = number < 4 ? 10 : 2;
    // The search starts where the part should end at the latest. A fourth part of three characters
    // is searched from byte 8 and its third character is reported; a full part of ten leaves only
    // byte 16 to check.
    int stray = firstNonZero(req, int(6 + std::min(part.size(), want)), 17);
    if (part.size() != want || part.find_first_not_of("0123456789abcdef") != std::string::npos || stray >= 0) {
        st.copyHeader = false;
        st.hashParts.clear();
        return {KS_INVALID,
                "hash part " + std::to_string(number) + " must be " + std::to_string(want) +
                    " lower-case hexadecimal characters from byte 6, then zeros; got \"" + part + "\"" +
                    (stray >= 0 ? ", byte " + std::to_string(stray) + " is " + hex(req[stray]) : ""),
                ""};
    }
    st.hashParts.push_back(part);
    line["part"] = st.hashParts.size();
    if (st.hashParts.size() < 4)
        return {};
    std::string hash;
    for (const std::string& p : st.hashParts)
        hash += p;
    // Cleared before the copy is tried, so whatever comes of it, even a drop box still attached,
    // the host must start again with a new header.
    st.hashParts.clear();
    st.copyHeader = false;
    line["hash"] = hash;
    if (hash.size() != 32 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
        return {KS_FAILURE, "hash \"" + hash + "\" is not 32 lower-case hexadecimal characters", ""};
    // Turns the single bit into its slot number, 0x08 into 3. The loop ends because hashHeader
    // stores no empty bit set.
    int slot = 0;
    while (!(st.copySlotBits & (1u << slot)))
        ++slot;
    const DynamicPartition* drop = m_store.dynamicInSlot(slot);
    if (!drop)
        return {KS_BMAP_INVALID, "the drop box is gone", ""};
    // Looked at only now, so the drop box may still be attached during the first three parts but
    // must be detached before the fourth.
    if (st.attachedDynamic & st.copySlotBits)
        return {KS_PARTITIONS_ATTACHED, "the drop box is still attached to the host", ""};
    CopyRequest rq{m_store.dynamicFolder(*drop), hash, static_cast<unsigned long long>(drop->units) * kUnitBytes,
                   st.attachedStatic, m_fault};
    // The copy is carried out here in full, before the reply. A work time set for the command
    // delays only when its outcome is reported.
    CopyResult c = carryOutUpdate(m_store, rq);
    line["actions"] = c.actions;
    // What the store received, byte for byte, for tests to compare with what the host meant.
    if (c.haveXml)
        line["update_xml"] = c.updateXml;
    if (!c.corrupted.empty())
        line["corrupted"] = c.corrupted;
    if (!c.ok)
        return {c.status, "secure copy refused: " + c.reason, ""};
    return {KS_SUCCESS, "", "secure copy carried out " + std::to_string(c.actions.size()) + " entries"};
}

Controller::Reply Controller::status(const uint8_t* req, uint8_t* rsp, json& line) {
    State& st = m_store.state();
    // Byte 5 names the sub-command asked about, and byte 5 of the reply carries its outcome; byte
    // 2 is the status of this query itself.
    uint8_t watched = req[5];
    line["watched"] = watched;
    auto it = st.status.find(std::to_string(watched));
    if (it == st.status.end())
        return {KS_FAILURE, "no status known for sub-command " + hex(watched), ""};
    // Polls are used up before the clock counts: with polls at 2, two queries are told pending and
    // the third goes by readyMs. The final status is not consumed, so it can be read again.
    if (it->second.pollsLeft > 0) {
        --it->second.pollsLeft;
        rsp[5] = KS_PENDING;
    } else if (mgmtsim::nowMs() < it->second.readyMs) {
        rsp[5] = KS_PENDING;
    } else {
        rsp[5] = it->second.final;
    }
    line["watched_status"] = rsp[5];
    return {};
}

// Forgets sessions, outcomes and any copy under way, then sets the two limits
// answeredWithoutCommand goes by. The reset request itself is not counted, as the limits are set
// while it is being answered. Fault counters are left alone, so a fault's skipped hits carry on
// across a reset.
void Controller::coldReset() {
    State& st = m_store.state();
    m_store.detachEverything();
    st.sessions.clear();
    st.status.clear();
    st.copyHeader = false;
    st.hashParts.clear();
    st.resetUntilMs = mgmtsim::nowMs() + m_store.topology().resetMs;
    st.resetRequestsLeft = m_store.topology().resetRequests;
}

} // namespace mgmtsim
