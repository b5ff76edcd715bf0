// Runs a system program without a shell: no outside text can change what runs, and the
// outcome does not depend on which shell the host has.
#ifndef TARN_RUNPROGRAM_H
#define TARN_RUNPROGRAM_H

#include <string>
#include <vector>

// Runs the program at path (an absolute path, not searched) with args as its arguments
// after argv[0], standard input and output on /dev/null, and waits for it. Returns its exit
// status, 128 + the signal that ended it, or -1 when it could not be started.
int runProgram(const std::string& path, const std::vector<std::string>& args);

#endif
