// The image folder proves what it holds before anything is flashed from it: SHA256SUMS lists
// the digest of every image the run loaded, and SHA256SUMS.gpg or SHA256SUMS.asc, a detached
// signature, says who made that list. The host's tarn.conf says what a folder must carry.
#ifndef TARN_IMAGEVERIFICATION_H
#define TARN_IMAGEVERIFICATION_H

#include <string>
#include <vector>

#include "Common/TarnConfig.h"

class ImageFile;

struct ImageVerification {
    bool verified = false;
    // What the images were shown to be: "signature" (listed in a manifest with a good
    // signature), "manifest" (listed in a manifest), "none" (the folder carries neither and
    // the policy asks for nothing); on failure the level that was being checked.
    std::string level;
    std::string file;   // on failure: the file the failure is about
    std::string reason; // on failure: what is wrong with it
};

// Checks the images loaded from `folder` (empty: the current folder) against the files of the
// folder and the policy of configDir/tarn.conf, or `asked` where that is stricter, with the
// keyrings of configDir/trusted.gpg.d.
ImageVerification verifyImages(const std::string& folder, const std::vector<ImageFile*>& images,
                               const std::string& configDir, VerifyPolicy asked = VerifyPolicy::None);

#endif
