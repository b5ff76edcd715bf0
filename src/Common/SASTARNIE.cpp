// Program entry: one run driver per process; its result is the exit status.
#include "Common/TarnWrapper.h"
#include "base/Interruption.h"

#include <csignal>
#include <memory>

int main(int argc, char** argv)
{
    // A reader that goes away (a closed pipe on standard output) must not kill the run half-way,
    // with the storage libraries never told to exit; the write fails and is reported instead.
    signal(SIGPIPE, SIG_IGN);
    // From here on a SIGTERM, SIGINT or SIGHUP asks the run to stop at its next step.
    Interruption::install();
    auto wrapper = std::make_unique<TarnWrapper>();
    wrapper->runTarn(argc, argv);
    const int rc = wrapper->getRC();
    wrapper.reset(); // the debug log is closed before the process ends
    return rc;
}
