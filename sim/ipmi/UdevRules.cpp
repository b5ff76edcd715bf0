/*
 * Works out which names under /dev a volume with a given label would get from the host's installed
 * rules, without running udev. udevNamesFor reads the rules files in order, parses each rule line
 * into keys and applies those keys to a single Event. That Event is shared by the lines of every
 * file, so a property or program result set by one rule can be matched or substituted by a later
 * one, and order matters throughout. Programs are not executed: their command text is recognised
 * and the label stands in for their output.
 */
#include "UdevRules.h"

#include "MgmtWorld.h"

#include <algorithm>
#include <dirent.h>
#include <fnmatch.h>
#include <fstream>
#include <map>

namespace mgmtsim {

namespace {

// The simulated event: a USB disk appearing as sdb.
const char* const kKernel = "sdb";
// Reaches a name only through %N or $tempnode in a SYMLINK or NAME value; PROGRAM and IMPORT texts
// are examined without substitution.
const char* const kTempNode = "/dev/.tmp-8-16";

struct Key {
    std::string name, attr, op, value; // name{attr} op "value"
};

// One rule line: comma-separated keys. False when the line does not parse.
bool parseRule(const std::string& line, std::vector<Key>& keys) {
    // i never passes n, which the compare below relies on, as std::string::compare throws when its
    // start lies beyond the end. For KERNEL=="sd?", SYMLINK+="fw" the first pass stores KERNEL, ==
    // and sd?, then skip() moves over the comma and blank to SYMLINK.
    size_t i = 0, n = line.size();
    auto skip = [&] {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == ','))
            i++;
    };
    for (skip(); i < n; skip()) {
        Key k;
        while (i < n && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_'))
            k.name += line[i++];
        if (i < n && line[i] == '{') {
            size_t close = line.find('}', i);
            if (close == std::string::npos)
                return false;
            k.attr = line.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        // The two-character operators come before "=": otherwise "==" would be read as "=" and its
        // second character would fail the quote check below.
        for (const char* op : {"==", "!=", "+=", ":=", "="})
            if (line.compare(i, std::char_traits<char>::length(op), op) == 0) {
                k.op = op;
                i += k.op.size();
                break;
            }
        if (k.name.empty() || k.op.empty() || i >= n || line[i] != '"')
            return false;
        // The value runs to the next double quote; a backslash does not escape one.
        size_t end = line.find('"', i + 1);
        if (end == std::string::npos)
            return false;
        k.value = line.substr(i + 1, end - i - 1);
        i = end + 1;
        keys.push_back(k);
    }
    return !keys.empty();
}

// udev patterns: shell globs, with "|" between alternatives.
bool matches(const std::string& pattern, const std::string& value) {
    // With pattern "hd*|sd?" and value "sdb", the first bar is at 3 and "hd*" fails; start becomes
    // 4 and "sd?" matches. An empty pattern still gets one pass and matches only an empty value.
    size_t start = 0;
    while (true) {
        size_t bar = pattern.find('|', start);
        std::string alt = pattern.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (fnmatch(alt.c_str(), value.c_str(), 0) == 0)
            return true;
        if (bar == std::string::npos)
            return false;
        start = bar + 1;
    }
}

// Every word must occur somewhere as a substring; order and word boundaries play no part, so "-l"
// is also found in "--label".
bool mentions(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.find(w) == std::string::npos)
            return false;
    return true;
}

struct Event {
    std::string label;
    std::map<std::string, std::string> env; // imported properties
    std::string result;                     // output of the last PROGRAM
    bool haveResult = false;
};

// The programs a rule may run for a FAT volume: vol_id and blkid, as far as labels go.
void runImport(const std::string& program, Event& e) {
    if (mentions(program, {"vol_id", "--export"}) || mentions(program, {"blkid", "udev"})) {
        // These stay in the Event after the rule ends, so later rules can test or substitute them
        // without importing again.
        e.env["ID_FS_USAGE"] = "filesystem";
        e.env["ID_FS_TYPE"] = "vfat";
        e.env["ID_FS_LABEL"] = e.label;
    }
}

void runProgram(const std::string& program, Event& e) {
    // Cleared first, so after a program not recognised here a RESULT key compares against an empty
    // string, not an earlier program's output.
    e.haveResult = false;
    if (mentions(program, {"vol_id", "-l"}) || mentions(program, {"vol_id", "--label"}) ||
        mentions(program, {"blkid", "LABEL"})) {
        e.result = e.label;
        e.haveResult = true;
    }
}

// $env{X} / %E{X}, %c / $result, %k / $kernel, %N / $tempnode. Anything else stays.
std::string substitute(const std::string& v, const Event& e) {
    // Replaced text goes straight to out and is not scanned again, so a "%k" inside a label stays
    // as it is. With result "FW", "%k-%c" becomes "sdb-FW". An opening $env{ without its closing
    // brace is copied literally.
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        auto word = [&](const char* w) { return v.compare(i, std::char_traits<char>::length(w), w) == 0; };
        if (word("$env{") || word("%E{")) {
            size_t close = v.find('}', i);
            if (close != std::string::npos) {
                size_t open = v.find('{', i);
                auto it = e.env.find(v.substr(open + 1, close - open - 1));
                out += it == e.env.end() ? "" : it->second;
                i = close;
                continue;
            }
        }
        const std::pair<const char*, std::string> simple[] = {
            {"%c", e.result},  {"$result", e.result},    {"%k", kKernel}, {"$kernel", kKernel},
            {"%N", kTempNode}, {"$tempnode", kTempNode}, {"%%", "%"},     {"$$", "$"}};
        bool done = false;
        for (auto& [w, text] : simple)
            if (word(w)) {
                out += text;
                // One less than the placeholder's length, because the loop's own i++ takes the
                // last step.
                i += std::char_traits<char>::length(w) - 1;
                done = true;
                break;
            }
        if (!done)
            out += v[i];
    }
    return out;
}

