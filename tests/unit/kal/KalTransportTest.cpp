// The IPMI transport against the simulated management controller: loading and installing
// the driver library, request framing, driver status classes, the status byte table,
// "processing" replies with polling, and the session handle rule.
#include "IPMIRequest.h"
#include "KalSimFixture.h"
#include "LxJoltUtil.h"
#include "SecureKarst.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// Looks for the library by file name in this process's memory map, so a copy from the build folder
// and one put in place by an installer both count. A true result shows the file is mapped, not
// that the program still holds a handle to it.
bool libraryMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string l; std::getline(maps, l);)
        if (l.find("libjoltipm32.so") != std::string::npos)
            return true;
    return false;
}

// Gives a braced list the same type that the journalled request is read back as, so the two can be
// compared directly.
std::vector<unsigned> bytes(std::initializer_list<unsigned> b) {
    return b;
}

} // namespace

// After a good start the last error is 0, unless the start-up's OS detection found this
// machine to be none of the supported systems (as a development machine usually is).
static unsigned char startErrorOnThisHost(const secureKarst& k) {
    // Taken from the object under test rather than from the host, so the tests hold on supported
    // and unsupported systems alike.
    return k.m_osType == -1 ? KAL_UNSUPPORTEDOS : KAL_OK_CODE;
}

using KalLoad = KalSim;

TEST_F(KalLoad, AlreadyLoadableLibraryIsUnloadedAtTeardownWithoutUninstall) {
    if (!inChild(JoltLib::Loadable))
        return;
    // This script would succeed and leave a line in the log if it were run, so an empty log later
    // proves that nobody called it.
    writeInstaller("exit 0");
    {
        // The inner scope makes the destructor run before the checks below, which look at what
        // teardown leaves behind.
        secureKarst k;
        EXPECT_TRUE(k.m_libReady);
        EXPECT_EQ(k.getKALError(), startErrorOnThisHost(k));
        EXPECT_EQ(k.IsKarstPresent(), fullKarstPresent);
        EXPECT_TRUE(JOLTAlreadyInstalled);
        // Has to be asked while the object lives, since after teardown the mapping may or may not
        // remain.
        EXPECT_TRUE(libraryMapped());
    }
    // (the loader may keep the file mapped; the program holds no handle and no entry point)
    EXPECT_EQ(joltipmiLib, nullptr);
    // A function pointer kept after the unload could point into unmapped code, so it must be
    // cleared together with the handle.
    EXPECT_EQ(pfnCommand, nullptr);
    EXPECT_TRUE(installerRuns().empty()) << "neither install nor uninstall runs";
    std::string log = kalLog();
    EXPECT_NE(log.find("JOLT was already installed"), std::string::npos);
    EXPECT_NE(log.find("joltipm32 unloaded successfully"), std::string::npos);
    EXPECT_EQ(commandNames(), std::vector<std::string>{"GETKARSTTYPE"}) << "no session, so no end-session";
}

// Follows one object through install, load and uninstall. The loader's folder starts empty and the
// script copies the library into it, so a successful load can only come after the script's run.
TEST_F(KalLoad, MissingLibraryIsInstalledByTheScriptWithOneArgumentAndNoShell) {
    if (!inChild(JoltLib::Absent))
        return;
    writeWorkingInstaller();
    {
        secureKarst k;
        EXPECT_TRUE(k.m_libReady);
        EXPECT_EQ(k.getKALError(), startErrorOnThisHost(k));
        EXPECT_FALSE(JOLTAlreadyInstalled);
        // The recorded line has the form 1:install:4321 when this process has pid 4321. The
        // leading 1 proves a single argument, and the last field proves that this process is the
        // script's parent; a shell process in between would show its own pid there.
        EXPECT_EQ(installerRuns(), std::vector<std::string>{directRun("install")});
    }
    // The log is appended to, so the install line stays first and the destructor adds exactly one
    // uninstall line, again started directly by this process.
    EXPECT_EQ(installerRuns(), (std::vector<std::string>{directRun("install"), directRun("uninstall")}));
    EXPECT_EQ(joltipmiLib, nullptr);
    std::string log = kalLog();
    EXPECT_NE(log.find("JOLT not present, installing..."), std::string::npos);
    EXPECT_NE(log.find("mosaicinstall install successful"), std::string::npos);
    EXPECT_NE(log.find("libjoltipm32 library load successful"), std::string::npos);
}

