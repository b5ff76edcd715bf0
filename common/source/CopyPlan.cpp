/*
 * Holds the decisions of a copy apart from carrying them out: the update.xml text, what each drop
 * box pass packs, how the repository folders rotate, which names and component IDs are acceptable,
 * and whether the result matches. planPass reads the entries without changing them; the packing
 * code then records progress through notePiecePacked, and the next planPass resumes from that.
 * planRotation likewise only lists entries, which the caller adds in the same order. Functions
 * that take a why argument fill it when they refuse, and the caller logs it.
 */
#include "CopyPlan.h"

#include "Md5Wrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

// ---- update.xml ----

namespace {

// File and folder names come from the image folder and from the store itself; a name with
// markup characters must not change the document's structure. Names without them are
// written exactly as they are.
std::string xmlText(const std::string& text) {
    // Quotes are left alone because the result is used as element content, not inside an
    // attribute.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

void element(std::ostringstream& out, const char* name, const std::string& value) {
    out << '<' << name << '>' << xmlText(value) << "</" << name << '>';
}

} // namespace

// These words are also written into update.xml as the Mode value, so their spelling is part of
// that format. A value outside the enumeration gives a null pointer.
const char* modeWord(exmlMode mode) {
    switch (mode) {
    case filecopy:
        return "filecopy";
    case dircopy:
        return "dircopy";
    case filemove:
        return "filemove";
    case dirmove:
        return "dirmove";
    case filedelete:
        return "filedelete";
    case dirdelete:
        return "dirdelete";
    case fileappend:
        return "fileappend";
    case dirmake:
        return "dirmake";
    case ssib:
        return "ssib";
    }
    return nullptr;
}

// Drops the partition label: "krs022/ID/current/a.bin" becomes "ID/current/a.bin". A path without
// a slash gives an empty string, which doCopy refuses as a destination.
std::string pathInPartition(const std::string& storePath) {
    size_t slash = storePath.find('/');
    return slash == std::string::npos ? std::string() : storePath.substr(slash + 1);
}

bool AddCfgHdr(std::ostringstream* text) {
    if (!text)
        return false;
    *text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KARST_Update>\n";
    return bool(*text);
}

bool AddCfgFtr(std::ostringstream* text) {
    if (!text)
        return false;
    *text << "</KARST_Update>\n\n";
    return bool(*text);
}

// With useSource the Source element names the piece file in the drop box root; without it, the
// file lies in the drop box under its destination path. On false the text may already hold an
// opened File element, so the caller has to give up the whole text, as the packing code does by
// raising an error.
bool AddCfgEntry(std::ostringstream* text, cfgEntry entry, std::string, bool useSource) {
    if (!text)
        return false;
    std::ostringstream& out = *text;
    const std::string& dst = entry.destination;
    out << "\t<File order=\"" << entry.order << "\">";
    element(out, "Hash", entry.hash);
    switch (entry.mode) {
    case filecopy:
    case fileappend:
        element(out, "Source", useSource ? entry.source : pathInPartition(dst));
        element(out, "Destination", dst);
        element(out, "Mode", modeWord(entry.mode));
        break;
    case filemove:
        element(out, "SourceKARST", entry.source);
        out << '\n';
        element(out, "Destination", dst);
        out << "\n<Mode>filemove</Mode>\n";
        break;
    case dirmove:
        element(out, "SourceKARST", entry.source);
        out << '\n';
        element(out, "Destination", dst);
        out << "<Mode>dirmove</Mode>\n";
        break;
    case filedelete:
    case dirdelete:
        element(out, "Destination", dst);
        out << '\n';
        element(out, "Mode", modeWord(entry.mode));
        out << '\n';
        break;
    case dirmake:
        element(out, "Destination", dst);
        out << "<Mode>dirmake</Mode>\n";
        break;
    default:
        return false; // no element form
    }
    // Anything but 1 is labelled SHA1, which is why packPiece sets 1 beside its MD5 piece hash.
    if (!dst.empty())
        out << (entry.algorithm == 1 ? "<Algorithm>MD5</Algorithm>\n" : "<Algorithm>SHA1</Algorithm>\n");
    out << "</File>\n";
    return bool(out);
}

// Emptying the buffer first turns the copy into an append, so both functions share one length
// check. Zero means success.
int strcpy_s(char* buffer, unsigned size, const char* text) {
    if (!buffer || size == 0)
        return 1;
    buffer[0] = '\0';
    return strcat_s(buffer, size, text);
}

int strcat_s(char* buffer, unsigned size, const char* text) {
    if (!buffer || size == 0)
        return 1;
    // The bounded length search keeps a buffer without terminator from being read past its end; it
    // then reports have == size and is refused.
    size_t have = strnlen(buffer, size);
    size_t add = text ? std::strlen(text) : 0;
    // The terminator needs a byte too: in a buffer of 8 holding 5 characters, 2 more fit and 3 do
    // not. A refused append empties the buffer, so no shortened path can be used by mistake.
    if (have == size || have + add >= size) {
        buffer[0] = '\0';
        return 1;
    }
    std::memcpy(buffer + have, text, add);
    buffer[have + add] = '\0';
    return 0;
}

// ---- packing ----

unsigned int dropBoxRequestSize(const std::vector<cfgEntry>& entries) {
    // Summed in 64 bits so that a set of large files cannot wrap before the cap below is applied.
    uint64_t sum = 0;
    for (const cfgEntry& e : entries)
        if (e.mode == filecopy)
            sum += e.size;
    sum = std::max<uint64_t>(sum, TWO_MEG);
    // Rounds up to a whole number of chunks: one byte above a multiple goes to the next multiple,
    // an exact multiple stays.
    sum = (sum + DYNCHUNK_SZ - 1) / DYNCHUNK_SZ * DYNCHUNK_SZ;
    // This extra megabyte is the reserve that planPass keeps free in every pass.
    sum += ONE_MEG;
    // A set larger than the cap is still copied, in several passes. The minimum is taken before
    // the cast.
    return static_cast<unsigned int>(std::min<uint64_t>(sum, MAXDROPBOX_SZ));
}

// The low six bits of progress hold the state and the bits above them the number of the next
// piece, which leaves ten bits, or numbers up to 1023, in an unsigned short.
unsigned short progressState(const cfgEntry& entry) {
    return static_cast<unsigned short>(entry.progress & 0x3f);
}

unsigned nextPieceNumber(const cfgEntry& entry) {
    return entry.progress >> 6;
}

// Called after a piece is written; true means the file is complete. A file of 25 MiB in pieces of
// 10 goes 10, 20, 25: the first two calls store next numbers 1 and 2 with PROGRESS_MORE, the third
// sets PROGRESS_DONE.
bool notePiecePacked(cfgEntry& entry, uint32_t bytes, unsigned number) {
    entry.copied += bytes;
    if (entry.copied < entry.size) {
        entry.progress = static_cast<unsigned short>(((number + 1) << 6) | PROGRESS_MORE);
        return false;
    }
    entry.progress = static_cast<unsigned short>((entry.progress & ~0x3fu) | PROGRESS_DONE);
    return true;
}

// Chooses the steps of one pass from entry processed onwards and sets next to where the following
// pass begins. With an 11 MiB drop box a pass carries 10 MiB: of two files of 6 and 5 MiB the
// first is taken, 5 MiB remain, 4 of them usable, so the second waits and next points at it.
// Entries are never reordered to fill a gap, because the store carries them out in order.
PassPlan planPass(const std::vector<cfgEntry>& entries, size_t processed, unsigned int dropBoxSize) {
    PassPlan plan;
    // Signed, so a drop box smaller than the reserve gives a negative room and not a huge one.
    const int64_t room = int64_t(dropBoxSize) - ONE_MEG; // what a pass may carry
    int64_t available = dropBoxSize;
    for (size_t i = processed; i < entries.size(); ++i) {
        const cfgEntry& e = entries[i];
        if (e.mode == filecopy) {
            // A file begun in pieces is continued in pieces, since its earlier bytes are already
            // in the store.
            bool inPieces = progressState(e) == PROGRESS_MORE;
            if (!inPieces && int64_t(e.size) <= room) {
                if (int64_t(e.size) > available - ONE_MEG) {
                    plan.waited = true;
                    plan.next = i;
                    return plan;
                }
                plan.steps.push_back({PackStep::WholeFile, i});
            } else {
                // Stays on this entry, so the next pass comes back for its next piece. With no
                // room at all the plan is left empty, which populateDynPart treats as an error and
                // so avoids an endless loop.
                plan.next = i;
                if (!plan.steps.empty() || room <= 0)
                    return plan; // the piece starts the next pass
                PackStep piece{PackStep::Piece, i};
                piece.offset = e.copied;
                // The last piece is whatever remains: 25 MiB with a room of 10 gives 10, 10 and 5.
                piece.length = static_cast<uint32_t>(std::min<int64_t>(room, int64_t(e.size) - e.copied));
                piece.number = nextPieceNumber(e);
                plan.steps.push_back(piece);
                // Only the piece that reaches the end of the file moves on to the next entry. In
                // either case the pass ends here, so a piece never shares the drop box with other
                // entries.
                if (uint64_t(e.copied) + piece.length >= e.size)
                    plan.next = i + 1;
                return plan;
            }
        } else if (e.mode == dirmake || e.mode == filemove || e.mode == dirmove || e.mode == filedelete ||
                   e.mode == dirdelete) {
            plan.steps.push_back({PackStep::Element, i});
        } else {
            plan.steps.push_back({PackStep::Ignored, i});
        }
        available -= e.size;
    }
    plan.next = entries.size();
    return plan;
}

// ---- rollback repository layout ----

namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Entries come out in the order they must run. If current holds a.bin and package.xml and previous
// holds old.bin, the result is: delete previous/old.bin, move a.bin, move package.xml. On false,
// out may be partly filled and must not be used.
bool planRotation(const std::string& id, const FolderLister& list, std::vector<PlannedEntry>& out,
                  const std::function<void(const char*)>& note) {
    auto say = [&](const char* text) {
        if (note)
            note(text);
    };
    const std::string base = std::string(kRepositoryStorePrefix) + id;
    std::vector<std::string> root, component, names;
    if (!list("", root))
        return false;
    // A new component gets its parent folder before current. No previous is made yet; the next
    // rotation adds it.
    if (!holds(root, id)) {
        say("Component ID dir not there, add it and Current");
        out.push_back({dirmake, "", base});
        out.push_back({dirmake, "", base + "/current"});
        return true;
    }
    say("Component ID dir already there");
    if (!list(id, component))
        return false;
    if (holds(component, "current")) {
        // package.xml is copied after every image of a set, so a "current" without it holds
        // what a copy cut short or taken back left: rotating it would push the last verified
        // set out of "previous". Its files go; "previous" stays as it is.
        if (!list(id + "/current", names))
            return false;
        // An empty current also lands here: it adds no entries and the plan succeeds with previous
        // untouched.
        if (!holds(names, kPackageXml)) {
            say("Current dir holds no package.xml: incomplete set, delete its files and keep Previous");
            for (const std::string& name : names)
                out.push_back({filedelete, "", base + "/current/" + name});
            return true;
        }
    }
    // The old files are deleted ahead of the moves, so no move meets a file of the same name.
    if (holds(component, "previous")) {
        say("Previous dir already there, delete all files");
        if (!list(id + "/previous", names))
            return false;
        for (const std::string& name : names)
            out.push_back({filedelete, "", base + "/previous/" + name});
    } else {
        say("Previous dir not there, make it");
        out.push_back({dirmake, "", base + "/previous"});
    }
    if (!list(id, component))
        return false;
    if (holds(component, "current")) {
        say("Current dir already there, move files to Previous");
        if (!list(id + "/current", names))
            return false;
        // package.xml moves along with the images, so previous keeps its mark of a complete set.
        for (const std::string& name : names)
            out.push_back({filemove, base + "/current/" + name, base + "/previous/" + name});
    } else {
        say("Current dir not there, make it");
        out.push_back({dirmake, "", base + "/current"});
    }
    return true;
}

namespace {

// Length of the UTF-8 sequence that starts at `at`, or 0 when it is not a valid one
// (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8Sequence(const std::string& s, size_t at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80)
        return 1;
    // Continuation bytes (0x80 to 0xBF) cannot start a sequence, and 0xC0 and 0xC1 could only
    // start overlong forms; all of them give 0.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || at + n > s.size())
        return 0;
    // The shift leaves the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. The bytes E2 82 AC start with 2, then give 0x82, then 0x20AC.
    uint32_t value = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        const unsigned char d = static_cast<unsigned char>(s[at + i]);
        if ((d & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (d & 0x3F);
    }
    // The smallest value each length may encode. E0 80 AF decodes to 0x2F, below 0x800, and is
    // refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

// Checks one file name, not a path, so both kinds of slash are refused. The character test sees
// the first byte of each sequence; that is enough, as later bytes are 0x80 or higher and match
// none of the refused characters.
bool storeCanHoldName(const std::string& name, std::string& why) {
    if (name.empty() || name == "." || name == "..") {
        why = "the name \"" + name + "\" names no file";
        return false;
    }
    for (size_t at = 0; at < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
        if (c < 0x20 || c == 0x7F || std::strchr("<>:*?\"|\\/", c)) {
            why = "the name holds a character the store's FAT volume refuses";
            return false;
        }
        const size_t n = utf8Sequence(name, at);
        if (n == 0) {
            why = "the name is not valid UTF-8";
            return false;
        }
        at += n;
    }
    return true;
}

// Folds ASCII letters only; the bytes of other characters pass unchanged. "Package.xml" and
// "package.XML" both become "PACKAGE.XML". The result is for comparing names, not for writing
// them.
std::string fatFoldedName(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The ID becomes one folder level in store paths, so a slash is refused along with the two dot
// names. A dot inside an ID, as in "a.1", is allowed.
bool isSafeComponentId(const std::string& id) {
    if (id.empty() || id == "." || id == "..")
        return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// The attribute's value as its first child holds it; false when there is none.
bool attributeText(xmlNode* node, const char* name, std::string& value) {
    xmlAttr* attr = xmlHasProp(node, BAD_CAST name);
    if (!attr || !attr->children || attr->children->type != XML_TEXT_NODE || !attr->children->content)
        return false;
    // Copied into the string, so the value outlives the parsed document.
    value = reinterpret_cast<const char*>(attr->children->content);
    return true;
}

// Looks at direct children only and returns the IDs in document order, duplicates included. A
// Device without the attribute is skipped.
std::vector<std::string> componentIds(xmlNode* root) {
    std::vector<std::string> ids;
    for (xmlNode* list = root->children; list; list = list->next) {
        if (!named(list, "SupportedDevices"))
            continue;
        for (xmlNode* device = list->children; device; device = device->next) {
            std::string value;
            if (named(device, "Device") && attributeText(device, "componentID", value))
                ids.push_back(value);
        }
    }
    return ids;
}

} // namespace

namespace {

// The bytes of a package description: opened without blocking (a FIFO or device planted
// under the name would stall the run with the store session open) and taken only when it
// is a regular file of a sensible size.
bool readPackageFile(const std::string& path, std::string& bytes, std::string& why) {
    const size_t kMaxPackageXml = 16u << 20;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = "Could not open package.xml";
        return false;
    }
    struct stat st;
    // Checks the opened descriptor and not the path, so the file examined is the one that is read
    // even if the name is replaced in between.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxPackageXml;
    if (!ok)
        why = "Could not open package.xml: " + path + " is not a regular file of at most 16 MiB";
    char buffer[65536];
    // An interrupted read is repeated. The size is checked again with each block, because the file
    // can grow after fstat.
    for (ssize_t got; ok && (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || bytes.size() + size_t(got) > kMaxPackageXml) {
            why = "Could not open package.xml: " + path + " cannot be read";
            ok = false;
        } else {
            bytes.append(buffer, size_t(got));
        }
    }
    close(fd);
    return ok;
}

} // namespace

namespace {

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// The component IDs the package description lists; false with why when the bytes are no
// package description.
bool listedComponentIds(const std::string& bytes, std::vector<std::string>& ids, std::string& why) {
    // No network access, no DTD loading, no entity substitution: a package description
    // is read as the text it holds.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The cast to int cannot overflow: readPackageFile takes at most 16 MiB. The holder frees the
    // document on every return.
    const std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadMemory(bytes.data(), int(bytes.size()), "package.xml", nullptr, options));
    if (!doc) {
        why = "Could not open package.xml";
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) {
        why = "Could not get root node";
        return false;
    }
    if (!named(root, "SoftwareComponent")) {
        why = "Root node is not SoftwareComponent";
        return false;
    }
    ids = componentIds(root);
    return true;
}

} // namespace

// Sets id only on success; on false why holds the reason and id is unchanged.
bool readComponentId(const std::string& path, std::string& id, std::string& why) {
    std::string bytes;
    if (!readPackageFile(path, bytes, why))
        return false;
    std::vector<std::string> ids;
    const bool listed = listedComponentIds(bytes, ids, why);
    // Runs once the document has been freed inside listedComponentIds, and before the result is
    // looked at, so failures clean up too.
    xmlCleanupParser();
    if (!listed)
        return false;
    if (ids.empty()) {
        why = "Did not find SupportedDevices or Device or componentID";
        return false;
    }
    // Sorting makes the choice independent of the order in the file. The comparison is by
    // characters, not by number: of "25" and "100", "100" is taken.
    std::sort(ids.begin(), ids.end());
    if (!isSafeComponentId(ids.front())) {
        why = "Component ID is not a plain folder name";
        return false;
    }
    id = ids.front();
    return true;
}

// ---- verification ----

size_t firstCopyMismatch(const std::vector<cfgEntry>& entries, const std::string& mountPoint,
                         const std::function<void(const std::string& target)>& onTarget) {
    // Returns the index of the first entry that does not match, or the entry count when all do. A
    // file sent in pieces is still one filecopy entry here, and is compared as a whole with the
    // hash stored after its last piece.
    md5wrapper md5;
    for (size_t i = 0; i < entries.size(); ++i) {
        const cfgEntry& e = entries[i];
        if (e.mode != filecopy && e.mode != fileappend)
            continue;
        std::string target = mountPoint + pathInPartition(e.destination);
        if (onTarget)
            onTarget(target);
        // A file that cannot be read hashes to "-1", which no recorded hash equals.
        if (md5.getHashFromFile(target) != e.hash)
            return i;
    }
    return entries.size();
}
