// Programs the library starts on the host (the installer script, the udev and HAL daemons,
// sed), through the product's one program runner (base/RunProgram.h): without a shell, the
// name looked up on PATH when it has no "/", every run written to the library's log.
#ifndef TARN_HOSTCOMMAND_H
#define TARN_HOSTCOMMAND_H

#include "base/RunProgram.h"

#include <string>
#include <vector>

// Runs argv[0] with the given arguments and waits for it; standard output goes to
// `stdoutPath` when given. Results as runProgram of base/RunProgram.h.
int runProgram(const std::vector<std::string>& argv, const char* stdoutPath = nullptr);

// Starts a daemon without waiting for it. Results as startDaemon of base/RunProgram.h.
int startDaemon(const std::vector<std::string>& argv);
// The same with the file to execute given apart from argv (a path found beforehand; argv[0]
// when empty).
int startDaemonAt(const std::string& file, const std::vector<std::string>& argv);

// ---- file steps, done directly rather than through cp, mv, rm or mkdir ----

// "mkdir -p": creates `path` and its missing parents with `mode`; true when it is a folder.
bool makeDirs(const std::string& path, unsigned mode);
// Copies the regular file `from` to `to` (replaced), with the source's permission bits.
// Nothing is written through a link at `to`. False with errno-style text in *why.
bool copyFile(const std::string& from, const std::string& to, std::string* why);
// "rm -rf": removes `path` and, for a folder, everything in it; links are removed, never
// followed. True when nothing is left (also when there was nothing).
bool removeTree(const std::string& path, std::string* why);
// Removes every entry of `folder` whose name starts with `prefix` ("rm -f /dev/prefix*");
// returns how many were removed, -1 when the folder cannot be read.
int removeByPrefix(const std::string& folder, const std::string& prefix);

#endif