TEST_F(KalLoad, LoadFailuresLeaveTheLibraryUnusable) {
    if (!inChild(JoltLib::Absent))
        return;
    // Some other shared library standing in for the driver library: it loads, but has no
    // JOLTIPMCommand to bind.
    std::string notTheDriver =
        sizeof(void*) == 8 ? "/lib/x86_64-linux-gnu/libz.so.1" : "/lib/i386-linux-gnu/libz.so.1";
    // One way for loading to fail. With script false no script file exists at all, and body is
    // then unused. The count installRuns is taken while the object lives, so it leaves out the
    // uninstall run at teardown.
    struct Case {
        const char* what;
        bool script;
        std::string body;
        unsigned char code;
        const char* logText;
        size_t installRuns;
    } cases[] = {
        {"no library, no script", false, "", KAL_JOLTNOTPRES,
         "Error! Unable to execute mosaicinstall install", 0},
        {"script fails", true, "exit 3", KAL_JOLTINSTALLERROR,
         "Error! Unable to execute mosaicinstall install", 1},
        {"script succeeds, library still missing", true, "exit 0", KAL_JOLTINSTALLERROR,
         "Error! Unable to load library libjoltipm32.so", 1},
        {"library without the entry point", true,
         "[ \"$1\" = install ] && cp '" + notTheDriver + "' '" + m_libDir + "/libjoltipm32.so'; exit 0",
         KAL_JOLTINSTALLERROR, "Error! Unable to bind pfnCommand", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must start with nothing left from the one before: no script, no run log and no
        // library in the loader's folder. The script's relative name works because inChild has
        // made the scratch folder the current one.
        std::remove("tarnmosaicinstall.sh");
        std::remove((m_root + "/installer.log").c_str());
        std::remove((m_libDir + "/libjoltipm32.so").c_str());
        if (c.script)
            writeInstaller(c.body);
        // Emptied for each case so that the check for no commands after the scope speaks of this
        // case alone.
        clearJournal();
        {
            secureKarst k;
            EXPECT_FALSE(k.m_libReady);
            EXPECT_EQ(getKALError(&k), c.code);
            EXPECT_EQ(installerRuns().size(), c.installRuns);
            EXPECT_NE(kalLog().find(c.logText), std::string::npos) << kalLog();
            EXPECT_NE(kalLog().find("KAL Library initialization failed"), std::string::npos);
            // A request after a failed start must report failure 1 without reaching the
            // controller; the empty command list below confirms the second half.
            EXPECT_EQ(OEMIPMIRequest(GETKARSTTYPE, 0, &IPMIReqBuf, 4, 6), 1) << "nothing to send through";
        }
        EXPECT_TRUE(commands().empty());
        EXPECT_EQ(joltipmiLib, nullptr);
        if (c.script) { // the teardown still runs the uninstall step
            // The script writes its log line before it runs the body, so even the case that exits
            // with 3 records its uninstall. With one install run the log reads install, then
            // uninstall, and the last line is the one wanted.
            EXPECT_EQ(installerRuns().back(), directRun("uninstall"));
        }
    }
}

TEST_F(KalLoad, InstallerThatOthersCouldHavePlantedIsNotRun) {
    if (!inChild(JoltLib::Absent))
        return;
    // Each case has one mode at fault and the other at 0755, so a refusal can be traced to the
    // script or to the folder. The second case also shows that the sticky bit in 01777 does not
    // make a folder writable by others acceptable.
    struct Case {
        const char* what;
        mode_t script;
        mode_t folder;
        const char* logText;
    } cases[] = {
        {"script writable by others", 0757, 0755,
         "not running ./tarnmosaicinstall.sh is writable by others (mode 0757)"},
        {"folder writable by others", 0755, 01777,
         "not running ./tarnmosaicinstall.sh: its folder . is writable by others (mode 1777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((m_root + "/installer.log").c_str());
        // A working installer is used so that a library that stays unavailable means the script
        // was refused, not that it ran and failed.
        writeWorkingInstaller();
        // Must follow the writing of the script, which sets the mode back to 0755 each time.
        ASSERT_EQ(chmod("tarnmosaicinstall.sh", c.script), 0);
        ASSERT_EQ(chmod(".", c.folder), 0);
        {
            secureKarst k;
            EXPECT_FALSE(k.m_libReady);
            EXPECT_EQ(getKALError(&k), KAL_JOLTINSTALLERROR);
        }
        // Restored only after the object is gone, so the uninstall step at teardown meets the same
        // modes as the install step did.
        ASSERT_EQ(chmod(".", 0755), 0);
        EXPECT_TRUE(installerRuns().empty()) << "neither install nor uninstall runs";
        EXPECT_NE(kalLog().find(c.logText), std::string::npos) << kalLog();
    }
}

using KalTransport = KalSim;

TEST_F(KalTransport, RequestBytesAndLengthsOfEverySubCommand) {
    if (!inChild(JoltLib::Loadable))
        return;
    {
        // The order of the calls in this scope fixes the order of the table below, and the end of
        // the scope sends the last entry, ENDKARSTSESS. A call added or moved here needs the same
        // change in the table.
        secureKarst k;
        ASSERT_TRUE(k.m_libReady);
        EXPECT_TRUE(k.IsKarstEnabled());
        ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
        ASSERT_EQ(k.m_sessionHandle, 4660);
        // The default machine has static partitions in slots 0 and 1, which gives bits 0 and 1, so
        // 0x03.
        EXPECT_EQ(k.getPartIndexInfo(), 0x03);
        // The argument carries a partition as a bit while the request carries its number: 0x02
        // goes out as 1 in byte 6. The dynamic query on the next line sends 0x01 as number 0, with
        // 0x80 in byte 5 to tell the two kinds apart.
        EXPECT_TRUE(k.getPartInfo(0x02));
        EXPECT_TRUE(k.getDynPartInfo(0x01));
        EXPECT_TRUE(k.PollKarstCmdComplete(1, GETPARTINDEX)); // one status poll
        EXPECT_EQ(rstOstler(), 0);
    }
    // One journalled command. The field reqLength equals the number of bytes listed in request,
    // and rspLength is the reply length the caller asked for.
    struct Expected {
        const char* command;
        unsigned reqLength, rspLength;
        std::vector<unsigned> request;
    } expected[] = {
        {"GETKARSTTYPE", 4, 6, bytes({0xC0, 0xAD, 0x00, 0x00})},
        {"GETKARSTACCESSSTATE", 4, 4, bytes({0xC0, 0xAE, 0x00, 0x00})},
        // time-out 1200 = 0x04B0, least significant byte first in bytes 4-5
        {"BEGINKARSTSESS", 8, 9, bytes({0xC0, 0xA2, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00})},
        // handle 4660 = 0x1234 in bytes 3-4 as the controller gave it
        {"GETPARTINDEX", 7, 13, bytes({0xC0, 0xA2, 0x03, 0x34, 0x12, 0x00, 0x00})},
        {"GETPARTINFO", 9, 14, bytes({0xC0, 0xA2, 0x04, 0x34, 0x12, 0x00, 0x01, 0x00, 0x00})},
        {"GETPARTINFO", 9, 14, bytes({0xC0, 0xA2, 0x04, 0x34, 0x12, 0x80, 0x00, 0x00, 0x00})},
        {"GETKARSTSTATUS", 8, 7, bytes({0xC0, 0xA2, 0x0A, 0x34, 0x12, 0x03, 0x00, 0x00})},
        {"COLDRESET", 2, 0, bytes({0x18, 0x02})},
        {"ENDKARSTSESS", 7, 5, bytes({0xC0, 0xA2, 0x01, 0x34, 0x12, 0x00, 0x00})},
    };
    std::vector<json> sent = commands();
    // Stops the test on a wrong count, because the loop indexes the table with positions from the
    // journal and would otherwise run past its end.
    ASSERT_EQ(sent.size(), std::size(expected)) << json(sent).dump(1);
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(expected[i].command);
        EXPECT_EQ(sent[i]["command"], expected[i].command);
        EXPECT_EQ(sent[i]["req_type"], 11);
        EXPECT_EQ(sent[i]["rs_sa"], 0x20);
        EXPECT_EQ(sent[i]["req_length"], expected[i].reqLength);
        EXPECT_EQ(sent[i]["rsp_length"], expected[i].rspLength);
        EXPECT_EQ(sent[i]["request"].get<std::vector<unsigned>>(), expected[i].request);
    }
}

TEST_F(KalTransport, DriverStatusClasses) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.m_libReady);
    // 1: the request failed; 2: the driver is busy; 0: the reply is read (here a success).
    for (int status = -3; status <= 24; status++) {
        // Statuses in neither list keep the expected result 0; in this range those are -3, -2, 0,
        // 16, 20, 23 and 24.
        int expected = 0;
        for (int s : {3, 6, 8, 10, 14, 17, 21, 22})
            expected = s == status ? 2 : expected;
        for (int s : {-1, 1, 2, 4, 5, 7, 9, 11, 12, 13, 15, 18, 19})
            expected = s == status ? 1 : expected;
        withFaults({{{"command", "GETKARSTACCESSSTATE"}, {"driver_status", status}, {"times", -1}}});
        // Cleared so that a reply left from the previous status cannot decide the result of this
        // one.
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        EXPECT_EQ(OEMIPMIRequest(GETKARSTACCESSSTATE, 0, &IPMIReqBuf, 4, 4), expected)
            << "driver status " << status;
    }
    // Values far outside the range above fall into the same class as unlisted ones: the reply is
    // read and decides the result.
    for (int status : {-100, 1000}) {
        withFaults({{{"command", "GETKARSTACCESSSTATE"}, {"driver_status", status}, {"times", -1}}});
        EXPECT_EQ(OEMIPMIRequest(GETKARSTACCESSSTATE, 0, &IPMIReqBuf, 4, 4), 0) << "driver status " << status;
    }
    withFaults({{{"command", "GETKARSTACCESSSTATE"}, {"no_exchange", true}, {"times", -1}}});
    EXPECT_EQ(OEMIPMIRequest(GETKARSTACCESSSTATE, 0, &IPMIReqBuf, 4, 4), 1);
    EXPECT_NE(kalLog().find("JOLTIPMCommand ERROR\n"), std::string::npos);
}

