#include "SecureCopy.h"

#include "DeviceNames.h"
#include "FatNames.h"
#include "FatVolume.h"
#include "Md5.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace mgmtsim {

namespace {

struct Entry {
    int index = 0; // position in the document, from 1
    std::string order, hash, source, sourceKarst, destination, mode, algorithm;
    bool hasAlgorithm = false;
};

// A path below a base folder: relative, no empty, "." or ".." component, and no existing
// component that is a link, so nothing in the drop box or a partition can point elsewhere.
// Both are FAT volumes: every name must be one FAT holds, and an existing entry is found
// without regard to letter case (a copy to "fw1.ROM" replaces "FW1.rom", keeping its name).
bool safeJoin(const std::string& base, const std::string& rel, std::string& out, std::string& why) {
    if (rel.empty() || rel[0] == '/') {
        why = "path \"" + rel + "\" is not a relative path";
        return false;
    }
    std::string path = base;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t slash = rel.find('/', start);
        std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
            why = "path \"" + rel + "\" has an empty, \".\" or \"..\" component";
            return false;
        }
        const std::string problem = fatNameProblem(part);
        if (!problem.empty()) {
            why = "path \"" + rel + "\" has a name FAT cannot hold (" + problem + ")";
            return false;
        }
        const std::string entry = fatFindEntry(path, part);
        path += "/" + (entry.empty() ? part : entry);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            why = "path \"" + rel + "\" passes through a link";
            return false;
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    out = path;
    return true;
}

// What the checks of one document need to know of the store.
struct Context {
    const KarstStore& store;
    const std::string& drop;
    uint8_t attachedStatic;
    bool attachedRefusal = false; // set when a partition named is attached to the host
};

// A store path: a partition label in any letter case, "/", and a path inside it. The store
// writes only to partitions the host has let go of: a volume mounted on both sides at once
// would be corrupted.
bool storePath(Context& ctx, const std::string& text, std::string& out, std::string& why, bool allowRoot = false) {
    const KarstStore& store = ctx.store;
    size_t slash = text.find('/');
    std::string label = text.substr(0, slash);
    const StaticPartition* p = store.staticByLabel(label);
    if (!p) {
        why = "\"" + text + "\" names no partition of the store";
        return false;
    }
    if (ctx.attachedStatic & (1u << p->slot)) {
        why = "partition " + p->label + " is attached to the host";
        ctx.attachedRefusal = true;
        return false;
    }
    std::string rest = slash == std::string::npos ? "" : text.substr(slash + 1);
    if (rest.empty()) {
        if (!allowRoot) {
            why = "\"" + text + "\" names a whole partition";
            return false;
        }
        out = store.staticFolder(*p);
        return true;
    }
    return safeJoin(store.staticFolder(*p), rest, out, why);
}

bool isRegular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool parentIsDirectory(const std::string& path) {
    return isDirectory(fs::path(path).parent_path().string());
}

std::string readFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = bool(in) || in.eof();
    return bytes;
}

std::string text(xmlNode* node) {
    xmlChar* c = xmlNodeGetContent(node);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
}

// The store carries the entries out by their order numbers, so each File needs one of its
// own; and it takes no default for the algorithm that checks a destination.
bool checkEntry(const Entry& e, std::set<std::string>& orders, std::string& why) {
    std::string where = "update.xml: File " + std::to_string(e.index);
    if (e.order.empty() || e.order.size() > 10 || e.order.find_first_not_of("0123456789") != std::string::npos) {
        why = where + " has no decimal order number";
        return false;
    }
    if (!orders.insert(e.order).second) {
        why = where + " repeats order number " + e.order;
        return false;
    }
    if (!e.destination.empty() && !e.hasAlgorithm) {
        why = where + " has a Destination but no Algorithm element";
        return false;
    }
    return true;
}

