// The request record as the management controller sees it: framing, the lengths of every
// command, driver status classes, status bytes, "processing" replies with polling, sessions.
#include "MgmtFixture.h"

namespace {

// Lengths count from byte 0: CREATEDYNPART takes 14 because its media byte is byte 13.
struct LengthRow {
    const char* name;
    uint8_t cmd, sub;
    int byte5; // -1: none
    uint32_t req, rsp;
    bool session;
};

// Every command with the lengths the controller takes.
const LengthRow kLengths[] = {
    {"BEGINKARSTSESS", 0xA2, 0, -1, 8, 9, false},  {"ENDKARSTSESS", 0xA2, 1, -1, 7, 5, true},
    {"KARSTSESSWDOG", 0xA2, 2, -1, 7, 7, true},    {"GETPARTINDEX", 0xA2, 3, -1, 7, 13, true},
    {"GETPARTINFO", 0xA2, 4, 0x00, 9, 14, true},   {"ATTACHPART", 0xA2, 5, -1, 13, 7, true},
    {"DETACHPART", 0xA2, 6, -1, 13, 7, true},      {"CREATEDYNPART", 0xA2, 7, -1, 14, 9, true},
    {"DELETEDYNPART", 0xA2, 8, -1, 11, 11, true},   {"UPDATEHASHHDR", 0xA2, 9, 0x00, 13, 7, true},
    {"SECKARSTUP_HASHDATA", 0xA2, 9, 0x01, 17, 7, true}, {"GETKARSTSTATUS", 0xA2, 10, 3, 8, 7, true},
    {"GETKARSTTYPE", 0xAD, 0, -1, 4, 6, false},    {"GETKARSTACCESSSTATE", 0xAE, 0, -1, 4, 4, false},
};

} // namespace

TEST_F(MgmtTest, EveryCommandRefusesLengthsOtherThanItsOwn) {
    for (const LengthRow& row : kLengths) {
        // Each pass is off by one in a single length, so neither length can be checked in place of
        // the other. Fourteen rows give 56 requests.
        for (auto [dReq, dRsp] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
            SCOPED_TRACE(std::string(row.name) + " req " + std::to_string(int(row.req) + dReq) + " rsp " +
                         std::to_string(int(row.rsp) + dRsp));
            if (row.session)
                begin();
            IPMICmdIoctlReq r = frame(0xC0, row.cmd, row.sub, row.req + dReq, row.rsp + dRsp,
                                      {{3, m_handle & 0xFF}, {4, m_handle >> 8}});
            // For sub-command 9, byte 5 separates the header (0) from the hash data (1), and the
            // journal check below needs the right name. For sub-command 10 it is the sub-command
            // being polled.
            if (row.byte5 >= 0)
                r.data[5] = uint8_t(row.byte5);
            Rec out = send(r);
            EXPECT_EQ(out.rc, 1);
            EXPECT_EQ(out.status(), 3);
            EXPECT_NE(lastJournal().value("reason", "").find("length"), std::string::npos);
            EXPECT_EQ(lastJournal()["command"], row.name);
            // Nothing was carried out: a session is still open, or none was begun.
            EXPECT_EQ(state()["sessions"].size(), row.session ? 1u : 0u);
            // Ended with the right lengths, as a session left open would make the next begin()
            // fail with status 7.
            if (row.session)
                sendS(1, 7, 5);
        }
    }
}

TEST_F(MgmtTest, DeleteDynamicPartitionTakesOneFormOnly) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    // 14/9 are the lengths of CREATEDYNPART; the other two pairs mix one right length with a wrong
    // one.
    for (auto [req, rsp] : {std::pair{14u, 9u}, {11u, 7u}, {14u, 11u}}) {
        Rec out = sendS(8, req, rsp, {{6, 0x01}});
        EXPECT_EQ(out.status(), 3) << req << "/" << rsp;
    }
    // The same parameters pass with 11/11, so the lengths alone caused the refusals and the
    // partition was still there to delete.
    EXPECT_EQ(sendS(8, 11, 11, {{6, 0x01}}).status(), 0);
}

