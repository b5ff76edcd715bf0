// Attach, detach and the drop box against the simulated management controller: what is sent,
// what is refused before anything is sent, and what is undone after a failure. (Mounting
// needs the sandbox; the system tests cover it.)
#include "KalSimFixture.h"
#include "KarstPartInfo.h"
#include "SecureKarst.h"

#include <filesystem>

namespace {

// Bytes 7 to 12 of a CREATEDYNPART request carry the six label characters with no terminator, so
// exactly six are read. The request must hold at least 13 bytes.
std::string labelBytes(const json& request) {
    std::string s;
    for (int i = 7; i < 13; i++)
        s += char(request[i].get<int>());
    return s;
}

} // namespace

// Adds two views of the simulator to the session fixture: the state it ends up in, and the journal
// filtered by command. The suites below are aliases of this class, so they share its helpers under
// their own names.
class KalStoreSession : public KalSim {
protected:
    // Reads the simulator's own record, not the library's, so a test can tell whether a partition
    // really exists. Parsing is told not to throw: a missing or malformed file gives a discarded
    // value.
    json ipmiState() const {
        std::ifstream in(m_world + "/state/ipmi.json");
        return json::parse(in, nullptr, false);
    }
    // Keeps the journal order. An entry without a command name compares as empty and is passed
    // over.
    std::vector<json> sent(const std::string& name) const {
        std::vector<json> out;
        for (json& c : commands())
            if (c.value("command", "") == name)
                out.push_back(c);
        return out;
    }
};

using KalDropBox = KalStoreSession;

TEST_F(KalDropBox, CreatedInWholeUnitsAndDeleted) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // Sizes are rounded up to units of 32768 bytes: 32769 needs 2 units, 3145728 is exactly 96,
    // and 2147450880 is 65535 units, the largest count 16 bits can hold.
    struct {
        unsigned size, units;
    } rows[] = {{1, 1}, {32768, 1}, {32769, 2}, {3145728, 96}, {2147450880u, 65535}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.size);
        // The count of one command per row below holds only if the journal starts empty in each
        // round.
        clearJournal();
        // 7 is neither zero nor a multiple of 32768, so a result that was never written shows up.
        unsigned granted = 7;
        ASSERT_TRUE(k.CreateDropBox("ignored", row.size, &granted)) << kalLog();
        EXPECT_EQ(granted, row.units * 32768u);
        // The drop box belongs to record 0 of the partition table, and slot 0 gives it the bit
        // value 1.
        EXPECT_EQ(karstPartInfo[0].slotBit, 1);
        std::vector<json> create = sent("CREATEDYNPART");
        ASSERT_EQ(create.size(), 1u);
        EXPECT_EQ(create[0]["req_length"], 14);
        EXPECT_EQ(create[0]["rsp_length"], 9);
        EXPECT_EQ(create[0]["units"], row.units);
        // The label passed in was "ignored", yet the request names SECUPD: the caller's label does
        // not reach the controller.
        EXPECT_EQ(labelBytes(create[0]["request"]), "SECUPD");
        EXPECT_EQ(create[0]["media"], 0x40);

        ASSERT_TRUE(k.DeleteDropBox());
        std::vector<json> del = sent("DELETEDYNPART");
        ASSERT_EQ(del.size(), 1u);
        EXPECT_EQ(del[0]["req_length"], 11);
        EXPECT_EQ(del[0]["rsp_length"], 11);
        // Bytes 5 and 6 identify the partition by its slot bit, not its slot number: slot 0 is
        // sent as 1.
        EXPECT_EQ(del[0]["request"][5], 0);
        EXPECT_EQ(del[0]["request"][6], 1);
        // The next row depends on this, because a drop box left behind would make its creation
        // fail.
        EXPECT_TRUE(ipmiState()["dynamic"].empty());
    }
    EXPECT_NE(kalLog().find("DeleteDropBox succeeded"), std::string::npos);
}

TEST_F(KalDropBox, TooLargeIsRefusedBeforeTheController) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // 2147450881 is one byte more than 65535 units hold, and 2147483648 is exactly 65536 units.
    // For 4294967295, rounding up in 32 bits by adding 32767 would wrap to 32766 and give 0 units,
    // so the limit has to hold for such values too.
    for (unsigned size : {2147483649u, 2147450881u, 2147483648u, 4294967295u}) {
        SCOPED_TRACE(size);
        clearJournal();
        unsigned granted = 7;
        EXPECT_FALSE(k.CreateDropBox("SECUPD", size, &granted));
        EXPECT_EQ(k.getKALError(), KAL_SIZEGT2GB);
        EXPECT_EQ(granted, 0u);
        // The query for an existing drop box comes before the size check, so it is the one command
        // in the journal. No creation request follows it.
        EXPECT_EQ(commandNames(), std::vector<std::string>{"GETPARTINDEX"});
    }
    EXPECT_NE(kalLog().find("KAL size greater than 2GB"), std::string::npos);
}