bool parseUpdateXml(const std::string& bytes, std::vector<Entry>& entries, std::string& why) {
    std::set<std::string> orders;
    xmlDoc* doc = xmlReadMemory(bytes.data(), int(bytes.size()), "update.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        why = "update.xml is not well-formed";
        return false;
    }
    bool ok = true;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || xmlStrcmp(root->name, BAD_CAST "KARST_Update") != 0) {
        why = "update.xml: the root element is not KARST_Update";
        ok = false;
    }
    int index = 0;
    for (xmlNode* f = ok ? root->children : nullptr; ok && f; f = f->next) {
        if (f->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrcmp(f->name, BAD_CAST "File") != 0) {
            why = std::string("update.xml: unexpected element ") + reinterpret_cast<const char*>(f->name);
            ok = false;
            break;
        }
        Entry e;
        e.index = ++index;
        if (xmlChar* order = xmlGetProp(f, BAD_CAST "order")) {
            e.order = reinterpret_cast<const char*>(order);
            xmlFree(order);
        }
        std::map<std::string, std::string*> fields = {{"Hash", &e.hash},           {"Source", &e.source},
                                                      {"SourceKARST", &e.sourceKarst}, {"Destination", &e.destination},
                                                      {"Mode", &e.mode},           {"Algorithm", &e.algorithm}};
        std::map<std::string, int> seen;
        for (xmlNode* c = f->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            std::string name = reinterpret_cast<const char*>(c->name);
            auto it = fields.find(name);
            if (it == fields.end() || seen[name]++) {
                why = "update.xml: File " + std::to_string(e.index) + " has " +
                      (it == fields.end() ? "an unknown" : "a repeated") + " element " + name;
                ok = false;
                break;
            }
            *it->second = text(c);
            if (name == "Algorithm")
                e.hasAlgorithm = true;
        }
        if (ok)
            ok = checkEntry(e, orders, why);
        entries.push_back(e);
    }
    xmlFreeDoc(doc);
    return ok;
}

struct Step {
    const Entry* entry;
    std::string from; // drop box file or store path resolved
    std::string to;
};

// Checks one entry completely before anything is carried out.
bool plan(Context& ctx, const Entry& e, Step& step, std::string& why) {
    const std::string& drop = ctx.drop;
    step.entry = &e;
    const std::string& m = e.mode;
    if (!e.algorithm.empty() && e.algorithm != "MD5" && e.algorithm != "SHA1") {
        why = "unknown algorithm \"" + e.algorithm + "\"";
        return false;
    }
    if (m == "filecopy" || m == "fileappend") {
        if (e.algorithm == "SHA1") {
            why = "SHA1 hashes are not supported";
            return false;
        }
        if (!safeJoin(drop, e.source, step.from, why))
            return false;
        if (!isRegular(step.from)) {
            why = "drop box file \"" + e.source + "\" is missing";
            return false;
        }
        // The host writes lower-case hexadecimal; the store compares the text as it stands.
        std::string actual = md5File(step.from);
        if (e.hash != actual) {
            why = "hash of drop box file \"" + e.source + "\" is " + actual + ", update.xml says \"" + e.hash + "\"";
            return false;
        }
        return storePath(ctx, e.destination, step.to, why);
    }
    if (m == "filemove" || m == "dirmove")
        return storePath(ctx, e.sourceKarst, step.from, why) && storePath(ctx, e.destination, step.to, why);
    if (m == "filedelete" || m == "dirmake")
        return storePath(ctx, e.destination, step.to, why);
    if (m == "dirdelete")
        return storePath(ctx, e.destination.empty() ? e.sourceKarst : e.destination, step.to, why);
    why = "mode \"" + m + "\" is not carried out";
    return false;
}

bool appendFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::app);
    out << in.rdbuf();
    return bool(in) && bool(out);
}

bool execute(const Step& s, std::string& why) {
    const std::string& m = s.entry->mode;
    std::error_code ec;
    if (m == "filecopy") {
        if (!parentIsDirectory(s.to) || isDirectory(s.to)) {
            why = "destination folder missing or destination is a folder";
            return false;
        }
        fs::copy_file(s.from, s.to, fs::copy_options::overwrite_existing, ec);
    } else if (m == "fileappend") {
        if (!isRegular(s.to)) {
            why = "file to append to does not exist";
            return false;
        }
        if (!appendFile(s.from, s.to))
            ec = std::make_error_code(std::errc::io_error);
    } else if (m == "filemove" || m == "dirmove") {
        bool file = m == "filemove";
        if (file ? !isRegular(s.from) : !isDirectory(s.from)) {
            why = std::string("source ") + (file ? "file" : "folder") + " does not exist";
            return false;
        }
        if (!parentIsDirectory(s.to) || (file ? isDirectory(s.to) : fs::exists(fs::symlink_status(s.to)))) {
            why = "destination folder missing or destination taken";
            return false;
        }
        fs::rename(s.from, s.to, ec);
    } else if (m == "filedelete") {
        if (!isRegular(s.to)) {
            why = "file to delete does not exist";
            return false;
        }
        fs::remove(s.to, ec);
    } else if (m == "dirdelete") {
        if (!isDirectory(s.to)) {
            why = "folder to delete does not exist";
            return false;
        }
        fs::remove_all(s.to, ec);
    } else if (m == "dirmake") {
        if (fs::exists(fs::symlink_status(s.to)) && !isDirectory(s.to)) {
            why = "a file is in the way of the folder";
            return false;
        }
        fs::create_directories(s.to, ec);
    }
    if (ec) {
        why = ec.message();
        return false;
    }
    return true;
}

