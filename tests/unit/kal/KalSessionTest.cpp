// Store type, access state, sessions, the partition queries and teardown, against the
// simulated management controller.
#include "IPMIRequest.h"
#include "KalSimFixture.h"
#include "KarstPartInfo.h"
#include "LxJoltUtil.h"
#include "SecureKarst.h"

#include <cstring>

using KalStore = KalSim;

TEST_F(KalStore, TypeAndAccessState) {
    // Here and in the tests below, the simulated controller's topology is rewritten while one
    // object lives, so the answers must come from a fresh query and not from a remembered type.
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    // Values 0 to 2 each have a type of their own; 3 and the arbitrary 200 both count as no store.
    struct {
        int typeByte;
        karstSupport_t type;
    } types[] = {
        {0, fullKarstPresent}, {1, KarstLite}, {2, Liter}, {3, noKarstPresent}, {200, noKarstPresent}};
    for (auto& t : types) {
        json topo = defaultTopology();
        topo["karst"]["type"] = t.typeByte;
        writeTopology(topo);
        // Plants an unrelated error, so that finding KAL_OK_CODE afterwards proves the call
        // cleared it.
        k.storeErrorInfo(KAL_INTERROR);
        EXPECT_EQ(k.GetKarstType(), t.type) << t.typeByte;
        EXPECT_EQ(k.getKALError(), KAL_OK_CODE) << t.typeByte;
    }
    // A failed query returns the same type as an absent store. Only the stored code differs:
    // KAL_NOKARSTPRESENT here, KAL_OK_CODE when the controller itself said so.
    withFaults({{{"command", "GETKARSTTYPE"}, {"status", 1}}});
    EXPECT_EQ(k.GetKarstType(), noKarstPresent);
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTPRESENT);
    EXPECT_NE(kalLog().find("There is no karst present on this system."), std::string::npos);

    // State 0 means enabled. Being disabled is a valid answer and leaves KAL_OK_CODE.
    for (int state : {0, 1}) {
        json topo = defaultTopology();
        topo["karst"]["access_state"] = state;
        writeTopology(topo);
        k.storeErrorInfo(KAL_INTERROR);
        EXPECT_EQ(k.IsKarstEnabled(), state == 0);
        EXPECT_EQ(k.getKALError(), KAL_OK_CODE);
    }
    // This time the driver reports the failure, not the controller's status byte. False together
    // with KAL_GKRSFAILED means the state is unknown, not that the store is disabled.
    withFaults({{{"command", "GETKARSTACCESSSTATE"}, {"driver_status", 1}}});
    EXPECT_FALSE(k.IsKarstEnabled());
    EXPECT_EQ(k.getKALError(), KAL_GKRSFAILED);
    EXPECT_NE(kalLog().find("The getKarstAccessState IPMI command failed."), std::string::npos);
}

using KalSession = KalSim;