TEST_F(KalTransport, StatusByteTable) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.m_libReady);
    // A row pairs the status byte in the reply with the result expected from OEMIPMIRequest. The
    // result equals the byte except in the last two rows, where 0xFF gives 2 and 0x40 gives 1. A
    // null text means that no log line is checked.
    struct {
        unsigned byte;
        int result;
        const char* text;
    } table[] = {
        {0, 0, "OSTLER returned SUCCESS\n"},
        {1, 1, "OSTLER returned FAILURE\n"},
        {2, 2, "OSTLER returned PENDING\n"},
        {3, 3, "OSTLER returned INVALID\n"},
        {4, 4, "OSTLER returned OVERFLOW\n"},
        {5, 5, "OSTLER returned KARST_DISABLED\n"},
        {6, 6, "OSTLER returned KARST_BMAP_IMAGE_INVALID\n"},
        {7, 7, "OSTLER returned KARST_SESSION_IN_PROGRESS\n"},
        {8, 8, "OSTLER returned KARST_PARTITIONS_ATTACHED\n"},
        {0xFF, 2, "OSTLER is processing\n"},
        {0x40, 1, nullptr}, // not in the table: a failure for this command
    };
    for (auto& row : table) {
        SCOPED_TRACE(row.byte);
        withFaults({{{"command", "GETKARSTACCESSSTATE"}, {"status", row.byte}, {"times", -1}}});
        clearJournal();
        // The log only grows, so the search starts at its old length; a line written at start-up
        // or by an earlier row must not satisfy this one.
        size_t logBefore = kalLog().size();
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        EXPECT_EQ(OEMIPMIRequest(GETKARSTACCESSSTATE, 0, &IPMIReqBuf, 4, 4), row.result);
        if (row.text) {
            EXPECT_NE(kalLog().find(row.text, logBefore), std::string::npos);
        }
        if (row.byte == 0xFF) {
            EXPECT_EQ(IPMIReqBuf.data[2], KARST_PENDING) << "rewritten to still running";
            // There is a single wait of two seconds and no status poll, since this calls
            // OEMIPMIRequest directly; the polling seen in the later tests comes with the object's
            // own requests.
            EXPECT_EQ(sleeps(), std::vector<double>{2.0});
        } else {
            EXPECT_TRUE(sleeps().empty());
        }
    }
    // For the two long-running sub-commands an unknown value means still running.
    for (unsigned char sub : {CREATEDYNPART, SECKARSTUP}) {
        // The fault is matched by the controller's name for the command, while the request is sent
        // by its code, so the two must be kept in step. The controller knows SECKARSTUP as
        // UPDATEHASHHDR.
        withFaults({{{"command", sub == CREATEDYNPART ? "CREATEDYNPART" : "UPDATEHASHHDR"},
                     {"status", 0x40},
                     {"times", -1}}});
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        EXPECT_EQ(OEMIPMIRequest(KARST_IPMI_OEM_CMD, sub, &IPMIReqBuf, 13, 7), 2) << unsigned(sub);
        EXPECT_EQ(IPMIReqBuf.data[2], KARST_PENDING);
    }
    // For every other sub-command it is a failure, also for those next to 7 and 9.
    struct {
        // The name selects the fault and the code selects the request; lengths differ by
        // sub-command, so each row brings its own.
        const char* name;
        unsigned char sub;
        KarstCmdLengths lengths;
    } others[] = {{"DETACHPART", DETACHPART, LEN_DETACHPART},
                  {"DELETEDYNPART", DELETEDYNPART, LEN_DELETEDYNPART},
                  {"GETKARSTSTATUS", GETKARSTSTATUS, LEN_GETKARSTSTATUS}};
    for (auto& o : others) {
        withFaults({{{"command", o.name}, {"status", 0x40}, {"times", -1}}});
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        EXPECT_EQ(OEMIPMIRequest(KARST_IPMI_OEM_CMD, o.sub, &IPMIReqBuf, o.lengths.req, o.lengths.rsp), 1) << o.name;
        EXPECT_EQ(IPMIReqBuf.data[2], 0x40) << o.name << ": left as the controller sent it";
    }
}

