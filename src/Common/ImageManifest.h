// SHA256SUMS, the list of digests that people make with sha256sum beside the images they stage:
// "<64 hex digits><space><space or *><file name>", one line per file.
#ifndef TARN_IMAGEMANIFEST_H
#define TARN_IMAGEMANIFEST_H

#include <cstddef>
#include <map>
#include <string>

// Reads a manifest's bytes into name -> digest (64 lowercase hexadecimal characters).
// A line may end in CR LF as well as LF (a manifest made or edited on Windows), and empty
// lines are passed over. Everything else must be a digest line: upper-case hexadecimal is
// accepted, the "*" (binary) marker means nothing different on Linux. A line that is not of
// that form, a name with a "/" (or ".", ".."), a name with a control character, the escaped
// form sha256sum writes for names with a backslash or a line break, and a name listed twice
// make the whole manifest invalid: false, with the line and the reason in `why`.
bool parseSha256Manifest(const unsigned char* data, size_t size, std::map<std::string, std::string>& digests,
                         std::string& why);

#endif