// The state table, row by row, on one object.
TEST_F(KalSession, StateTable) {
    if (!inChild(JoltLib::Loadable))
        return;
    // Each step starts from the state the previous one left, so the steps cannot be reordered or
    // run alone.
    secureKarst k;
    ASSERT_TRUE(k.m_libReady);

    // no session -- begin fails --> no session
    withFaults({{{"command", "BEGINKARSTSESS"}, {"status", 1}}});
    EXPECT_FALSE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    EXPECT_EQ(k.getKALError(), KAL_GETSESSFAIL);
    EXPECT_FALSE(k.m_sessionActive);
    EXPECT_EQ(k.m_sessionHandle, 0);
    EXPECT_NE(kalLog().find("Error starting session"), std::string::npos);

    // no session -- begin succeeds --> open, handle from the reply
    withFaults(json::array());
    EXPECT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    EXPECT_EQ(k.getKALError(), KAL_OK_CODE);
    EXPECT_TRUE(k.m_sessionActive);
    // 4660 is 0x1234. Its two bytes differ, so reading them in the wrong order would give 13330
    // (0x3412) and fail here.
    EXPECT_EQ(k.m_sessionHandle, 4660);

    // open -- begin --> open, 29, nothing sent
    clearJournal();
    EXPECT_FALSE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    EXPECT_EQ(k.getKALError(), KAL_SESSIONACTIVE);
    // The refused second begin must leave the running session and its handle untouched.
    EXPECT_TRUE(k.m_sessionActive);
    EXPECT_EQ(k.m_sessionHandle, 4660);
    EXPECT_TRUE(commands().empty());
    EXPECT_NE(kalLog().find("Session is already active"), std::string::npos);

    // open -- end fails --> open, 30
    withFaults({{{"command", "ENDKARSTSESS"}, {"status", 1}}});
    EXPECT_FALSE(k.EndKarstSession());
    EXPECT_EQ(k.getKALError(), KAL_ENDSESSERR);
    // After a failed end the session still counts as open and keeps its handle, so that ending it
    // can be tried again, as the next step does.
    EXPECT_TRUE(k.m_sessionActive);
    EXPECT_EQ(k.m_sessionHandle, 4660);

    // open -- end succeeds --> no session; handle, flag and bitmaps cleared
    withFaults(json::array());
    // Set by hand so that the zeros checked below are the work of EndKarstSession and not just the
    // initial values.
    k.m_staticBits = 0x01;
    k.m_dynamicBits = 0x04;
    clearJournal();
    EXPECT_TRUE(k.EndKarstSession());
    EXPECT_FALSE(k.m_sessionActive);
    EXPECT_EQ(k.m_sessionHandle, 0);
    EXPECT_EQ(k.m_staticBits, 0);
    EXPECT_EQ(k.m_dynamicBits, 0);
    EXPECT_EQ(commandNames(), std::vector<std::string>{"ENDKARSTSESS"});

    // no session -- end --> no session, 2, nothing sent
    clearJournal();
    EXPECT_FALSE(k.EndKarstSession());
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    EXPECT_TRUE(commands().empty());
    EXPECT_NE(kalLog().find("No Active Session Found"), std::string::npos);
}

TEST_F(KalSession, ZeroHandleInTheReplyKeepsTheOldOne) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    // A value that could not come from this reply, which makes it visible whether the handle was
    // overwritten.
    k.m_sessionHandle = 0x0102;
    withFaults({{{"command", "BEGINKARSTSESS"}, {"set_bytes", {{"3", 0}, {"4", 0}}}}});
    // The begin still succeeds: a zero handle in the reply is not stored, but it is not treated as
    // an error either.
    EXPECT_TRUE(k.BeginKarstSession(60));
    EXPECT_TRUE(k.m_sessionActive);
    EXPECT_EQ(k.m_sessionHandle, 0x0102);
}

TEST_F(KalSession, TeardownEndsAnOpenSessionOnly) {
    if (!inChild(JoltLib::Loadable))
        return;
    { secureKarst k; }
    // The one command comes from the constructor. The destructor adds nothing when no session is
    // open.
    EXPECT_EQ(commandNames(), std::vector<std::string>{"GETKARSTTYPE"});
    clearJournal();
    {
        secureKarst k;
        ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    }
    // The session was not ended by the test, so the last command must come from the destructor.
    EXPECT_EQ(commandNames(), (std::vector<std::string>{"GETKARSTTYPE", "BEGINKARSTSESS", "ENDKARSTSESS"}));
    EXPECT_TRUE(sleeps().empty()) << "no reset asked for: no wait";
}