TEST_F(KalTransport, ProcessingReplySleepsTwoSecondsThenPollsEverySecond) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // The controller answers "processing", then reports the sub-command pending twice.
    withFaults({{{"command", "GETPARTINDEX"}, {"reply", 0xFF}, {"polls", 2}}});
    // Drops the commands of the session start, so that the exact lists below hold only what the
    // one call causes.
    clearJournal();
    EXPECT_EQ(k.getPartIndexInfo(), 0x03) << "the reply's bitmaps count once polling saw it complete";
    // The 2 is the wait after the processing reply. Each status poll is then preceded by a wait of
    // 1, and two pending answers plus the final complete one make three polls.
    EXPECT_EQ(sleeps(), (std::vector<double>{2, 1, 1, 1}));
    EXPECT_EQ(commandNames(), (std::vector<std::string>{"GETPARTINDEX", "GETKARSTSTATUS", "GETKARSTSTATUS",
                                                        "GETKARSTSTATUS"}));
    for (json& c : commands())
        if (c["command"] == "GETKARSTSTATUS") {
            // Byte 5 of a status request names the sub-command being asked about, which must be
            // the original one and not the status query itself.
            EXPECT_EQ(c["request"][5], GETPARTINDEX) << "watches the sub-command";
        }
    std::string log = kalLog();
    EXPECT_NE(log.find("SubCmdStatus: 2"), std::string::npos);
    EXPECT_NE(log.find("SubCmdStatus: 0"), std::string::npos);
}

