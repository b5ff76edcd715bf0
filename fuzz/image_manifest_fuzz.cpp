// What an image folder and the host's settings hand the verification: SHA256SUMS, tarn.conf,
// and the status lines of gpgv. The first byte picks the reader.
#include "Common/ImageManifest.h"
#include "Common/SignatureCheck.h"
#include "Common/TarnConfig.h"
#include "FuzzAccept.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace {

bool lowerHex(const std::string& digest)
{
    if (digest.size() != 64)
        return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// An accepted manifest holds only digests of 64 lowercase digits for names that stand in the
// input as they are, without a "/" or a control character; a refused one holds nothing and
// names the line.
void manifest(const uint8_t* data, size_t size)
{
    std::map<std::string, std::string> digests;
    std::string why;
    const bool ok = parseSha256Manifest(data, size, digests, why);
    if (!ok && (!digests.empty() || why.compare(0, 5, "line ") != 0))
        __builtin_trap();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, digest] : digests) {
        if (!lowerHex(digest) || name.empty() || text.find(name) == std::string::npos)
            __builtin_trap();
        for (unsigned char c : name)
            if (c == '/' || c < 0x20 || c == 0x7F)
                __builtin_trap();
    }
    seedAccepted(ok && !digests.empty());
}

void config(const uint8_t* data, size_t size)
{
    TarnConfig read;
    std::string why;
    const bool ok = parseTarnConfig(std::string(reinterpret_cast<const char*>(data), size), read, why);
    if (!ok && why.compare(0, 5, "line ") != 0)
        __builtin_trap();
    seedAccepted(ok);
}

// The exit status in the first byte, the status lines after it. A good judgement needs a
// GOODSIG and a VALIDSIG line and exit status 0.
void gpgvStatus(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    const std::string status(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why;
    const bool good = judgeGpgvStatus(status, data[0], why);
    if (good && (data[0] != 0 || status.find("[GNUPG:] GOODSIG") == std::string::npos ||
                 status.find("[GNUPG:] VALIDSIG") == std::string::npos || !why.empty()))
        __builtin_trap();
    if (!good && why.empty())
        __builtin_trap();
    seedAccepted(good);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readByFirstByte(data, size, {manifest, config, gpgvStatus});
    return 0;
}
