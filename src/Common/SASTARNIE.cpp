// Program entry: one run driver per process; its result is the exit status.
#include "Common/TarnWrapper.h"

int main(int argc, char** argv)
{
    TarnWrapper* wrapper = new TarnWrapper();
    wrapper->runTarn(argc, argv);
    const int rc = wrapper->getRC();
    delete wrapper;
    return rc;
}