// Each partition is a FAT volume of its size: a file copied or appended past its room fails
// there. An append is cut back to the size it had; a copied file is gone (the one it
// replaced was overwritten by then).
bool roomOnPartition(const KarstStore& store, const Step& s, uint64_t sizeBefore, std::string& why) {
    const std::string& m = s.entry->mode;
    if (m != "filecopy" && m != "fileappend")
        return true;
    const StaticPartition* p = store.staticByLabel(s.entry->destination.substr(0, s.entry->destination.find('/')));
    if (!p || p->sizeMib == 0)
        return true;
    FatLayout layout = fatLayout(uint64_t(p->sizeMib) << 20);
    std::string over;
    if (fatFits(layout, fatUsage(store.staticFolder(*p), layout), over))
        return true;
    why = "no room on " + p->label + ": " + over;
    std::error_code ec;
    if (m == "fileappend")
        fs::resize_file(s.to, sizeBefore, ec);
    else
        fs::remove(s.to, ec);
    return false;
}

// An injected fault flips one byte of a file the copy placed, as a failing flash cell would.
std::string corruptCopy(const std::vector<Step>& steps, const json& fault) {
    std::string suffix = fault.value("corrupt_copy", "");
    for (const Step& s : steps) {
        const std::string& m = s.entry->mode;
        if ((m != "filecopy" && m != "fileappend") || s.entry->destination.size() < suffix.size() ||
            s.entry->destination.compare(s.entry->destination.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::fstream f(s.to, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0, std::ios::end);
        long long size = f.tellg();
        if (!f || size <= 0)
            return "";
        long long at = fault.value("offset", 0LL) % size;
        char c = 0;
        f.seekg(at);
        f.get(c);
        f.seekp(at);
        f.put(char(c ^ fault.value("xor", 1)));
        return f ? s.entry->destination : "";
    }
    return "";
}

// update.xml from the drop box, its hash checked; the room its files take checked.
bool readUpdateXml(const CopyRequest& rq, CopyResult& r) {
    std::string xmlPath = rq.dropFolder + "/update.xml";
    if (!isRegular(xmlPath)) {
        r.reason = "update.xml is missing from the drop box";
        return false;
    }
    bool readOk = false;
    r.updateXml = readFile(xmlPath, readOk);
    if (!readOk) {
        r.reason = "update.xml cannot be read";
        return false;
    }
    r.haveXml = true;
    std::string actual = md5Hex(r.updateXml);
    if (actual != rq.hash) {
        r.reason = "update.xml MD5 is " + actual + ", the host sent \"" + rq.hash + "\"";
        return false;
    }
    FatLayout layout = fatLayout(rq.capacityBytes);
    std::string why;
    if (!fatFits(layout, fatUsage(rq.dropFolder, layout), why)) {
        r.reason = "drop box of " + std::to_string(rq.capacityBytes) + " bytes overfilled: " + why;
        return false;
    }
    return true;
}

} // namespace

CopyResult carryOutUpdate(const KarstStore& store, const CopyRequest& rq) {
    CopyResult r;
    std::vector<Entry> entries;
    if (!readUpdateXml(rq, r) || !parseUpdateXml(r.updateXml, entries, r.reason))
        return r;
    // The entries run one after the other: each is checked when its turn comes, and the
    // first one that fails stops the rest, the ones before it staying done.
    Context ctx{store, rq.dropFolder, rq.attachedStatic};
    std::vector<Step> steps(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Step& s = steps[i];
        std::string why;
        if (!plan(ctx, entries[i], steps[i], why)) {
            r.reason = "File " + std::to_string(entries[i].index) + " (" + entries[i].mode + "): " + why;
            if (ctx.attachedRefusal)
                r.status = KS_PARTITIONS_ATTACHED;
            return r;
        }
        json action = {{"order", s.entry->order}, {"mode", s.entry->mode}, {"destination", s.entry->destination}};
        if (!s.entry->source.empty())
            action["source"] = s.entry->source;
        if (!s.entry->sourceKarst.empty())
            action["source_karst"] = s.entry->sourceKarst;
        std::error_code ec;
        const uint64_t sizeBefore = isRegular(s.to) ? uint64_t(fs::file_size(s.to, ec)) : 0;
        if (!execute(s, why) || !roomOnPartition(store, s, sizeBefore, why)) {
            r.reason = "File " + std::to_string(s.entry->index) + " (" + s.entry->mode + " " +
                       s.entry->destination + "): " + why;
            action["failed"] = why;
            r.actions.push_back(action);
            return r;
        }
        r.actions.push_back(action);
    }
    if (rq.fault && rq.fault->contains("corrupt_copy"))
        r.corrupted = corruptCopy(steps, *rq.fault);
    r.ok = true;
    r.status = KS_SUCCESS;
    return r;
}

} // namespace mgmtsim