// What a match key compares against; false for keys this udev does not know here.
bool eventValue(const Key& k, const Event& e, std::string& value) {
    if (k.name == "ACTION")
        value = "add";
    else if (k.name == "KERNEL")
        value = kKernel;
    else if (k.name == "SUBSYSTEM")
        value = "block";
    else if (k.name == "SUBSYSTEMS" || k.name == "BUS")
        value = "usb";
    else if (k.name == "RESULT" && e.haveResult)
        value = e.result;
    else if (k.name == "ENV" && e.env.count(k.attr))
        value = e.env.at(k.attr);
    else if (k.name == "ENV" || k.name == "RESULT")
        value = "";
    else
        return false;
    return true;
}

// ENV is left out of the single "=" list because ENV{X}="y" sets a property; applyRule passes over
// such a key instead of comparing it.
bool isMatchKey(const Key& k) {
    if (k.op == "==" || k.op == "!=")
        return true;
    // Older rules write matches with a single "=" as well.
    static const char* const olderMatches[] = {"ACTION",     "KERNEL", "SUBSYSTEM",
                                               "SUBSYSTEMS", "BUS",    "RESULT"};
    return k.op == "=" && std::find_if(std::begin(olderMatches), std::end(olderMatches),
                                       [&](const char* m) { return k.name == m; }) != std::end(olderMatches);
}

void splitNames(const std::string& text, std::vector<std::string>& names) {
    size_t start = 0;
    while (start < text.size()) {
        size_t blank = text.find(' ', start);
        std::string n = text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        if (!n.empty())
            names.push_back(n);
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
}

// Applies one rule; names it gives are appended.
void applyRule(const std::vector<Key>& keys, Event& e, std::vector<std::string>& names) {
    // Names are held here until the whole rule has matched, so a failing key drops even those
    // listed before it. Keys run left to right: a RESULT key or %c sees only programs already
    // reached, and what IMPORT or PROGRAM put in the Event remains even if a later key fails.
    std::vector<std::string> given;
    for (const Key& k : keys) {
        if (isMatchKey(k)) {
            std::string value;
            if (!eventValue(k, e, value))
                return; // a key this udev cannot judge: the rule does not apply
            // For "==" the right side is true, so a mismatch ends the rule; for "!=" it is false,
            // so a match does.
            if (matches(k.value, value) != (k.op != "!="))
                return;
        } else if (k.name == "IMPORT" && k.attr == "program") {
            runImport(k.value, e);
        } else if (k.name == "PROGRAM") {
            runProgram(k.value, e);
        } else if (k.name == "SYMLINK" || k.name == "NAME") {
            splitNames(substitute(k.value, e), given);
        }
    }
    names.insert(names.end(), given.begin(), given.end());
}

// A file that cannot be opened yields no lines, which lets rulesFiles list udev.rules without
// checking that it exists.
std::vector<std::string> readRuleLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string pending;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        line = pending + line;
        pending.clear();
        // Tested after continuation lines are joined, so a comment ending in a backslash takes the
        // next line with it.
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#')
            lines.push_back(line.substr(first));
    }
    return lines;
}

std::vector<std::string> rulesFiles() {
    std::vector<std::string> files;
    std::string dir = hostRoot() + "/etc/udev/rules.d";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* ent = ::readdir(d)) {
            std::string n = ent->d_name;
            if (n.size() > 6 && n.compare(n.size() - 6, 6, ".rules") == 0)
                files.push_back(dir + "/" + n);
        }
        ::closedir(d);
    }
    // readdir promises no order, while the rules depend on it. udev.rules is added after the sort
    // so that it comes last whatever the other names are.
    std::sort(files.begin(), files.end());
    files.push_back(hostRoot() + "/etc/udev/udev.rules");
    return files;
}

} // namespace

UdevNaming udevNamesFor(const std::string& label) {
    UdevNaming out;
    // A udev daemon that was stopped (killall udevd) and not started again names nothing.
    json host = tarnsim::readState("host");
    // A missing state, daemons object or udevd entry counts as running; only an explicit false
    // stops the naming.
    if (host.is_object() && host.contains("daemons") && host["daemons"].is_object() &&
        host["daemons"].value("udevd", true) == false) {
        out.why = "udevd is not running";
        return out;
    }
    Event e;
    e.label = label;
    int files = 0;
    for (const std::string& path : rulesFiles()) {
        std::vector<std::string> lines = readRuleLines(path);
        // Counts files with at least one rule line, parsable or not, so that the reason can tell
        // an absence of rules from rules that gave no name.
        files += lines.empty() ? 0 : 1;
        for (const std::string& line : lines) {
            std::vector<Key> keys;
            if (parseRule(line, keys))
                applyRule(keys, e, out.names);
        }
    }
    if (out.names.empty())
        out.why = files == 0 ? "no udev rules installed" : "no installed udev rule names the volume " + label;
    return out;
}

} // namespace mgmtsim