TEST_F(KalDropBox, FailedCreationLeavesNoPartition) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // One way for the creation to go wrong: the faults to inject, the error code expected, and the
    // exact commands in order, including those that clean up.
    struct Row {
        const char* what;
        json faults;
        unsigned char code;
        std::vector<std::string> sent;
    };
    // All rows run on one object and one session, so each relies on the one before having left no
    // drop box. In "not reported", the skip lets the first index query through, the second has
    // byte 10, the dynamic bitmap, set to zero, and the third is answered unaltered and shows the
    // slot to delete.
    const Row rows[] = {
        {"refused",
         {{{"command", "CREATEDYNPART"}, {"status", 4}}},
         KAL_DYNPARTERR,
         {"GETPARTINDEX", "CREATEDYNPART", "GETPARTINDEX"}},
        // The controller works on the creation and then its status cannot be read: the drop
        // box it made all the same must not stay behind (it would refuse every later one).
        {"status poll fails",
         {{{"command", "CREATEDYNPART"}, {"reply", 255}, {"polls", 1}}, {{"command", "GETKARSTSTATUS"}, {"status", 1}}},
         KAL_DYNPARTERR,
         {"GETPARTINDEX", "CREATEDYNPART", "GETKARSTSTATUS", "GETPARTINDEX", "DELETEDYNPART"}},
        // The index after the creation does not show it; a second look does, and it goes.
        {"not reported",
         {{{"command", "GETPARTINDEX"}, {"skip", 1}, {"set_bytes", {{"10", 0}}}}},
         KAL_DYNPARTEXISTS,
         {"GETPARTINDEX", "CREATEDYNPART", "GETPARTINDEX", "GETPARTINDEX", "DELETEDYNPART"}},
        // The new slot's information cannot be read: the newly reported slot is deleted.
        {"no information",
         {{{"command", "GETPARTINFO"}, {"status", 1}}},
         KAL_DYNPARTEXISTS,
         {"GETPARTINDEX", "CREATEDYNPART", "GETPARTINDEX", "GETPARTINFO", "DELETEDYNPART"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        withFaults(row.faults);
        clearJournal();
        unsigned granted = 7;
        EXPECT_FALSE(k.CreateDropBox("SECUPD", 1, &granted));
        EXPECT_EQ(k.getKALError(), row.code);
        EXPECT_EQ(granted, 0u);
        // The order matters as much as the set: the index is read again after a failure, and
        // DELETEDYNPART follows only where a new slot was found. The refused creation made none,
        // so its row ends with the query.
        EXPECT_EQ(commandNames(), row.sent);
        EXPECT_TRUE(ipmiState()["dynamic"].empty()) << ipmiState().dump();
    }
    EXPECT_NE(kalLog().find("Deleting created partition"), std::string::npos);
}

TEST_F(KalDropBox, NeedsASessionAndReportsARefusedDeletion) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    // Constructing the object already asks for the store type, so the journal is emptied to let
    // the check for no commands cover just the two calls below.
    clearJournal();
    unsigned granted = 7;
    EXPECT_FALSE(k.CreateDropBox("SECUPD", 1, &granted));
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    EXPECT_EQ(granted, 0u);
    EXPECT_FALSE(k.DeleteDropBox());
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    EXPECT_TRUE(commands().empty());

    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    ASSERT_TRUE(k.CreateDropBox("SECUPD", 1, &granted));
    // Injected only after the drop box exists, so that the deletion is what fails and not the
    // setup.
    withFaults({{{"command", "DELETEDYNPART"}, {"status", 1}}});
    EXPECT_FALSE(k.DeleteDropBox());
    EXPECT_EQ(k.getKALError(), KAL_DELDYNPARTERR);
    EXPECT_NE(kalLog().find("DeleteDropBox failed"), std::string::npos);
}

using KalAttach = KalStoreSession;

TEST_F(KalAttach, RefusedBeforeAnythingIsSent) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    clearJournal();
    EXPECT_FALSE(k.AttachPartition(1, 0, 22));
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    // Fills the slot bits of the partition table. Without it every label below would be refused
    // for want of a slot, whatever its number.
    k.getPartInfo(k.getPartIndexInfo());
    clearJournal();
    // The third argument is a record number. The table ends at 256, so 257 is the first value
    // outside it.
    EXPECT_FALSE(k.AttachPartition(1, 0, 257));
    EXPECT_EQ(k.getKALError(), KAL_INVKARSTPART);
    // Three different reasons to refuse: 99 is a valid number that no slot reports, SECUPD leads
    // to record 0, which has no slot here, and 300 lies beyond the table.
    for (std::string label : {"KRS099", "SECUPD", "KRS300"}) {
        EXPECT_FALSE(k.AttachKarstPartition(label)) << label;
        EXPECT_EQ(k.getKALError(), KAL_INVKARSTPART) << label;
        EXPECT_FALSE(k.DetachKarstPartition(label)) << label;
        EXPECT_EQ(k.getKALError(), KAL_INVKARSTPART) << label;
    }
    // A partition this object holds is not attached twice.
    k.m_staticBits = 0x01;
    // KRS022 has slot bit 0x01, which the object now counts as held. The call therefore succeeds
    // without a command.
    EXPECT_TRUE(k.AttachKarstPartition("KRS022"));
    EXPECT_TRUE(commands().empty());
    EXPECT_NE(kalLog().find("partition is already attached"), std::string::npos);
}