TEST_F(KalTransport, StatusPollFailureEndsPollingWithResult2) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    withFaults({{{"command", "GETPARTINDEX"}, {"reply", 0xFF}, {"polls", 5}},
                {{"command", "GETKARSTSTATUS"}, {"status", 1}}});
    clearJournal();
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    // Result 2 means still pending: a failed poll says nothing certain about the watched
    // sub-command, so it is not reported as failed. Of the five pending answers set up none is
    // reached, because the first poll already fails.
    EXPECT_EQ(k.IPMIRequest(GETPARTINDEX, &IPMIReqBuf, 7, 13), 2);
    EXPECT_EQ(commandNames(), (std::vector<std::string>{"GETPARTINDEX", "GETKARSTSTATUS"}));
    EXPECT_EQ(sleeps(), (std::vector<double>{2, 1}));
    EXPECT_NE(kalLog().find("GetKARSTStatus Command returned: FAILURE.  Breaking out of Poll Loop"),
              std::string::npos);

    // A sub-command that stays pending is watched for the given number of polls only.
    withFaults({{{"command", "GETKARSTSTATUS"}, {"status", 0}, {"set_bytes", {{"5", 2}}}, {"times", -1}}});
    clearJournal();
    // Status 0 says that the poll itself worked, while the 2 in reply byte 5 says that the watched
    // sub-command is still pending. All three polls are used up, each after a wait of one second,
    // and the answer is false.
    EXPECT_FALSE(k.PollKarstCmdComplete(3, GETPARTINDEX));
    EXPECT_EQ(commands().size(), 3u);
    EXPECT_EQ(sleeps(), (std::vector<double>{1, 1, 1}));
}

