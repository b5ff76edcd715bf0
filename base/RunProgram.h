// Runs system programs without a shell: no outside text can change what runs, the outcome
// does not depend on which shell the host has, and nothing is left running in the
// background by accident (on many systems /bin/sh is dash, which runs "cmd &> /dev/null" in
// the background, where it races the next step).
//
// The program is started with posix_spawn, never with a fork of this process: a fork would
// copy the page tables of every image held in memory (and may fail for want of memory that
// the program is about to replace anyway).
//
// What the program inherits: standard input from /dev/null, standard output and error on
// /dev/null (this process's standard output may be carrying the XML document) unless a file
// is named for standard output, no other descriptor, and the default action for SIGPIPE
// (which this program ignores).
#ifndef TARN_BASE_RUNPROGRAM_H
#define TARN_BASE_RUNPROGRAM_H

#include <functional>
#include <string>
#include <vector>

// The process could not be created at all (the counterpart of a shell that cannot be run).
const int kProgramNotStarted = -1;

// Where the runner's lines go: each caller hands in its own log (or none).
using ProgramLog = std::function<void(const std::string&)>;

// How the file to execute is found.
enum class ProgramLookup {
    AsGiven,    // the path is used as it stands (callers give absolute paths)
    SearchPath, // a name without "/" is looked up on PATH, as a shell would
};

struct ProgramOptions {
    ProgramLookup lookup = ProgramLookup::AsGiven;
    // Standard output goes to this file (created or truncated, mode 0644, never through a
    // link), else to /dev/null.
    const char* stdoutPath = nullptr;
    // Receives "Executing command ARGV exit status N" after each run, and the reason when the
    // program could not be started. Nothing is logged when empty.
    ProgramLog log;
};

// Runs `file` with `argv` (argv[0] included) and waits for it. Returns the exit status,
// 128 + the signal that ended it, 127 when it could not be executed, kProgramNotStarted when
// no process could be created, the output file could not be opened or argv is empty.
int runProgram(const std::string& file, const std::vector<std::string>& argv, const ProgramOptions& options = {});

// Starts a daemon the way "cmd &" does, without waiting for it: in a session of its own, its
// output on /dev/null. A daemon that has ended is collected by the next call of either
// function, so none stays a zombie for long. Returns 0 once it is executing, 127 when it could
// not be executed, kProgramNotStarted when no process could be created. The log receives
// "Starting ARGV succeeded" or "... failed" with the reason.
int startDaemon(const std::string& file, const std::vector<std::string>& argv, const ProgramOptions& options = {});

// Where a shell would find `name`: the first executable regular file of that name in a
// folder of PATH (a name with "/" stands as given). Empty when there is none.
std::string findOnPath(const std::string& name);

#endif