TEST_F(MgmtTest, RecordsTheDriverCannotSendAreRefusedWithoutExchange) {
    // Entry 0 is well formed until its reqType is changed below. The others have a request of 41
    // bytes, a reply of 41 bytes, and a request of 1 byte, one less than the cold reset's 2.
    IPMICmdIoctlReq bad[] = {frame(0xC0, 0xAD, 0, 4, 6), frame(0xC0, 0xAD, 0, 41, 6), frame(0xC0, 0xAD, 0, 4, 41),
                             frame(0xC0, 0xAD, 0, 1, 6)};
    bad[0].reqType = 10;
    for (IPMICmdIoctlReq& r : bad) {
        Rec out = send(r);
        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(lastJournal()["returned"], 0);
    }
    IPMICmdIoctlReq noBmc = frame(0xC0, 0xAD, 0, 4, 6);
    // Another responder address is a different kind of failure: the call itself succeeds with 1,
    // and the error is in the record's status field.
    noBmc.rsSA = 0x22;
    Rec out = send(noBmc);
    EXPECT_EQ(out.rc, 1);
    EXPECT_EQ(out.r.status, 1);
}

TEST_F(MgmtTest, UnknownCommandsAndSubCommandsAreInvalid) {
    begin();
    // The handle bytes stay zero although a session is open. The expected answer is still 3 for an
    // invalid command, not the 1 that a wrong handle gets.
    for (IPMICmdIoctlReq r : {oem(11, 7, 7), oem(0x20, 7, 7), frame(0xC0, 0xA3, 0, 4, 4), frame(0xB8, 0xA2, 0, 4, 4),
                              frame(0xC0, 0xAD, 1, 4, 6)}) {
        Rec out = send(r);
        EXPECT_EQ(out.rc, 1);
        EXPECT_EQ(out.status(), 3);
        EXPECT_FALSE(lastJournal().value("reason", "").empty());
    }
}

TEST_F(MgmtTest, TypeAndAccessStateComeFromTheWorld) {
    json t = defaultTopology();
    t["karst"]["type"] = 2;
    t["karst"]["access_state"] = 1;
    // The file is rewritten after the library was loaded, and the next request must already answer
    // from it.
    writeTopology(t);
    Rec type = send(frame(0xC0, 0xAD, 0, 4, 6));
    EXPECT_EQ(type.status(), 0);
    EXPECT_EQ(type.byte(3), 2);
    Rec access = send(frame(0xC0, 0xAE, 0, 4, 4));
    EXPECT_EQ(access.status(), 0);
    EXPECT_EQ(access.byte(3), 1);
    // A disabled store grants no session.
    Rec b = send(oem(0, 8, 9, {{4, 0xB0}, {5, 0x04}}));
    EXPECT_EQ(b.status(), 5);
}

// A driver status either leaves the command carried out or stops it before it has any effect. The
// state file tells the two apart, since the call returns 1 in both cases.
TEST_F(MgmtTest, DriverStatusClassesDecideWhetherTheControllerSawTheRequest) {
    struct Row {
        int driverStatus;
        bool carriedOut;
    };
    const Row rows[] = {{0, true},   {16, true},  {20, true}, {-5, true}, {23, true}, {3, false}, {6, false},
                        {22, false}, {-1, false}, {1, false}, {2, false}, {19, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driverStatus);
        json t = defaultTopology();
        // The outer braces make a list of one fault, the inner ones an object of key and value
        // pairs.
        t["faults"] = {{{"command", "ATTACHPART"}, {"driver_status", row.driverStatus}}};
        writeTopology(t);
        // Drops the session and the attachment of the row before; otherwise begin() would be
        // refused and attached_static could be left over.
        resetState();
        begin();
        Rec out = attach(0x01, 0);
        EXPECT_EQ(out.rc, 1);
        EXPECT_EQ(out.r.status, row.driverStatus);
        EXPECT_EQ(state()["attached_static"], row.carriedOut ? 1 : 0);
        // When the request did not complete, the reply bytes are what the host sent.
        if (!row.carriedOut) {
            // This 5 is ATTACHPART's own sub-command number still standing in byte 2, not a
            // status.
            EXPECT_EQ(out.status(), 5);
        }
    }
}

