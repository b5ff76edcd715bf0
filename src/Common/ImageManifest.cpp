#include "Common/ImageManifest.h"

#include <cctype>

namespace {

constexpr size_t kDigestDigits = 64;

bool isHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Why the name may not stand in the manifest; empty when it may. The names are folder entries
// of the image folder, so none can hold a path separator or be a folder's own entry.
std::string nameProblem(const std::string& name)
{
    if (name.empty())
        return "no file name";
    if (name == "." || name == "..")
        return "\"" + name + "\" is no file name";
    if (name[0] == '\\')
        return "escaped file names are not accepted";
    for (unsigned char c : name) {
        if (c == '/')
            return "the file name holds a path separator";
        if (c < 0x20 || c == 0x7F)
            return "the file name holds a control character";
    }
    return std::string();
}

// One line without its line end: the digest, the separator and the name.
std::string parseLine(const std::string& line, std::string& name, std::string& digest)
{
    if (line.size() < kDigestDigits + 3)
        return "not \"<64 hexadecimal digits> <space or *><file name>\"";
    for (size_t i = 0; i < kDigestDigits; ++i)
        if (!isHexDigit(line[i]))
            return "the digest is not 64 hexadecimal digits";
    if (line[kDigestDigits] != ' ' || (line[kDigestDigits + 1] != ' ' && line[kDigestDigits + 1] != '*'))
        return "the digest is not followed by a space and a space or \"*\"";
    digest = line.substr(0, kDigestDigits);
    for (char& c : digest)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name = line.substr(kDigestDigits + 2);
    return nameProblem(name);
}

} // namespace

bool parseSha256Manifest(const unsigned char* data, size_t size, std::map<std::string, std::string>& digests,
                         std::string& why)
{
    digests.clear();
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size(); // a last line without its line end
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::string name;
        std::string digest;
        std::string problem = parseLine(line, name, digest);
        if (problem.empty() && !digests.emplace(name, digest).second)
            problem = name + " is listed twice";
        if (!problem.empty()) {
            why = "line " + std::to_string(lineNumber) + ": " + problem;
            digests.clear();
            return false;
        }
    }
    return true;
}
