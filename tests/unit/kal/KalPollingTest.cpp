// Polling of long-running sub-commands against the simulated management controller: what
// starts it, what keeps it going, what ends it, and its bound on the virtual clock.
#include "IPMIRequest.h"
#include "KalSimFixture.h"
#include "SecureKarst.h"

#include <cstring>

namespace {

std::vector<double> seconds(std::initializer_list<double> s) {
    return s;
}

// GETPARTINDEX of the object's session, sent through IPMIRequest; its result.
unsigned partIndexRequest(secureKarst& k) {
    std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    IPMIReqBuf.data[3] = static_cast<unsigned char>(k.m_sessionHandle & 0xFF);
    IPMIReqBuf.data[4] = static_cast<unsigned char>(k.m_sessionHandle >> 8);
    return k.IPMIRequest(GETPARTINDEX, &IPMIReqBuf, LEN_GETPARTINDEX.req, LEN_GETPARTINDEX.rsp);
}

} // namespace

using KalPolling = KalSim;

TEST_F(KalPolling, NothingIsSentWithoutASession) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.m_libReady);
    clearJournal();
    EXPECT_FALSE(k.PollKarstCmdComplete(5, GETPARTINDEX));
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(KalPolling, WatchedSubCommandStatusEndsPolling) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // The status poll itself succeeds; byte 5 is the watched sub-command's status.
    struct {
        unsigned watched;
        bool complete;
    } rows[] = {{0, true}, {1, false}, {3, false}, {0x40, false}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.watched);
        withFaults({{{"command", "GETKARSTSTATUS"},
                     {"status", 0},
                     {"set_bytes", {{"5", row.watched}}},
                     {"times", -1}}});
        clearJournal();
        std::memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        EXPECT_EQ(k.PollKarstCmdComplete(5, GETPARTINDEX), row.complete);
        EXPECT_EQ(commandNames(), std::vector<std::string>{"GETKARSTSTATUS"}) << "one poll, then no more";
        EXPECT_EQ(sleeps(), seconds({1}));
        EXPECT_EQ(IPMIReqBuf.data[2], row.watched) << "the final status goes into the shared record";
    }
}

TEST_F(KalPolling, ProcessingReplyToAStatusPollPollsAgain) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    ASSERT_EQ(k.getPartIndexInfo(), 0x03); // GETPARTINDEX has run and succeeded
    withFaults({{{"command", "GETKARSTSTATUS"}, {"reply", 0xFF}, {"times", 1}}});
    clearJournal();
    EXPECT_TRUE(k.PollKarstCmdComplete(5, GETPARTINDEX));
    EXPECT_EQ(commandNames(), (std::vector<std::string>{"GETKARSTSTATUS", "GETKARSTSTATUS"}));
    EXPECT_EQ(sleeps(), seconds({1, 2, 1}));
}

TEST_F(KalPolling, OnlyAPendingStatusByteStartsPolling) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // A busy driver also yields 2, but the controller never saw the request: byte 2 still
    // holds the sub-command as sent, so there is nothing to poll.
    withFaults({{{"command", "GETPARTINDEX"}, {"driver_status", 3}}});
    clearJournal();
    EXPECT_EQ(partIndexRequest(k), 2u);
    EXPECT_EQ(commandNames(), std::vector<std::string>{"GETPARTINDEX"}) << "no status poll";
    EXPECT_TRUE(sleeps().empty());

    // A pending status byte does.
    withFaults({{{"command", "GETPARTINDEX"}, {"reply", KARST_PENDING}, {"polls", 1}}});
    clearJournal();
    EXPECT_EQ(partIndexRequest(k), 0u);
    EXPECT_EQ(commandNames(), (std::vector<std::string>{"GETPARTINDEX", "GETKARSTSTATUS", "GETKARSTSTATUS"}));
    EXPECT_EQ(sleeps(), seconds({1, 1}));
}

TEST_F(KalPolling, GivesUpAfterExactlyTheMaximumNumberOfPolls) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // The sub-command never leaves "pending".
    withFaults({{{"command", "GETPARTINDEX"}, {"reply", 0xFF}},
                {{"command", "GETKARSTSTATUS"},
                 {"status", 0},
                 {"set_bytes", {{"5", KARST_PENDING}}},
                 {"times", -1}}});
    clearJournal();
    EXPECT_EQ(partIndexRequest(k), 2u);
    std::vector<std::string> names = commandNames();
    ASSERT_EQ(names.size(), 1u + KAL_MAXPOLLCNT);
    EXPECT_EQ(std::count(names.begin(), names.end(), "GETKARSTSTATUS"), 3000);
    std::vector<double> slept = sleeps();
    ASSERT_EQ(slept.size(), 1u + 3000);
    EXPECT_EQ(slept[0], 2.0) << "after the processing reply";
    EXPECT_EQ(std::count(slept.begin() + 1, slept.end(), 1.0), 3000) << "one second before each poll";
}