TEST_F(MgmtTest, NoExchangeFaultReturnsZero) {
    json t = defaultTopology();
    t["faults"] = {{{"command", "GETKARSTTYPE"}, {"no_exchange", true}}};
    writeTopology(t);
    EXPECT_EQ(send(frame(0xC0, 0xAD, 0, 4, 6)).rc, 0);
    EXPECT_EQ(send(frame(0xC0, 0xAD, 0, 4, 6)).rc, 1) << "the fault is spent after one hit";
}

TEST_F(MgmtTest, InjectedStatusBytesRefuseTheCommand) {
    for (int b : {1, 2, 3, 4, 5, 6, 7, 8, 0x40}) {
        SCOPED_TRACE(b);
        json t = defaultTopology();
        t["faults"] = {{{"command", "ATTACHPART"}, {"status", b}}};
        writeTopology(t);
        resetState();
        begin();
        Rec out = attach(0x01, 0);
        EXPECT_EQ(out.status(), b);
        EXPECT_EQ(state()["attached_static"], 0);
        // The refusal is remembered for sub-command 5, so a poll that itself succeeds hands back
        // the injected byte.
        EXPECT_EQ(pollStatus(5), b) << "the final status is what polling reports";
    }
}

TEST_F(MgmtTest, ProcessingRepliesThenPollingReportsTheFinalAnswer) {
    struct Row {
        int reply;
        int polls;
        int final; // -1: the command is carried out
    };
    // "polls" is the number of polls that answer 2 before the final status appears. The row {0xFF,
    // 2, 1} replies 0xFF, polls as 2, 2, 1, 1 and leaves no dynamic partition; with 0 polls the
    // first one already has the answer.
    const Row rows[] = {{0xFF, 3, -1}, {2, 1, -1}, {0x40, 2, -1}, {0xFF, 2, 1}, {0xFF, 0, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.reply) + "/" + std::to_string(row.polls));
        json fault = {{"command", "CREATEDYNPART"}, {"reply", row.reply}, {"polls", row.polls}};
        // Without a "status" key the command runs behind its processing reply; with one it is
        // refused in the end.
        if (row.final >= 0)
            fault["status"] = row.final;
        json t = defaultTopology();
        t["faults"] = {fault};
        writeTopology(t);
        resetState();
        begin();
        Rec out = createDrop(96);
        EXPECT_EQ(out.status(), row.reply);
        for (int i = 0; i < row.polls; ++i)
            EXPECT_EQ(pollStatus(7), 2);
        EXPECT_EQ(pollStatus(7), row.final < 0 ? 0 : row.final);
        EXPECT_EQ(pollStatus(7), row.final < 0 ? 0 : row.final) << "the final answer stays";
        EXPECT_EQ(state()["dynamic"].size(), row.final < 0 ? 1u : 0u);
    }
}

TEST_F(MgmtTest, PollingWithoutAStatusToReportFails) {
    begin();
    // No CREATEDYNPART was sent in this session, so there is nothing to report for sub-command 7.
    // Here the poll's own status fails, which is why pollStatus() is not used.
    Rec out = sendS(10, 8, 7, {{5, 7}});
    EXPECT_EQ(out.status(), 1);
    EXPECT_NE(lastJournal().value("reason", "").find("no status"), std::string::npos);
}

TEST_F(MgmtTest, FaultsCountSkipsAndTimes) {
    json t = defaultTopology();
    // The first request is skipped, the next two are hit with status 1, and then the fault is
    // spent: 0, 1, 1, 0, 0.
    t["faults"] = {{{"command", "GETKARSTTYPE"}, {"skip", 1}, {"times", 2}, {"status", 1}}};
    writeTopology(t);
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i)
        seen.push_back(send(frame(0xC0, 0xAD, 0, 4, 6)).status());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 0, 0}));
}