TEST_F(KalSession, TeardownWithRestart) {
    if (!inChild(JoltLib::Loadable))
        return;
    // A lite store is not reset; the teardown only waits.
    json lite = defaultTopology();
    lite["karst"]["type"] = 1;
    writeTopology(lite);
    {
        secureKarst k;
        ASSERT_EQ(k.IsKarstPresent(), KarstLite);
        // Only records the wish; the reset and the waiting take place in the destructor, at the
        // end of this scope.
        k.setRestart();
    }
    // The type is asked for once. Neither IsKarstPresent nor the destructor queries it again.
    EXPECT_EQ(commandNames(), std::vector<std::string>{"GETKARSTTYPE"});
    EXPECT_EQ(sleeps(), std::vector<double>{60});
    EXPECT_NE(kalLog().find("KARST Lite/Liter NOT resetting Ostler"), std::string::npos);

    // A full store is reset, then probed with a short session until it answers.
    writeTopology(defaultTopology());
    clearJournal();
    {
        secureKarst k;
        k.setRestart();
    }
    EXPECT_EQ(commandNames(),
              (std::vector<std::string>{"GETKARSTTYPE", "COLDRESET", "BEGINKARSTSESS", "ENDKARSTSESS"}));
    // The first wait follows the reset. The probe succeeds at once, so there is no 10 s step, and
    // a second wait of 60 s is added that the failing case below does not have.
    EXPECT_EQ(sleeps(), (std::vector<double>{60, 60}));
    json begin = commands()[2];
    // Byte 4 of the begin request holds the probe's session timeout.
    EXPECT_EQ(begin["request"][4], 60);

    // A controller that never comes back: 24 probes 10 s apart, then the wait gives up.
    json gone = defaultTopology();
    // A count of -1 keeps the fault in force for every probe; otherwise a later one would succeed
    // and end the wait early.
    gone["faults"] = {{{"command", "BEGINKARSTSESS"}, {"status", 1}, {"times", -1}}};
    writeTopology(gone);
    clearJournal();
    {
        secureKarst k;
        k.setRestart();
    }
    // 60 s and 24 steps of 10 s make 300 s on the virtual clock, the longest this wait may take.
    std::vector<double> expected{60};
    expected.insert(expected.end(), 24, 10.0);
    EXPECT_EQ(sleeps(), expected);
    EXPECT_NE(kalLog().find("Reboot wait timeout reached"), std::string::npos);
}

using KalPartitions = KalSim;

TEST_F(KalPartitions, ReportedSlotsMarkTheirRecords) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // 0x03 has bits 0 and 1 set, so slots 0 and 1 are in use and getPartInfo sends one query for
    // each.
    unsigned short bitmap = k.getPartIndexInfo();
    EXPECT_EQ(bitmap, 0x03);
    EXPECT_TRUE(k.getPartInfo(bitmap));
    // Slot 0 holds KRS022 and slot 1 holds KRS001. A record's slotBit is 1 shifted left by the
    // slot number, hence 1 and 2.
    EXPECT_EQ(karstPartInfo[22].present, 1);
    EXPECT_EQ(karstPartInfo[22].slotBit, 1);
    EXPECT_EQ(karstPartInfo[1].present, 1);
    EXPECT_EQ(karstPartInfo[1].slotBit, 2);
    // The sum shows that no other record was marked along the way.
    int present = 0;
    for (const spartInfo& r : karstPartInfo)
        present += r.present;
    EXPECT_EQ(present, 2);
    std::vector<json> sent = commands();
    ASSERT_EQ(sent.size(), 5u); // type, begin, index, info slot 0, info slot 1
    // The information query carries the slot number, not the bit: slots 0 and 1 are sent as 0 and
    // 1, while their bits are 1 and 2.
    EXPECT_EQ(sent[3]["request"][6], 0);
    EXPECT_EQ(sent[4]["request"][6], 1);
}

TEST_F(KalPartitions, IndexQuery) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // dynamic bitmap in bytes 9-10, static in 5-6; only the second bytes count
    withFaults({{{"command", "GETPARTINDEX"},
                 {"set_bytes", {{"5", 0xFF}, {"6", 0x05}, {"9", 0xFF}, {"10", 0x24}}}}});
    k.m_staticBits = 0x01;
    // Counting byte 5 as well would give 0xFF05. The 0xFF values are there to expose that mistake,
    // and byte 9 does the same for the dynamic bitmap.
    EXPECT_EQ(k.getPartIndexInfo(), 0x05);
    EXPECT_EQ(k.m_dynamicBits, 0x24);
    EXPECT_EQ(k.m_staticBits, 0) << "attached partitions are counted afresh";
    // a failed query changes nothing and answers what was held before
    withFaults({{{"command", "GETPARTINDEX"}, {"status", 1}, {"times", -1}}});
    k.m_staticBits = 0x01;
    k.storeErrorInfo(KAL_OK_CODE);
    EXPECT_EQ(k.getPartIndexInfo(), 0x05);
    EXPECT_EQ(k.getDynPartIndexInfo(), 0x24);
    EXPECT_EQ(k.m_staticBits, 0x01);
    // The failed queries store no error code, so a caller cannot tell an old bitmap from a new one
    // by getKALError.
    EXPECT_EQ(k.getKALError(), KAL_OK_CODE);
}

