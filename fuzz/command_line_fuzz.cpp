// The command line: NUL-separated arguments, as the shell hands them over.
#include "Common/CLIParser.h"
#include "FuzzAccept.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    const int rc = parser.parseCLI(static_cast<int>(args.size()), argv.data());
    if (rc != 0 && rc != 9)
        __builtin_trap();
    // Every value is one of the arguments as it was given, never a piece or a mix of them.
    for (const std::string* value : {&parser.getImageFileDirectory(), &parser.getOutputFileName(),
                                     &parser.getDeviceId(), &parser.getDebugFilename()}) {
        bool given = value->empty();
        for (size_t i = 1; i < args.size() && !given; ++i)
            given = *value == args[i];
        if (!given && *value != "debug.log") // the debug log's default name
            __builtin_trap();
    }
    const int mode = parser.getMode();
    if (mode != CLIParser::MODE_NONE && mode != CLIParser::MODE_UPDATE && mode != CLIParser::MODE_INVENTORY)
        __builtin_trap();
    seedAccepted(rc == 0);
    return 0;
}
