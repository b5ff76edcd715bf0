/*
 * Turns the text of tarn.conf into a TarnConfig. readTarnConfig resets the caller's settings,
 * fetches the file through readSmallFile and hands the text to parseTarnConfig, which walks its
 * lines and lets verifyPolicyFromText judge the value of verify. Parsing fills a local TarnConfig
 * that is copied out at the end, so a rejected file leaves no half-read settings behind.
 */
#include "Common/TarnConfig.h"

#include "Common/SmallFile.h"

#include <cstdlib>

namespace {

constexpr size_t kMaxConfigSize = 64 * 1024;

std::string trimmed(const std::string& text)
{
    // Carriage return is in the set, so a file with CRLF line ends parses like one with plain
    // newlines.
    const char* space = " \t\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

bool verifyPolicyFromText(const std::string& text, VerifyPolicy& policy)
{
    if (text == "none")
        policy = VerifyPolicy::None;
    else if (text == "manifest")
        policy = VerifyPolicy::Manifest;
    else if (text == "signature")
        policy = VerifyPolicy::Signature;
    else
        return false;
    return true;
}

std::string tarnConfigDir()
{
    // secure_getenv: a program started with raised privileges takes no folder from its caller.
    const char* dir = secure_getenv("TARN_CONFIG_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/etc/tarn");
}

bool parseTarnConfig(const std::string& text, TarnConfig& config, std::string& why)
{
    TarnConfig read;
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = trimmed(text.substr(at, end - at));
        // For a last line without a newline, end is text.size(), so this moves past the size and
        // ends the loop.
        at = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        // The first "=" splits the line: "verify=a=b" has the value "a=b", which is refused.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            why = "line " + std::to_string(lineNumber) + ": not \"key = value\"";
            return false;
        }
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == "verify" && !verifyPolicyFromText(value, read.verify)) {
            why = "line " + std::to_string(lineNumber) + ": verify is \"" + value +
                  "\", not one of none, manifest, signature";
            return false;
        }
    }
    config = read;
    return true;
}

bool readTarnConfig(const std::string& dir, TarnConfig& config, std::string& why)
{
    // The reset comes first because Missing returns true without touching config again.
    config = TarnConfig();
    std::string text;
    switch (readSmallFile(dir + "/tarn.conf", kMaxConfigSize, text, why)) {
    case SmallFileRead::Missing:
        return true;
    case SmallFileRead::Failed:
        return false;
    case SmallFileRead::Read:
        break;
    }
    return parseTarnConfig(text, config, why);
}
