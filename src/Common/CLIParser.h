// Turns the program's arguments into the settings of one run, and owns the usage text and
// the version banner.
#ifndef TARN_CLIPARSER_H
#define TARN_CLIPARSER_H

#include <string>

#include "Common/TarnConfig.h"

// The program's version, as the banner shows it.
extern const char* const PROGRAM_VERSION;

class CLIParser {
public:
    enum Mode { MODE_NONE = 0, MODE_UPDATE = 4, MODE_INVENTORY = 5 };

    CLIParser();
    virtual ~CLIParser();

    // 0 when the run may go on; 9 after an error, the usage text or the version banner.
    // Call once: the argument index is not reset.
    int parseCLI(int argc, char** argv);
    void printUsage();
    void printVersion();

    int getMode() const { return m_GAction; }
    const std::string& getImageFileDirectory() const { return m_ImageFileDirectory; }
    const std::string& getOutputFileName() const { return m_OutputFileName; }
    const std::string& getDeviceId() const { return m_DeviceId; }
    const std::string& getDebugFilename() const { return m_DebugLogFilename; }
    bool isForceMode() const { return m_force; }
    bool isDebug() const { return m_Debug; }
    // -check: an update run that stops before the first flash (not in the usage text).
    bool isCheckMode() const { return m_check; }
    // -verify none|manifest|signature: what the image folder must prove at least, on top of
    // the host's own policy, which a caller can raise but not lower (not in the usage text).
    VerifyPolicy getVerifyPolicy() const { return m_verify; }

private:
    // The option at m_Count, stepping onto its value: -1 when parsing goes on, else the
    // result of parseCLI.
    int parseOption(int argc, char** argv);

    int m_Count;
    int m_GAction;
    std::string m_ImageFileDirectory;
    std::string m_OutputFileName;
    bool m_force;
    std::string m_DeviceId;
    std::string m_DebugLogFilename;
    bool m_Debug;
    bool m_check;
    VerifyPolicy m_verify;
};

#endif