TEST_F(MgmtTest, SetBytesOverridesReplyBytes) {
    json t = defaultTopology();
    t["faults"] = {{{"command", "GETPARTINDEX"}, {"set_bytes", {{"3", 0x34}, {"4", 0x12}}}}};
    writeTopology(t);
    begin();
    Rec out = sendS(3, 7, 13);
    EXPECT_EQ(out.byte(3), 0x34);
    EXPECT_EQ(out.byte(4), 0x12);
}

TEST_F(MgmtTest, SessionHandlesAreCheckedAndEchoed) {
    uint16_t h = begin(1200);
    EXPECT_EQ(h, 4660);
    EXPECT_EQ(state()["sessions"][0]["timeout"], 1200);
    EXPECT_EQ(lastJournal()["timeout"], 1200);
    // A second session while one is open.
    EXPECT_EQ(send(oem(0, 8, 9, {{4, 60}})).status(), 7);
    // The handle comes back in bytes 3-4 of session-bound replies.
    Rec idx = sendS(3, 7, 13);
    EXPECT_EQ(idx.status(), 0);
    EXPECT_EQ(idx.byte(3) | idx.byte(4) << 8, h);
    // A wrong handle is refused.
    m_handle = uint16_t(h + 1);
    EXPECT_EQ(sendS(3, 7, 13).status(), 1);
    EXPECT_NE(lastJournal().value("reason", "").find("no open session"), std::string::npos);
    // The refused request did no harm to the session, which still answers to its real handle.
    m_handle = h;
    EXPECT_EQ(sendS(1, 7, 5).status(), 0);
    EXPECT_EQ(sendS(1, 7, 5).status(), 1) << "ending twice";
    EXPECT_EQ(sendS(3, 7, 13).status(), 1) << "no session after the end";
    EXPECT_EQ(begin(), 4661) << "handles are not reused";
}

TEST_F(MgmtTest, SessionsEndAfterTheirTimeOut) {
    begin(60);
    // At 59 s the session is inside its 60 s. The second wait puts 61 s after that last request,
    // which is outside.
    advance(59);
    EXPECT_EQ(sendS(3, 7, 13).status(), 0);
    advance(61);
    EXPECT_EQ(sendS(3, 7, 13).status(), 1);
    EXPECT_NE(lastJournal().value("reason", "").find("timed out"), std::string::npos);
    // A lapsed session no longer blocks a new one, although nobody ended it. The handle still
    // moves on by one.
    EXPECT_EQ(begin(), 4661);
}

TEST_F(MgmtTest, ASessionCountedFromItsBeginLapsesThoughItIsBusy) {
    json t = defaultTopology();
    t["karst"]["session_timeout_from"] = "begin";
    writeTopology(t);
    begin(60);
    // The request at 40 s succeeds but does not extend the session, which is over at 40 + 21 = 61
    // s.
    advance(40);
    EXPECT_EQ(sendS(3, 7, 13).status(), 0);
    advance(21);
    EXPECT_EQ(sendS(3, 7, 13).status(), 1) << "61 s after the begin, though 21 s after the last request";
    EXPECT_NE(lastJournal().value("reason", "").find("timed out"), std::string::npos);
    t["karst"]["session_timeout_from"] = "later";
    writeTopology(t);
    // Sent directly because begin() expects success, and this topology cannot give it.
    send(oem(0, 8, 9, {{4, 60}}));
    EXPECT_NE(lastJournal().value("reason", "").find("session_timeout_from"), std::string::npos)
        << "an unknown count is a broken world";
}

TEST_F(MgmtTest, AStrictControllerKeepsTheSessionWhileAPartitionIsAttached) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        json t = defaultTopology();
        t["karst"]["end_refused_while_attached"] = strict;
        writeTopology(t);
        // Each pass starts without saved state, so the outcome of the lenient one cannot reach the
        // strict one.
        fs::remove(m_world + "/state/ipmi.json");
        begin();
        ASSERT_EQ(attach(0x01, 0).status(), 0);
        EXPECT_EQ(sendS(1, 7, 5).status(), strict ? 8 : 0);
        EXPECT_EQ(state()["sessions"].size(), strict ? 1u : 0u);
        if (strict) {
            ASSERT_EQ(send(oem(0, 8, 9, {{4, 60}})).status(), 7) << "the session stays in the way";
            // Detaching is the way out: after it the same end request is accepted.
            ASSERT_EQ(detach(0x01, 0).status(), 0);
            EXPECT_EQ(sendS(1, 7, 5).status(), 0);
            EXPECT_EQ(state()["sessions"].size(), 0u);
        }
    }
}