TEST_F(KalTransport, SuccessfulReplyWithHandleBytesReplacesTheSessionHandle) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    ASSERT_EQ(k.m_sessionHandle, 0x1234);
    // a failed reply's bytes count for nothing
    withFaults({{{"command", "GETPARTINDEX"}, {"status", 1}, {"set_bytes", {{"3", 0x11}, {"4", 0x22}}}}});
    // The result is ignored on purpose; only the handle matters. The injected bytes would make it
    // 0x2211 if a failed reply were taken into account.
    k.getPartIndexInfo();
    EXPECT_EQ(k.m_sessionHandle, 0x1234);
    withFaults({{{"command", "GETPARTINDEX"}, {"set_bytes", {{"3", 0x78}, {"4", 0x56}}}}});
    clearJournal();
    k.getPartIndexInfo();
    // The reply holds 0x78 in byte 3 and 0x56 in byte 4, least significant byte first, which gives
    // 0x5678, or 22136 as the log prints it.
    EXPECT_EQ(k.m_sessionHandle, 0x5678);
    EXPECT_NE(kalLog().find("New Karst Handle = 22136"), std::string::npos);
    // The first request after the change still went out with the old handle, so a second one is
    // needed to see the new handle in use.
    k.getPartIndexInfo();
    std::vector<json> sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["request"][3], 0x78) << "the new handle goes out exactly as received";
    EXPECT_EQ(sent[1]["request"][4], 0x56);
}

TEST_F(KalTransport, ResponseLogLineShowsTheResponseBytes) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    k.getPartIndexInfo();
    std::string log = kalLog();
    size_t at = log.find("IPMIRequest:");
    // The search goes on from the request's own log entry to the first line that shows sub-command
    // 0x03. If either text is absent the position becomes npos, which the assertion below catches
    // before it is used.
    at = log.find(":  0x03 IPMIReq[", at);
    ASSERT_NE(at, std::string::npos) << log;
    // Skips the colon and the first of the two blanks after it, and stops before the newline, so
    // the expected text begins with one blank.
    std::string line = log.substr(at + 2, log.find('\n', at) - at - 2);
    // 13 response bytes: framing, status 0, the handle, the static bitmap 0x0003 in 5-6
    EXPECT_EQ(line, " 0x03 IPMIReq[ 0xc0 0xa2 0x00 0x34 0x12 0x00 0x03 0x00 0x00 0x00 0x00 0x00 0x00]");
}
