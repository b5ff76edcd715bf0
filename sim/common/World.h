// The simulated server's shared core: the world folder, its topology files, the persistent
// device state, the journal, the virtual clock and fault injection.
//
// Every simulated platform piece (storage libraries, host interposer, management controller)
// links this library, so that all of them agree on where things live and how several
// processes share them. Nothing here knows about a particular device kind.
#ifndef TARN_SIM_WORLD_H
#define TARN_SIM_WORLD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnsim {

using json = nlohmann::json;

// Environment variable naming the world folder.
constexpr const char* WORLD_ENV = "TARN_SIM_WORLD";

// The world folder from TARN_SIM_WORLD, without a trailing slash; empty when unset.
std::string worldDir();
// worldDir() + "/" + name; empty when no world is selected.
std::string worldPath(const std::string& name);

// Reads a JSON file; false (and `out` null) when it is missing or malformed. `error` gets
// a one-line reason when given.
bool readJsonFile(const std::string& path, json& out, std::string* error = nullptr);

// A topology file of the world (for example "storage.json"); null when absent or broken.
// Read once per process and cached: the topology describes the machine and does not change
// while a program runs.
const json& topology(const std::string& name);
void resetTopologyCache(); // for tests that rewrite the world between cases

// Numbers in topology files may be JSON numbers or strings: hexadecimal with "0x"
// ("0x1F0A") or decimal without a leading zero ("31", "0"). Any other string ("1F0A",
// "010", "", "abc") is a mistake in the world and throws BadNumber rather than reading as
// 0 or as octal. Values that are no string or number (absent, null) give the fallback.
struct BadNumber : std::runtime_error {
    using std::runtime_error::runtime_error;
};
uint64_t toU64(const json& v, uint64_t fallback = 0);
// obj[key] as a number, the fallback when obj has no such member; a BadNumber names the key.
uint64_t number(const json& obj, const std::string& key, uint64_t fallback = 0);

// Persistent state: world/state/NAME.json, read-modify-written under an exclusive lock so
// that several processes may update it. The callback may change the document; it is
// written back atomically (temporary file and rename) when the callback returns true.
json readState(const std::string& name);
void updateState(const std::string& name, const std::function<bool(json&)>& change);

// The journal: world/journal.jsonl, one JSON object per line. The line is written with one
// write() on an O_APPEND descriptor under an exclusive lock, so lines of several processes
// never interleave. Adds "seq" (per process), "pid", "src" and "vtime_ms" (virtual time).
void journal(const std::string& src, json entry);
// All entries of the journal, in order (for tests).
std::vector<json> readJournal();

// Virtual clock. The offset (nanoseconds added to the real clocks) lives in
// world/state/clock and is shared by every process of the world. Without a world it is
// per process.
int64_t clockOffsetNs();
void advanceClockNs(int64_t ns);
// Real CLOCK_MONOTONIC plus the offset, in milliseconds: what simulated devices use to
// time their own behaviour (for example how long a unit stays not ready).
int64_t virtualMonotonicMs();
// The offset alone, in milliseconds: how long the programs of the world have slept. Real
// time does not count, so that whatever is timed by it takes the same number of a program's
// waits however slowly the machine runs the test.
int64_t sleptMs();

// Fault injection. A fault is an object of a topology file's "faults" array:
//   {"match": {"cmdType": 6, "cmd": 0, "ctrl": 0, "device": 8, "opcode": 59},
//    "skip": 0, "count": 1, ...action fields...}
// It fires for a command whose fields include every key of "match" with an equal value
// (numbers may be written as strings such as "0x3B"). "skip" matching commands pass before
// it fires; it then fires "count" times (absent: for ever). Hits are counted in
// world/state/faults-NAME.json, so the counts hold across processes of one world.
// Returns the first firing fault's object, or null. A firing fault with "signal": N raises
// signal N in the calling process (the program under test) before it returns.
json matchFault(const std::string& name, const json& faults, const json& fields);
// Raises the signal a fault names, if any.
void raiseFaultSignal(const json& fault);

// Small helpers shared by the simulators.
std::string hex(const void* data, size_t size);      // lower-case, no separators
std::vector<uint8_t> unhex(const std::string& text); // ignores blanks, ':' and '-'
uint32_t crc32Zlib(const void* data, size_t size);   // the zlib CRC-32, for journal digests
uint32_t crc32Bzip2(const void* data, size_t size);  // MSB-first CRC-32 of firmware files

// Texts of devices and images are bytes, JSON strings are UTF-8: a text that is not valid
// UTF-8 is kept as {"hex": "..."} (its bytes in hex), any other as a plain string. textOf
// reads either form back (topology files may use the hex form too), else the fallback.
json storableText(const std::string& text);
std::string textOf(const json& value, const std::string& fallback = std::string());

} // namespace tarnsim

#endif
