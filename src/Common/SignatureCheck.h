// Detached OpenPGP signatures, checked by Debian's gpgv against the host's trusted keyrings.
#ifndef TARN_SIGNATURECHECK_H
#define TARN_SIGNATURECHECK_H

#include <string>
#include <vector>

// Judges one gpgv run from what it wrote to its status descriptor and its exit status: good
// only when every signature it found (NEWSIG) is a GOODSIG with its VALIDSIG, nothing says
// otherwise, and gpgv exited with 0. The exit status alone is not enough: gpgv exits with 0
// for a signature by an expired or revoked key (EXPKEYSIG, REVKEYSIG). False with the reason.
bool judgeGpgvStatus(const std::string& status, int exitStatus, std::string& why);

// The keyrings gpgv may trust: the "*.gpg" regular files of the folder, in name order.
std::vector<std::string> trustedKeyrings(const std::string& folder);

// Checks the detached signature (binary or armored) of `data` with gpgv, run without a shell,
// against the keyrings. The bytes checked are the caller's, copied into a private temporary
// folder, so no file can be swapped between the check and their use. False with the reason.
bool verifyDetachedSignature(const std::string& data, const std::string& signature,
                             const std::vector<std::string>& keyrings, std::string& why);

#endif
