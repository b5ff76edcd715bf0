/*
 * Decides whether the loaded images may be used, by comparing them with a digest list in their
 * folder and with the detached signatures over that list, if there are any. verifyImages reads the
 * policy, then the list and its signatures, and settles what is lacking before it checks contents.
 * The list is read into memory once, and the signature check and the digest comparison both work
 * on those same bytes, so what was signed is what is compared. The first failure ends the checks
 * and comes back with its level, file and reason.
 */
#include "Common/ImageVerification.h"

#include "Common/ImageFile.h"
#include "Common/ImageManifest.h"
#include "Common/SignatureCheck.h"
#include "Common/SmallFile.h"
#include "Common/TarnConfig.h"

#include <map>

namespace {

const char kManifest[] = "SHA256SUMS";
const char* const kSignatures[] = {"SHA256SUMS.gpg", "SHA256SUMS.asc"};
constexpr size_t kMaxManifestSize = 1024 * 1024;
constexpr size_t kMaxSignatureSize = 1024 * 1024;

// The verified flag keeps its default of false, so a result built here always refuses.
ImageVerification failure(const std::string& level, const std::string& file, const std::string& reason)
{
    ImageVerification result;
    result.level = level;
    result.file = file;
    result.reason = reason;
    return result;
}

std::string inFolder(const std::string& folder, const std::string& name)
{
    // An empty folder gives a path relative to the current folder; "/img" and "/img/" both lead to
    // "/img/SHA256SUMS".
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A file of the folder that may be there: false when it is there but cannot be read.
bool readOptional(const std::string& path, size_t maxSize, bool& present, std::string& content, std::string& why)
{
    const SmallFileRead read = readSmallFile(path, maxSize, content, why);
    // A missing file is no error: present becomes false and the function still returns true, so
    // callers must look at both.
    present = read == SmallFileRead::Read;
    return read != SmallFileRead::Failed;
}

struct Signature {
    std::string name;
    std::string bytes;
};

// Every image must be listed, with its digest.
ImageVerification checkDigests(const std::string& manifest, const std::vector<ImageFile*>& images)
{
    std::map<std::string, std::string> digests;
    std::string why;
    if (!parseSha256Manifest(reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), digests,
                             why))
        return failure("manifest", kManifest, "invalid: " + why);
    // Goes by the loaded images, so entries of the list that name other files do no harm.
    for (const ImageFile* image : images) {
        const auto listed = digests.find(image->getName());
        if (listed == digests.end())
            return failure("manifest", image->getName(), std::string("not listed in ") + kManifest);
        // An exact string comparison: the parser has already lowered the listed digits, so a list
        // written in upper case still matches a lowercase digest.
        if (listed->second != image->getSha256())
            return failure("manifest", image->getName(),
                           "SHA-256 " + image->getSha256() + ", expected " + listed->second + " in " + kManifest);
    }
    ImageVerification result;
    result.verified = true;
    result.level = "manifest";
    return result;
}

// Every signature that is there must be good.
ImageVerification checkSignatures(const std::string& manifest, const std::vector<Signature>& signatures,
                                  const std::string& configDir)
{
    const std::string keyringFolder = configDir + "/trusted.gpg.d";
    const std::vector<std::string> keyrings = trustedKeyrings(keyringFolder);
    for (const Signature& signature : signatures) {
        std::string why;
        // Tested inside the loop, so an absent keyring matters only when there is a signature to
        // check.
        if (keyrings.empty())
            return failure("signature", signature.name, "no trusted keyring (*.gpg) in " + keyringFolder);
        if (!verifyDetachedSignature(manifest, signature.bytes, keyrings, why))
            return failure("signature", signature.name, why);
    }
    ImageVerification result;
    result.verified = true;
    result.level = "signature";
    return result;
}

const char* policyName(VerifyPolicy policy)
{
    return policy == VerifyPolicy::Manifest ? "manifest" : policy == VerifyPolicy::Signature ? "signature" : "none";
}

// What the policy requires and the folder lacks; verified when nothing is lacking. `source`
// says who asked for the policy.
ImageVerification policyRefusal(VerifyPolicy policy, const std::string& source, bool haveManifest,
                                const std::vector<Signature>& signatures)
{
    const std::string asked = ", and " + source + " asks for verify = " + policyName(policy);
    // Comes first and does not look at the policy: a signature whose list is absent is refused
    // even under "none".
    if (!signatures.empty() && !haveManifest)
        return failure("signature", signatures.front().name, std::string("a signature without ") + kManifest);
    if (!haveManifest && policy != VerifyPolicy::None)
        return failure("manifest", kManifest, "missing" + asked);
    // Either signature file satisfies the policy; with neither there, the failure is filed under
    // the .gpg name and mentions the .asc one.
    if (signatures.empty() && policy == VerifyPolicy::Signature)
        return failure("signature", kSignatures[0], std::string("missing (and ") + kSignatures[1] + ")" + asked);
    ImageVerification result;
    result.verified = true;
    result.level = "none";
    return result;
}

} // namespace

ImageVerification verifyImages(const std::string& folder, const std::vector<ImageFile*>& images,
                               const std::string& configDir, VerifyPolicy asked)
{
    TarnConfig config;
    std::string why;
    if (!readTarnConfig(configDir, config, why))
        return failure("policy", configDir + "/tarn.conf", why);

    bool haveManifest = false;
    std::string manifest;
    if (!readOptional(inFolder(folder, kManifest), kMaxManifestSize, haveManifest, manifest, why))
        return failure("manifest", kManifest, why);
    std::vector<Signature> signatures;
    for (const char* name : kSignatures) {
        bool present = false;
        Signature signature{name, std::string()};
        if (!readOptional(inFolder(folder, name), kMaxSignatureSize, present, signature.bytes, why))
            return failure("signature", name, why);
        if (present)
            signatures.push_back(signature);
    }

    const VerifyPolicy policy = stricter(config.verify, asked);
    // When both sides ask for the same policy, tarn.conf is named as the source.
    const std::string source = policy == config.verify ? "tarn.conf" : "the command line";
    const ImageVerification allowed = policyRefusal(policy, source, haveManifest, signatures);
    // Without a list an allowed folder ends here with level "none" and no image compared. A list
    // that is there is checked even when the policy asks for nothing.
    if (!allowed.verified || !haveManifest)
        return allowed;
    // Signatures go before digests, so a signed list is parsed only once its signatures have held.
    if (!signatures.empty()) {
        const ImageVerification signedList = checkSignatures(manifest, signatures, configDir);
        if (!signedList.verified)
            return signedList;
    }
    ImageVerification result = checkDigests(manifest, images);
    // checkDigests knows only the list, so the level is raised here when signatures vouched for
    // it.
    if (result.verified && !signatures.empty())
        result.level = "signature";
    return result;
}