TEST_F(KalPartitions, LabelsOutsideTheRuleChangeNothing) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    struct {
        const char* label;
        int record; // marked record, or -1
    } cases[] = {
        {"KRS256", 256}, {"KRS257", -1}, {"KRS999", -1}, {"KRSx01", -1}, {"KRS0 1", -1}, {"SECUPD", -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the mark left by the previous label, which would otherwise be counted again.
        buildKarstPartInfo();
        // Overwrites bytes 7 to 12 of the reply, where the controller reports the label, with the
        // six characters of this case.
        json setBytes = json::object();
        for (int i = 0; i < 6; i++)
            setBytes[std::to_string(7 + i)] = static_cast<unsigned char>(c.label[i]);
        withFaults({{{"command", "GETPARTINFO"}, {"status", 0}, {"set_bytes", setBytes}, {"times", -1}}});
        // Taken before the call so that the search below looks only at text logged for this label.
        size_t logBefore = kalLog().size();
        EXPECT_TRUE(k.getPartInfo(0x08)); // slot 3
        // Ends as -1 if no record was marked, as the record's number if exactly one was, and as -2
        // if there were several, so one comparison covers all three outcomes.
        int marked = -1;
        for (const spartInfo& r : karstPartInfo)
            if (r.present || r.slotBit)
                marked = marked == -1 ? r.partIndex : -2;
        EXPECT_EQ(marked, c.record);
        if (c.record == 256) {
            EXPECT_EQ(karstPartInfo[256].slotBit, 0x08);
        }
        std::string inconsistent =
            std::string("The partition name [") + c.label + "]is inconsistent with the standard.";
        // The message must appear exactly when no record was marked. SECUPD belongs here too: its
        // number is 0, which this query does not accept.
        EXPECT_EQ(kalLog().find(inconsistent, logBefore) != std::string::npos, c.record < 0);
    }
}

TEST_F(KalPartitions, FailedSlotIsSkipped) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    withFaults({{{"command", "GETPARTINFO"}, {"status", 1}}}); // the first query only
    // Returns true although slot 0 failed. The loop goes on to slot 1, so callers have to look at
    // the records to learn which slots were read.
    EXPECT_TRUE(k.getPartInfo(0x03));
    EXPECT_EQ(karstPartInfo[22].present, 0);
    EXPECT_EQ(karstPartInfo[1].present, 1);
    EXPECT_EQ(karstPartInfo[1].slotBit, 2);
}

TEST_F(KalPartitions, DynamicQueryAsksForTheLowestSlotOnly) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // The simulator has no such dynamic slot, so the reply is forced to succeed.
    withFaults({{{"command", "GETPARTINFO"}, {"status", 0}}});
    clearJournal();
    // 0x24 is binary 100100. The lowest set bit is bit 2, so slot 2 is asked for and slot 5 is
    // not.
    EXPECT_TRUE(k.getDynPartInfo(0x24)); // slots 2 and 5
    std::vector<json> sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["command"], "GETPARTINFO");
    EXPECT_EQ(sent[0]["request"][5], 0x80);
    EXPECT_EQ(sent[0]["request"][6], 2);
    // The result goes into record 0, the drop box, whichever slot it occupies; the slot survives
    // only as the bit 0x04.
    EXPECT_EQ(karstPartInfo[0].slotBit, 0x04);
    EXPECT_EQ(karstPartInfo[0].present, 1);

    // a refused query still returns true and leaves record 0 alone; no bits, no query
    buildKarstPartInfo();
    withFaults({{{"command", "GETPARTINFO"}, {"status", 1}}});
    clearJournal();
    // True does not mean that a drop box was found; only the record tells.
    EXPECT_TRUE(k.getDynPartInfo(0x20));
    EXPECT_EQ(karstPartInfo[0].slotBit, 0);
    EXPECT_EQ(commands().size(), 1u);
    clearJournal();
    EXPECT_TRUE(k.getDynPartInfo(0));
    EXPECT_TRUE(commands().empty());
}
