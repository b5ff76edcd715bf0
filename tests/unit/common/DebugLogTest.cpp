/*
 * Drives the one shared DebugLog through its text, stream and time calls while it is disabled,
 * enabled, and enabled on a path that cannot be opened. Both tests work on the object getInstance
 * returns, so each calls disable before it returns and leaves a closed log for the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Common/DebugLog.h"
#include "tests/unit/TempDir.h"

namespace {
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(DebugLog, WritesOnlyWhileEnabledAndKeepsTheFirstFile)
{
    TempDir dir;
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    {
        // Old content is put there first, so the exact comparison at the end also proves that
        // enable starts the file afresh.
        std::ofstream old(first);
        old << "old run\n";
    }
    DebugLog* log = DebugLog::getInstance();
    ASSERT_EQ(log, DebugLog::getInstance());

    log->Log("lost before enable\n");
    log->Log() << "lost too" << std::endl;
    log->enable(first);
    log->enable(second); // already enabled: changes nothing
    log->Log("text as it is");
    std::ostringstream piece;
    piece << "|from a stream\n\n";
    log->Log(piece);
    log->Log() << std::hex << 255 << std::endl;
    log->Log() << 16 << std::dec << std::endl; // the stream's base carries over between callers
    log->disable();
    log->Log("after disable\n");
    log->Log() << "after disable" << std::endl;

    EXPECT_EQ(slurp(first), "text as it is|from a stream\n\nff\n10\n");
    // The ignored second enable must not even create its file.
    EXPECT_EQ(access(second.c_str(), F_OK), -1);
}

TEST(DebugLog, UnopenableFileIsReportedOnceAndStaysSilent)
{
    DebugLog* log = DebugLog::getInstance();
    testing::internal::CaptureStdout();
    log->enable("/tmp/tarn-no-such-folder-for-sure/x/debug.log");
    log->Log("nothing\n");
    log->Log() << "nothing" << std::endl;
    log->LogTime();
    // One message from enable, none from the three log calls after it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening debug log file.\n");
    log->disable();
}