TEST_F(KalAttach, RefusedAttachChangesNothing) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    k.getPartInfo(k.getPartIndexInfo());
    withFaults({{{"command", "ATTACHPART"}, {"status", 6}}});
    clearJournal();
    EXPECT_FALSE(k.AttachKarstPartition("KRS022"));
    EXPECT_EQ(k.getKALError(), KAL_ATTACHPARTFAIL);
    // The bit may be set only for a partition that is really attached; otherwise the next attempt
    // would report success as already attached.
    EXPECT_EQ(k.m_staticBits, 0);
    // Nothing was attached, so no DETACHPART follows, unlike after a failed mount.
    EXPECT_EQ(commandNames(), std::vector<std::string>{"ATTACHPART"});
    json attach = commands()[0];
    EXPECT_EQ(attach["req_length"], 13);
    EXPECT_EQ(attach["rsp_length"], 7);
    EXPECT_EQ(attach["request"][5], 0);
    EXPECT_EQ(attach["request"][6], 1);
    EXPECT_EQ(attach["request"][10], 0);
    EXPECT_NE(kalLog().find("AttachPartitions IPMI Request failed"), std::string::npos);
}

// Outside the sandbox no volume name ever appears where the program looks (the simulated
// udev puts names under TARN_SIM_ROOT), so the mount fails and the attach is given back.
TEST_F(KalAttach, AttachWhoseMountFailsIsDetachedAgain) {
    if (!inChild(JoltLib::Loadable))
        return;
    // Remembered so that the cleanup at the end removes the folder only if it was not there before
    // this test.
    bool hadMountPoint = std::filesystem::exists("/tmp/KRS022");
    {
        secureKarst k;
        ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
        k.getPartInfo(k.getPartIndexInfo());
        clearJournal();
        EXPECT_FALSE(k.AttachPartition(1, 0, 22));
        EXPECT_EQ(k.getKALError(), KAL_FINDMOUNTERR);
        EXPECT_EQ(k.m_staticBits, 0);
        // The attach succeeded at the controller before the mount failed, so it has to be undone
        // there as well as in the object's bitmap.
        EXPECT_EQ(commandNames(), (std::vector<std::string>{"ATTACHPART", "DETACHPART"}));
        EXPECT_EQ(commands()[1]["request"][6], 1);
        EXPECT_TRUE(karstPartInfo[22].mountPoint.empty());
    }
    if (!hadMountPoint)
        std::filesystem::remove("/tmp/KRS022");
}

using KalDetach = KalStoreSession;

TEST_F(KalDetach, WhatThisObjectDidNotAttachIsLeftAlone) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    // The session check comes first: without a session even a partition that is not held gives an
    // error.
    EXPECT_FALSE(k.DetachPartition(1, 0, 22));
    EXPECT_EQ(k.getKALError(), KAL_NOKARSTSESS);
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    k.getPartInfo(k.getPartIndexInfo());
    clearJournal();
    // With a session, detaching something this object does not hold counts as success. All three
    // ways of detaching answer true and send nothing.
    EXPECT_TRUE(k.DetachPartition(1, 0, 22));
    EXPECT_TRUE(k.DetachKarstPartition("KRS022"));
    EXPECT_TRUE(k.DetachAll());
    EXPECT_TRUE(commands().empty()) << "nothing attached, nothing sent";
    EXPECT_NE(kalLog().find("Partition BitMap shows partition is NOT attached"), std::string::npos);
}

TEST_F(KalDetach, RefusedDetachKeepsThePartitionHeld) {
    if (!inChild(JoltLib::Loadable))
        return;
    secureKarst k;
    ASSERT_TRUE(k.BeginKarstSession(KARST_SESSION_TIMEOUT));
    k.getPartInfo(k.getPartIndexInfo());
    // Marks KRS022 as held by hand, since a real attach cannot get past the mount in this
    // environment.
    k.m_staticBits = 0x01;
    withFaults({{{"command", "DETACHPART"}, {"status", 1}}});
    clearJournal();
    EXPECT_FALSE(k.DetachKarstPartition("KRS022"));
    EXPECT_EQ(k.getKALError(), KAL_DETACHFAILED);
    // The bit must survive a refusal. Were it cleared, a later detach would take the partition for
    // not attached and send nothing, leaving it attached.
    EXPECT_EQ(k.m_staticBits, 0x01);
    std::vector<json> detach = sent("DETACHPART");
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0]["req_length"], 13);
    EXPECT_EQ(detach[0]["request"][6], 1);
    EXPECT_NE(kalLog().find("Karst partition did not got detached."), std::string::npos);
}
