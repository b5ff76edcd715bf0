// The host's settings for Tarn: the folder /etc/tarn (or the one TARN_CONFIG_DIR names) with
// tarn.conf and the keyrings of trusted.gpg.d.
#ifndef TARN_TARNCONFIG_H
#define TARN_TARNCONFIG_H

#include <string>

// How much an image folder must prove before anything is flashed from it.
enum class VerifyPolicy {
    None,      // what the folder carries (a manifest, a signature) is checked; nothing is required
    Manifest,  // the folder must carry SHA256SUMS
    Signature, // the folder must carry SHA256SUMS with a good signature
};

// "none", "manifest" or "signature"; false for any other text.
bool verifyPolicyFromText(const std::string& text, VerifyPolicy& policy);
// The stricter of two policies.
inline VerifyPolicy stricter(VerifyPolicy a, VerifyPolicy b)
{
    return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

struct TarnConfig {
    VerifyPolicy verify = VerifyPolicy::None;
};

// The settings folder: TARN_CONFIG_DIR when it is set and not empty, else /etc/tarn.
std::string tarnConfigDir();

// Reads tarn.conf text: "key = value" lines, white space around either side ignored, "#"
// starting a comment line, empty lines passed over. Keys other than those known are passed
// over as well (a newer release's settings). A line without "=", or a value that is not one
// of the known ones, makes the file invalid: false with the line and the reason in `why`,
// since a policy that was meant to be strict must not be relaxed by a typing error. Of two
// lines with the same key the later one holds.
bool parseTarnConfig(const std::string& text, TarnConfig& config, std::string& why);

// Reads DIR/tarn.conf. No file is the default settings; a file that cannot be read, or is
// not a regular file, or is invalid, gives false with the reason.
bool readTarnConfig(const std::string& dir, TarnConfig& config, std::string& why);

#endif
