/*
 * Walks the argument list once, left to right, and stores what each option asks for in members
 * that the getters read afterwards. parseCLI drives the loop and parseOption handles one option;
 * they share the index m_Count so that an option can consume the argument after it. The first
 * option that yields anything but PARSE_GO_ON ends the walk, and settings stored before it stay in
 * place.
 */
#include "Common/CLIParser.h"

#include <cstdio>
#include <cstring>
#include <iostream>

const char* const PROGRAM_VERSION = "6.0";

namespace {
const char* const RIGHTS_NOTICE = "Copyright (c) Tarn developers. All rights reserved.";
const int PARSE_OK = 0;
const int PARSE_STOP = 9;
// Internal to the loop: parseCLI never returns it, so it must differ from the two codes a caller
// can see.
const int PARSE_GO_ON = -1;
} // namespace

CLIParser::CLIParser()
    : m_Count(1), m_GAction(MODE_NONE), m_force(false), m_DebugLogFilename("debug.log"), m_Debug(false),
      m_check(false), m_verify(VerifyPolicy::None)
{
}

CLIParser::~CLIParser() = default;

int CLIParser::parseCLI(int argc, char** argv)
{
    if (argc <= 1) {
        printUsage();
        return PARSE_STOP;
    }
    for (; m_Count < argc; ++m_Count) {
        const int rc = parseOption(argc, argv);
        if (rc != PARSE_GO_ON)
            return rc;
    }
    return PARSE_OK;
}

int CLIParser::parseOption(int argc, char** argv)
{
    const std::string arg = argv[m_Count];
    // Options that take a value step onto it; a missing value is a usage error.
    auto takeValue = [&](std::string& into) {
        // Checked before the index moves, so a missing value leaves m_Count and the target
        // unchanged. The value itself is not examined: "-s -f" makes "-f" the folder and does not
        // turn force on.
        if (m_Count + 1 >= argc)
            return false;
        into = argv[++m_Count];
        return true;
    };
    auto usageError = [this]() {
        printUsage();
        return PARSE_STOP;
    };
    if (arg == "-u") {
        // -u and -i write the same member, so the later one on the command line decides the mode.
        m_GAction = MODE_UPDATE;
    } else if (arg == "-h") {
        printUsage();
        return PARSE_OK;
    } else if (arg == "-s") {
        // An empty folder is refused here, whereas -o and -useid accept an empty value.
        if (!takeValue(m_ImageFileDirectory) || m_ImageFileDirectory.empty())
            return usageError();
    } else if (arg == "-o") {
        if (!takeValue(m_OutputFileName))
            return usageError();
    } else if (arg == "-i") {
        m_GAction = MODE_INVENTORY;
    } else if (arg == "-v") {
        printVersion();
        return PARSE_STOP;
    } else if (arg == "-f") {
        m_force = true;
    } else if (arg == "-debug") {
        m_Debug = true;
        // The filename is optional, so the next argument is taken only if it does not begin with a
        // dash: "-debug run.log" replaces the name, while "-debug -f" keeps the current one and
        // leaves -f to the next pass.
        if (m_Count + 1 < argc && argv[m_Count + 1][0] != '-')
            m_DebugLogFilename = argv[++m_Count];
    } else if (arg == "-check") {
        m_check = true;
    } else if (arg == "-verify") {
        std::string level;
        // The text is converted only once a value was found; a word the conversion rejects ends in
        // the usage text.
        if (!takeValue(level) || !verifyPolicyFromText(level, m_verify))
            return usageError();
    } else if (arg == "-useid") {
        if (!takeValue(m_DeviceId))
            return usageError();
    } else {
        return usageError();
    }
    return PARSE_GO_ON;
}

void CLIParser::printVersion()
{
    std::cout << "Firmware Download Program v." << PROGRAM_VERSION << "\n" << RIGHTS_NOTICE << "\n";
    std::cout.flush();
}

void CLIParser::printUsage()
{
    const std::string rule72(72, '=');
    const std::string rule75(75, '=');
    std::string text;
    text += rule72 + "\n";
    text += "Firmware Download Program\n";
    text += std::string(RIGHTS_NOTICE) + "\n";
    text += rule72 + "\n";
    text += "\n";
    text += "Usage: -h\n";
    text += "\tProvides detailed help information\n";
    text += "\n";
    text += "Usage: -v \n";
    text += "\tProvides program version information\n";
    text += "\n";
    text += "Usage: -i [-o <output filename>] [-debug]\n";
    text += "\tProvides inventory information of all identified devices.\n";
    text += "\t-o Specifies the output filename.\n";
    text += "\t-debug Specifies to create a debug log file.\n";
    text += "\n";
    text += "Usage: -u [-s <image folder>] [-f] [-o <output filename>] [-debug [filename]]\n";
    text += "\tDownloads the firmware to all devices which are compatible with\n";
    text += "\tthe image file.\n";
    text += "\t-s Specifies the folder containing the firmware image files. Current\n";
    text += "\t    folder is default Ex. c:\\tmp (win) or //tmp (linux)\n";
    text += "\t-f Specifies to download if the same or a newer version is installed.\n";
    text += "\t-o Specifies the output filename.\n";
    text += "\t-debug [filename] Specifies to create a debug log file. The default \n";
    text += "\t   filename is debug.log in the current folder.\n";
    text += rule75 + "\n";
    std::cout << text;
    std::cout.flush();
}
