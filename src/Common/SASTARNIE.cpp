// Program entry: one run driver per process; its result is the exit status.
#include "Common/TarnWrapper.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A reader that goes away (a closed pipe on standard output) must not kill the run half-way,
    // with the storage libraries never told to exit; the write fails and is reported instead.
    signal(SIGPIPE, SIG_IGN);
    TarnWrapper* wrapper = new TarnWrapper();
    wrapper->runTarn(argc, argv);
    const int rc = wrapper->getRC();
    delete wrapper;
    return rc;
}
