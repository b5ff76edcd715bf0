// The command line: NUL-separated arguments, as the shell hands them over.
#include "FuzzAccept.h"
#include "Common/CLIParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args{"sastarnie"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0)
        args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    CLIParser parser;
    seedAccepted(parser.parseCLI(static_cast<int>(args.size()), argv.data()) == 0);
    return 0;
}
