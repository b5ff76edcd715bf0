/*
 * Runs the first executable modprobe it finds, at most once; with neither present it does nothing.
 */
#include "Common/MptControlDriver.h"

#include "base/RunProgram.h"

#include <unistd.h>

void loadMptControlDriver() {
    for (const char* program : {"/sbin/modprobe", "/usr/sbin/modprobe"}) {
        if (access(program, X_OK) == 0) {
            runProgram(program, {"modprobe", "mptctl"});
            return;
        }
    }
}
