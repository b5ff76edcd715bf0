/*
 * Checks the command line parser by its return value, its getters and the text it prints. The
 * parse helper builds an argv, runs the parser with standard output captured and leaves everything
 * in a Parsed for the test to inspect. One table covers how options combine, and separate tests
 * pin the exact usage and version texts and the two options that the usage text leaves out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/CLIParser.h"

namespace {
// One command line with everything expected of it. Rows are filled by position, so a new field
// belongs at the end unless every row is changed with it.
struct ParseCase {
    const char* name;
    std::vector<std::string> args; // without the program name
    int result;
    int mode;
    // Whether the usage text is expected in the output. It is separate from result, since "-h"
    // prints it with 0 and "-v" returns 9 without it.
    bool usage;
    bool force;
    bool debug;
    // Expected even when debug is false, because the parser reports its default name "debug.log"
    // until a name is given.
    std::string debugFile;
    std::string imageDir;
    std::string output;
    std::string deviceId;
};

// Keeps the parser next to its result so that its getters can be asked after the run. Use a new
// one for each command line, as parse does not reset the parser.
struct Parsed {
    int result;
    std::string out;
    CLIParser parser;
};

void parse(const std::vector<std::string>& args, Parsed& p)
{
    // Owns the characters argv points to. It must be complete before the addresses are taken,
    // since growing the vector afterwards could move the strings.
    std::vector<std::string> storage{"sastarnie"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // &s[0] gives the writable char* that argv needs, and for an empty argument it points at the
    // terminating NUL.
    for (std::string& s : storage)
        argv.push_back(&s[0]);
    // Ends the array as main's argv ends, without being counted: for "-u -s" the count is 3 and
    // argv has 4 entries.
    argv.push_back(nullptr);
    // The capture is closed right after the call, before any check runs, because GoogleTest allows
    // one stdout capture at a time.
    testing::internal::CaptureStdout();
    p.result = p.parser.parseCLI(static_cast<int>(storage.size()), argv.data());
    p.out = testing::internal::GetCapturedStdout();
}

// Arguments are handled from left to right, so order matters: "-u -h" keeps mode 4, while "-h -u"
// stops at the help with mode 0. Options also differ in what they take as a value: "-s" accepts
// "-f" as its folder and "-useid" accepts "-7", but "-debug" leaves a following "-f" to be read as
// an option.
const ParseCase CASES[] = {
    {"no arguments", {}, 9, 0, true, false, false, "debug.log", "", "", ""},
    {"help alone", {"-h"}, 0, 0, true, false, false, "debug.log", "", "", ""},
    {"update then help keeps update", {"-u", "-h"}, 0, 4, true, false, false, "debug.log", "", "", ""},
    {"help stops before update", {"-h", "-u"}, 0, 0, true, false, false, "debug.log", "", "", ""},
    {"folder missing", {"-u", "-s"}, 9, 4, true, false, false, "debug.log", "", "", ""},
    {"folder empty", {"-u", "-s", ""}, 9, 4, true, false, false, "debug.log", "", "", ""},
    {"folder taken whatever it looks like", {"-s", "-f"}, 0, 0, false, false, false, "debug.log", "-f", "", ""},
    {"debug before an option keeps the name", {"-debug", "-f"}, 0, 0, false, true, true, "debug.log", "", "", ""},
    {"debug takes a file name", {"-debug", "my.log", "-i"}, 0, 5, false, false, true, "my.log", "", "", ""},
    {"last of inventory and update wins", {"-i", "-u"}, 0, 4, false, false, false, "debug.log", "", "", ""},
    {"last of update and inventory wins", {"-u", "-i"}, 0, 5, false, false, false, "debug.log", "", "", ""},
    {"options are case-sensitive", {"-U"}, 9, 0, true, false, false, "debug.log", "", "", ""},
    {"unknown argument", {"-i", "extra"}, 9, 5, true, false, false, "debug.log", "", "", ""},
    {"output may be empty", {"-i", "-o", ""}, 0, 5, false, false, false, "debug.log", "", "", ""},
    {"output missing", {"-i", "-o"}, 9, 5, true, false, false, "debug.log", "", "", ""},
    {"later values replace earlier", {"-u", "-s", "a", "-s", "b", "-o", "x", "-o", "y"}, 0, 4, false, false, false,
     "debug.log", "b", "y", ""},
    {"useid taken", {"-u", "-useid", "-7"}, 0, 4, false, false, false, "debug.log", "", "", "-7"},
    {"useid missing", {"-u", "-useid"}, 9, 4, true, false, false, "debug.log", "", "", ""},
    {"force alone chooses no mode", {"-f"}, 0, 0, false, true, false, "debug.log", "", "", ""},
    {"version", {"-v"}, 9, 0, false, false, false, "debug.log", "", "", ""},
};
} // namespace

TEST(CLIParser, EdgeCases)
{
    for (const ParseCase& c : CASES) {
        // Adds the row's name to each failure message; with EXPECT checks the remaining fields and
        // rows still run after a failure.
        SCOPED_TRACE(c.name);
        Parsed p;
        parse(c.args, p);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.parser.getMode(), c.mode);
        // This line stands for the whole usage text here; UsageTextIsExact compares the rest.
        EXPECT_EQ(p.out.find("Usage: -h\n") != std::string::npos, c.usage) << p.out;
        EXPECT_EQ(p.parser.isForceMode(), c.force);
        EXPECT_EQ(p.parser.isDebug(), c.debug);
        EXPECT_EQ(p.parser.getDebugFilename(), c.debugFile);
        EXPECT_EQ(p.parser.getImageFileDirectory(), c.imageDir);
        EXPECT_EQ(p.parser.getOutputFileName(), c.output);
        EXPECT_EQ(p.parser.getDeviceId(), c.deviceId);
    }
}

TEST(CLIParser, UsageTextIsExact)
{
    Parsed p;
    parse({"-h"}, p);
    // Parentheses are needed: with braces the string would hold two characters, the one with code
    // 72 and '='.
    const std::string rule72(72, '=');
    // The comparison covers every byte, including the blank after "-v" and after "The default",
    // and a closing rule of 75 characters where the upper two have 72.
    const std::string expected =
        rule72 + "\nFirmware Download Program\nCopyright (c) Tarn developers. All rights reserved.\n" + rule72 +
        "\n\n"
        "Usage: -h\n\tProvides detailed help information\n\n"
        "Usage: -v \n\tProvides program version information\n\n"
        "Usage: -i [-o <output filename>] [-debug]\n"
        "\tProvides inventory information of all identified devices.\n"
        "\t-o Specifies the output filename.\n"
        "\t-debug Specifies to create a debug log file.\n\n"
        "Usage: -u [-s <image folder>] [-f] [-o <output filename>] [-debug [filename]]\n"
        "\tDownloads the firmware to all devices which are compatible with\n"
        "\tthe image file.\n"
        "\t-s Specifies the folder containing the firmware image files. Current\n"
        "\t    folder is default Ex. c:\\tmp (win) or //tmp (linux)\n"
        "\t-f Specifies to download if the same or a newer version is installed.\n"
        "\t-o Specifies the output filename.\n"
        "\t-debug [filename] Specifies to create a debug log file. The default \n"
        "\t   filename is debug.log in the current folder.\n" +
        std::string(75, '=') + "\n";
    EXPECT_EQ(p.out, expected);
}

TEST(CLIParser, VersionBannerIsTwoLinesSharingTheRightsNotice)
{
    // The return value is left to the "version" row of the table, which expects 9.
    Parsed version;
    parse({"-v"}, version);
    EXPECT_EQ(version.out, "Firmware Download Program v.6.0\nCopyright (c) Tarn developers. All rights reserved.\n");
}

TEST(CLIParser, VerifyLevelIsOneOfThreeAndNotAdvertised)
{
    // Levels are matched by exact lower-case spelling, so "Signature" is refused, and the last of
    // several wins, as in the row that ends with "none".
    const struct {
        std::vector<std::string> args;
        int result;
        VerifyPolicy verify;
    } cases[] = {
        {{"-u"}, 0, VerifyPolicy::None},
        {{"-u", "-verify", "manifest"}, 0, VerifyPolicy::Manifest},
        {{"-verify", "signature", "-u", "-verify", "none"}, 0, VerifyPolicy::None},
        {{"-u", "-verify", "signature"}, 0, VerifyPolicy::Signature},
        {{"-u", "-verify", "Signature"}, 9, VerifyPolicy::None},
        {{"-u", "-verify", ""}, 9, VerifyPolicy::None},
        {{"-u", "-verify"}, 9, VerifyPolicy::None},
    };
    for (const auto& c : cases) {
        Parsed p;
        parse(c.args, p);
        EXPECT_EQ(p.result, c.result) << c.args.back();
        // In refused rows the expected policy is a filler, so the getter is compared just for
        // accepted command lines.
        if (c.result == 0) {
            EXPECT_EQ(p.parser.getVerifyPolicy(), c.verify) << c.args.back();
        }
    }
    Parsed usage;
    parse({"-h"}, usage);
    // Searches the whole output, so even a passing mention of the word in another option's
    // description fails the test.
    EXPECT_EQ(usage.out.find("verify"), std::string::npos);
}

TEST(CLIParser, CheckOptionIsTakenButNotAdvertised)
{
    Parsed check;
    // "-s img" follows to show that "-check" takes no value and does not end parsing; the mode
    // must still come from "-u".
    parse({"-u", "-check", "-s", "img"}, check);
    EXPECT_EQ(check.result, 0);
    EXPECT_TRUE(check.parser.isCheckMode());
    EXPECT_EQ(check.parser.getMode(), CLIParser::MODE_UPDATE);
    Parsed plain;
    parse({"-u"}, plain);
    EXPECT_FALSE(plain.parser.isCheckMode());
    Parsed usage;
    parse({"-h"}, usage);
    EXPECT_EQ(usage.out.find("check"), std::string::npos);
}