TEST_F(MgmtTest, ColdResetMakesTheControllerUnreachableForAWhile) {
    json t = defaultTopology();
    t["cold_reset"] = {{"unreachable_seconds", 90}, {"driver_status", 4}};
    writeTopology(t);
    // The device links come from these rules, so without them there would be no link to watch
    // disappear.
    installRules();
    begin();
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    ASSERT_TRUE(fs::is_symlink(dev("KRS022")));
    Rec reset = send(frame(0x18, 0x02, 0, 2, 0));
    EXPECT_EQ(reset.rc, 1);
    EXPECT_EQ(reset.r.status, 0);
    // symlink_status looks at the link itself. A plain exists() follows it and would also be false
    // for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev("KRS022")))) << "attached volumes go away";
    // 89 s is still inside the 90 s, and 2 s more makes 91. While unreachable, the call returns 1
    // and reports the configured driver status 4.
    advance(89);
    Rec during = send(oem(0, 8, 9, {{4, 60}}));
    EXPECT_EQ(during.rc, 1);
    EXPECT_EQ(during.r.status, 4);
    EXPECT_EQ(state()["sessions"].size(), 0u);
    advance(2);
    // The handle count outlives the reset, and the begin that failed in between used none up:
    // 4661, not 4662.
    EXPECT_EQ(begin(60), 4661) << "the old session did not survive the reset";
}

TEST_F(MgmtTest, ColdResetByRequestCountWithoutExchange) {
    json t = defaultTopology();
    // Here the outage is counted in requests. The reset itself is answered and not counted, the
    // next two return 0, and the third gets through.
    t["cold_reset"] = {{"unreachable_requests", 2}, {"no_exchange", true}};
    writeTopology(t);
    EXPECT_EQ(send(frame(0x18, 0x02, 0, 2, 0)).rc, 1);
    EXPECT_EQ(send(frame(0xC0, 0xAD, 0, 4, 6)).rc, 0);
    EXPECT_EQ(send(frame(0xC0, 0xAD, 0, 4, 6)).rc, 0);
    EXPECT_EQ(send(frame(0xC0, 0xAD, 0, 4, 6)).rc, 1);
}

TEST_F(MgmtTest, JournalRecordsDecodedFields) {
    begin();
    attach(0x01, 0);
    json line = lastJournal();
    EXPECT_EQ(line["src"], "ipmi");
    EXPECT_EQ(line["command"], "ATTACHPART");
    EXPECT_EQ(line["req_length"], 13);
    EXPECT_EQ(line["rsp_length"], 7);
    EXPECT_EQ(line["static_bits"], 1);
    EXPECT_EQ(line["status_byte"], 0);
    // The journal keeps as many bytes as the request length states, not the whole data buffer.
    EXPECT_EQ(line["request"].size(), 13u);
    EXPECT_TRUE(line.contains("vtime_ms"));
}

TEST_F(MgmtTest, BrokenTopologyAnswersNothingAndSaysWhy) {
    // Slot 9 is refused when the file is read, so even a request that has nothing to do with
    // partitions gets no exchange.
    std::ofstream(m_world + "/management.json") << R"({"karst": {"static_partitions": [{"slot": 9, "label": "KRS022"}]}})";
    EXPECT_EQ(send(frame(0xC0, 0xAD, 0, 4, 6)).rc, 0);
    EXPECT_NE(lastJournal().value("reason", "").find("slot"), std::string::npos);
    std::ofstream(m_world + "/management.json") << "{ not json";
    EXPECT_EQ(send(frame(0xC0, 0xAD, 0, 4, 6)).rc, 0);
}
