// Programs the library starts on the host (the installer script, the udev and HAL daemons,
// sed), always without a shell: the arguments travel as they are, and nothing is left
// running in the background by accident. On many systems /bin/sh is dash, which runs
// "cmd &> /dev/null" in the background, where it races the next step.
#ifndef TARN_HOSTCOMMAND_H
#define TARN_HOSTCOMMAND_H

#include <string>
#include <vector>

// The process could not be created at all (the counterpart of a shell that cannot be run).
const int kProgramNotStarted = -1;

// Runs argv[0] (looked up on PATH when it has no "/") with the given arguments and waits for
// it. Standard input reads /dev/null; standard output goes to `stdoutPath` when given
// (created or truncated, mode 0644), else to /dev/null, as does standard error: the program's
// own standard output may be carrying the XML document. Returns the exit status, 128 + signal
// when it was killed, 127 when it could not be executed, kProgramNotStarted when no process
// could be created or the output file could not be opened.
int runProgram(const std::vector<std::string>& argv, const char* stdoutPath = nullptr);

// Starts a daemon the way "cmd &" does, without waiting for it: it is detached from this
// process (no zombie is left behind) and its output goes to /dev/null. Returns 0 once it is
// executing, 127 when it could not be executed, kProgramNotStarted when no process could be
// created.
int startDaemon(const std::vector<std::string>& argv);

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
