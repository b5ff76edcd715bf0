#include "SecureCopy.h"

#include "DeviceNames.h"
#include "Md5.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace mgmtsim {

namespace {

struct Entry {
    int index = 0; // position in the document, from 1
    std::string order, hash, source, sourceKarst, destination, mode, algorithm;
};

// A path below a base folder: relative, no empty, "." or ".." component, and no existing
// component that is a link, so nothing in the drop box or a partition can point elsewhere.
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
        path += "/" + part;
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

// A store path: a partition label in any letter case, "/", and a path inside it.
bool storePath(const KarstStore& store, const std::string& text, std::string& out, std::string& why,
               bool allowRoot = false) {
    size_t slash = text.find('/');
    std::string label = text.substr(0, slash);
    const StaticPartition* p = store.staticByLabel(label);
    if (!p) {
        why = "\"" + text + "\" names no partition of the store";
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

unsigned long long folderBytes(const std::string& folder) {
    unsigned long long total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec))
            total += it->file_size(ec);
    return total;
}

std::string text(xmlNode* node) {
    xmlChar* c = xmlNodeGetContent(node);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
}

bool parseUpdateXml(const std::string& bytes, std::vector<Entry>& entries, std::string& why) {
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
        }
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
bool plan(const KarstStore& store, const std::string& drop, const Entry& e, Step& step, std::string& why) {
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
        std::string actual = md5File(step.from);
        if (lowerCase(e.hash) != actual) {
            why = "hash of drop box file \"" + e.source + "\" is " + actual + ", update.xml says \"" + e.hash + "\"";
            return false;
        }
        return storePath(store, e.destination, step.to, why);
    }
    if (m == "filemove" || m == "dirmove")
        return storePath(store, e.sourceKarst, step.from, why) && storePath(store, e.destination, step.to, why);
    if (m == "filedelete" || m == "dirmake")
        return storePath(store, e.destination, step.to, why);
    if (m == "dirdelete")
        return storePath(store, e.destination.empty() ? e.sourceKarst : e.destination, step.to, why);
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

} // namespace

CopyResult carryOutUpdate(const KarstStore& store, const std::string& dropFolder, const std::string& hash,
                          unsigned long long capacityBytes) {
    CopyResult r;
    std::string xmlPath = dropFolder + "/update.xml";
    if (!isRegular(xmlPath)) {
        r.reason = "update.xml is missing from the drop box";
        return r;
    }
    bool readOk = false;
    std::string bytes = readFile(xmlPath, readOk);
    if (!readOk) {
        r.reason = "update.xml cannot be read";
        return r;
    }
    std::string actual = md5Hex(bytes);
    if (actual != lowerCase(hash)) {
        r.reason = "update.xml MD5 is " + actual + ", the host sent \"" + hash + "\"";
        return r;
    }
    unsigned long long used = folderBytes(dropFolder);
    if (used > capacityBytes) {
        r.reason = "drop box holds " + std::to_string(used) + " bytes, more than its " +
                   std::to_string(capacityBytes);
        return r;
    }
    std::vector<Entry> entries;
    if (!parseUpdateXml(bytes, entries, r.reason))
        return r;
    std::vector<Step> steps(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string why;
        if (!plan(store, dropFolder, entries[i], steps[i], why)) {
            r.reason = "File " + std::to_string(entries[i].index) + " (" + entries[i].mode + "): " + why;
            return r;
        }
    }
    for (const Step& s : steps) {
        std::string why;
        json action = {{"order", s.entry->order}, {"mode", s.entry->mode}, {"destination", s.entry->destination}};
        if (!s.entry->source.empty())
            action["source"] = s.entry->source;
        if (!s.entry->sourceKarst.empty())
            action["source_karst"] = s.entry->sourceKarst;
        if (!execute(s, why)) {
            r.reason = "File " + std::to_string(s.entry->index) + " (" + s.entry->mode + " " +
                       s.entry->destination + "): " + why;
            action["failed"] = why;
            r.actions.push_back(action);
            return r;
        }
        r.actions.push_back(action);
    }
    r.ok = true;
    return r;
}

} // namespace mgmtsim
