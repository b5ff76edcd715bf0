// The embedded store behind the commands: partition index and information, attach and detach
// with the device names udev gives, dynamic partitions, and persistence between loads.
#include "DeviceNames.h"
#include "MgmtFixture.h"

TEST_F(MgmtTest, PartitionIndexReportsSlotBitsMostSignificantByteFirst) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    // A second partition labelled SECUPD would be refused, so this one gets another label. It
    // takes slot 1, which adds 2 to byte 10 of the index.
    ASSERT_EQ(createDrop(32, "OTHER1").status(), 0);
    Rec idx = sendS(3, 7, 13);
    ASSERT_EQ(idx.status(), 0);
    // Slot n is bit n of the low byte: 0x0B in byte 6 is 1 + 2 + 8, so slots 0, 1 and 3. Bytes 5
    // and 9 are the high bytes and stay 0 because no slot above 7 is in use.
    EXPECT_EQ(idx.byte(5), 0);
    EXPECT_EQ(idx.byte(6), 0x0B) << "static slots 0, 1 and 3";
    EXPECT_EQ(idx.byte(9), 0);
    EXPECT_EQ(idx.byte(10), 0x03) << "dynamic slots 0 and 1";
}

TEST_F(MgmtTest, PartitionInformationGivesTheLabelOfASlot) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    struct Row {
        int type, slot, status;
        const char* label;
    };
    // Type 0x00 asks for a static slot and 0x80 for a dynamic one. A slot number in range without
    // a partition gives status 1, as static slot 2 does; slot 8 or type 0x40 is a bad request and
    // gives 3.
    const Row rows[] = {{0x00, 0, 0, "KRS022"}, {0x00, 1, 0, "KRS001"}, {0x00, 3, 0, "KRS023"},
                        {0x00, 2, 1, nullptr},  {0x80, 0, 0, "SECUPD"}, {0x80, 1, 1, nullptr},
                        {0x00, 8, 3, nullptr},  {0x40, 0, 3, nullptr}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.slot));
        Rec info = sendS(4, 9, 14, {{5, row.type}, {6, row.slot}});
        EXPECT_EQ(info.status(), row.status);
        if (row.label) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.r.data + 7), 6), row.label);
        }
    }
}

TEST_F(MgmtTest, AttachWithoutUdevRulesGivesNoDeviceName) {
    begin();
    Rec out = attach(0x01, 0);
    EXPECT_EQ(out.status(), 0);
    EXPECT_EQ(state()["attached_static"], 1);
    // symlink_status looks at the link itself. A plain exists follows it and would report a
    // dangling link as absent, so a leftover name could go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev("KRS022"))));
    EXPECT_NE(lastJournal()["effects"][0].get<std::string>().find("no udev rules installed"), std::string::npos);
}

TEST_F(MgmtTest, AttachWithUdevRulesLinksTheDeviceNameToThePartitionFolder) {
    installRules();
    begin();
    ASSERT_EQ(attach(0x03, 0).status(), 0);
    ASSERT_TRUE(fs::is_symlink(dev("KRS022")));
    EXPECT_EQ(fs::read_symlink(dev("KRS022")), fs::path(part("KRS022")));
    EXPECT_TRUE(fs::is_symlink(dev("KRS001")));
    EXPECT_EQ(attach(0x01, 0).status(), 0) << "attaching twice is harmless";
    ASSERT_EQ(detach(0x01, 0).status(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev("KRS022"))));
    EXPECT_TRUE(fs::is_symlink(dev("KRS001")));
    // Detaching clears only the bits it names: 3 without bit 0 is 2, so KRS001 is still attached.
    EXPECT_EQ(state()["attached_static"], 2);
    EXPECT_EQ(detach(0x01, 0).status(), 0) << "detaching what is not attached changes nothing";
    ASSERT_EQ(sendS(1, 7, 5).status(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev("KRS001")))) << "ending the session detaches";
}

TEST_F(MgmtTest, SlotBitsMustNamePartitionsThatExist) {
    begin();
    struct Row {
        // The list only refers to an array made elsewhere. Because Row is an aggregate, those
        // arrays live as long as rows does; a constructor added to Row would leave the lists
        // dangling.
        std::initializer_list<std::pair<int, int>> params;
        int status;
    };
    // Bit 2 of byte 6 is the empty static slot 2, and bit 0 of byte 10 a dynamic slot with nothing
    // in it, so both give 6. No bit at all gives 3, and so does a bit in a high byte, even next to
    // the valid slot 0 in the fourth row.
    const Row rows[] = {{{{6, 0x04}}, 6},           {{{10, 0x01}}, 6}, {{}, 3},
                        {{{5, 0x01}, {6, 0x01}}, 3}, {{{9, 0x01}}, 3}};
    for (const Row& row : rows) {
        EXPECT_EQ(sendS(5, 13, 7, row.params).status(), row.status);
        EXPECT_EQ(sendS(6, 13, 7, row.params).status(), row.status);
    }
    // The fourth row also names slot 0, which does exist, so this shows that a refused request
    // attaches none of its slots.
    EXPECT_EQ(state()["attached_static"], 0);
}

TEST_F(MgmtTest, UdevNamingVariants) {
    installRules();
    struct Row {
        const char* naming;
        int delay;
        const char* expect; // name that appears, nullptr for none
    };
    const Row rows[] = {{"lower", 0, "krs022"}, {"never", 0, nullptr}, {"label", 3, "KRS022"}, {"lower", 2, "krs022"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.naming) + " " + std::to_string(row.delay));
        json t = defaultTopology();
        t["udev"] = {{"naming", row.naming}, {"delay_checks", row.delay}};
        writeTopology(t);
        resetState();
        begin();
        ASSERT_EQ(attach(0x01, 0).status(), 0);
        // A late name appears once the program has looked for it often enough.
        for (int i = 0; i < row.delay; ++i) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dev("KRS022"))) ||
                         fs::exists(fs::symlink_status(dev("krs022"))));
            // Lookups under either spelling count toward the same delay. With delay 3 they are
            // KRS022, krs022, KRS022, and the name must be missing before each of them and present
            // after the third.
            mgmtsim::onDeviceLookup(dev(i % 2 ? "krs022" : "KRS022"));
        }
        mgmtsim::onDeviceLookup(dev("KRS099")); // other names do not count
        if (row.expect) {
            EXPECT_TRUE(fs::is_symlink(dev(row.expect)));
            EXPECT_EQ(fs::read_symlink(dev(row.expect)), fs::path(part("KRS022")));
        } else {
            EXPECT_TRUE(fs::is_empty(m_root + "/dev"));
        }
        ASSERT_EQ(detach(0x01, 0).status(), 0);
        EXPECT_TRUE(fs::is_empty(m_root + "/dev"));
        sendS(1, 7, 5);
    }
}

TEST_F(MgmtTest, LateNameThatIsDetachedBeforeItAppearsNeverAppears) {
    installRules();
    json t = defaultTopology();
    t["udev"] = {{"delay_checks", 2}};
    writeTopology(t);
    begin();
    attach(0x01, 0);
    // One of the two lookups is used up before the detach. The two that follow it would be enough
    // to make the name by themselves, so an empty folder shows that the detach dropped the pending
    // name.
    mgmtsim::onDeviceLookup(dev("KRS022"));
    detach(0x01, 0);
    mgmtsim::onDeviceLookup(dev("KRS022"));
    mgmtsim::onDeviceLookup(dev("KRS022"));
    EXPECT_TRUE(fs::is_empty(m_root + "/dev"));
}

TEST_F(MgmtTest, DynamicPartitionsAreCreatedAndDeletedBySlotBit) {
    installRules();
    begin();
    Rec c = createDrop(96);
    ASSERT_EQ(c.status(), 0);
    json d = state()["dynamic"][0];
    EXPECT_EQ(d["slot"], 0);
    EXPECT_EQ(d["units"], 96);
    EXPECT_EQ(d["label"], "SECUPD");
    EXPECT_EQ(d["media"], 0x40);
    std::string folder = m_world + "/partitions/dynamic0-SECUPD";
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    EXPECT_EQ(fs::read_symlink(dev("SECUPD")), fs::path(folder));
    EXPECT_EQ(sendS(8, 11, 11, {{6, 0x01}}).status(), 8) << "an attached partition is not deleted";
    ASSERT_EQ(detach(0, 0x01).status(), 0);
    EXPECT_EQ(sendS(8, 11, 11, {{6, 0x02}}).status(), 6) << "no partition in slot 1";
    EXPECT_EQ(sendS(8, 11, 11, {{6, 0x00}}).status(), 3);
    // The delete that was refused with status 8 succeeds once the partition is detached, and it
    // removes the folder along with the entry.
    ASSERT_EQ(sendS(8, 11, 11, {{6, 0x01}}).status(), 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(state()["dynamic"].size(), 0u);
}

TEST_F(MgmtTest, DynamicPartitionRequestsAreChecked) {
    begin();
    EXPECT_EQ(createDrop(0).status(), 3);
    EXPECT_EQ(createDrop(96, "SEC UP").status(), 3);
    EXPECT_EQ(createDrop(96, "SECUPD", 0x41).status(), 3);
    EXPECT_EQ(createDrop(2049).status(), 4) << "more than the store holds";
    // The limit is 2048 units in total. With 2000 taken, 49 more would make 2049 and are refused,
    // while 48 fill the store exactly.
    ASSERT_EQ(createDrop(2000).status(), 0);
    EXPECT_EQ(createDrop(49).status(), 4);
    // These 48 units would fit, so status 1 comes from the label SECUPD being in use and not from
    // a lack of room. The same request under another label goes through.
    EXPECT_EQ(createDrop(48, "SECUPD", 0x48).status(), 1) << "one drop box at a time";
    EXPECT_EQ(createDrop(48, "OTHER1", 0x48).status(), 0);
    EXPECT_EQ(state()["dynamic"].size(), 2u);
    sendS(8, 11, 11, {{6, 0x03}});
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(createDrop(1, ("DROP0" + std::to_string(i)).c_str()).status(), 0);
    // Only 8 of 2048 units are taken, so status 4 is for the slots here and not for the space.
    EXPECT_EQ(createDrop(1).status(), 4) << "eight slots at most";
}

TEST_F(MgmtTest, TheStoreSurvivesBetweenRuns) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    std::ofstream(m_world + "/partitions/dynamic0-SECUPD/kept.bin") << "data";
    // A new process: the library is loaded afresh.
    dlclose(m_lib);
    m_lib = dlopen(JOLT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // The old function pointer leads into the library just closed and must be looked up again. No
    // begin() follows, so the next request depends on the session opened before the reload.
    m_fn = reinterpret_cast<JOLTIPMCommandFn>(dlsym(m_lib, "JOLTIPMCommand"));
    Rec idx = sendS(3, 7, 13);
    EXPECT_EQ(idx.status(), 0) << "the session is still open";
    EXPECT_EQ(idx.byte(10), 0x01);
    EXPECT_TRUE(fs::exists(m_world + "/partitions/dynamic0-SECUPD/kept.bin"));
    EXPECT_TRUE(fs::is_directory(part("KRS022")));
}

TEST_F(MgmtTest, DisabledStoreRefusesSessionBoundCommands) {
    begin();
    json t = defaultTopology();
    // The setting changes after begin(), so the session was opened normally. The new topology
    // takes effect at the very next command, which is refused with 5.
    t["karst"]["access_state"] = 1;
    writeTopology(t);
    EXPECT_EQ(attach(0x01, 0).status(), 5);
}

// udev names a volume only through an installed rule it can apply, never from a file's
// mere presence; the package's two rule files name upper- and lower-case labels.
TEST_F(MgmtTest, UdevNamesVolumesOnlyThroughRulesItCanApply) {
    // vol_id prints the volume's ID_FS_ values and IMPORT takes them into the rule's environment.
    // Rules that test or use ID_FS_LABEL have nothing to match until this has run.
    const std::string kImport = "ACTION==\"add\", KERNEL==\"sd*\", IMPORT{program}=\"vol_id --export $tempnode\"\n";
    struct Row {
        const char* what;
        const char* package; // a package rules file, or
        std::string text;    // a rules file of this text
        const char* naming;
        const char* name; // the name expected, nullptr for none
    };
    // The pattern KRS* is case-sensitive, so krs022 does not match it and gets no name. The %k
    // rule names a volume by its kernel name, which is neither of the two names looked for.
    const Row rows[] = {
        {"package rules", "09-local-secupd.rules", "", "label", "KRS022"},
        {"package rules, lower-case label", "09-local-secupd.rules", "", "lower", "krs022"},
        {"older udev's package rules", "09-local-secupd-rhel4.rules", "", "label", "KRS022"},
        {"older udev's package rules, lower case", "09-local-secupd-rhel4.rules", "", "lower", "krs022"},
        {"a file without rules", nullptr, "# rules\n", "label", nullptr},
        {"a rule naming by kernel name", nullptr, "KERNEL==\"sd*\", SYMLINK+=\"seckrsupd-%k\"\n", "label", nullptr},
        {"a label rule without the label import", nullptr,
         "KERNEL==\"sd*\", ENV{ID_FS_LABEL}==\"KRS*\", SYMLINK+=\"seckrsupd-$env{ID_FS_LABEL}\"\n", "label", nullptr},
        {"upper-case labels only", nullptr,
         kImport + "KERNEL==\"sd*\", ENV{ID_FS_LABEL}==\"KRS*\", SYMLINK+=\"seckrsupd-$env{ID_FS_LABEL}\"\n", "lower",
         nullptr},
        {"a rule for other file systems", nullptr,
         kImport + "ENV{ID_FS_TYPE}==\"ext3\", SYMLINK+=\"seckrsupd-$env{ID_FS_LABEL}\"\n", "label", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Rule files of the row before must go first, or a row that expects no name could be given
        // one by an older rule.
        for (auto& e : fs::directory_iterator(m_root + "/etc/udev/rules.d"))
            fs::remove(e.path());
        if (row.package)
            installRules(row.package);
        else
            std::ofstream(m_root + "/etc/udev/rules.d/09-local-secupd.rules") << row.text;
        json t = defaultTopology();
        t["udev"] = {{"naming", row.naming}};
        writeTopology(t);
        begin();
        ASSERT_EQ(attach(0x01, 0).status(), 0);
        bool named = fs::is_symlink(dev("KRS022")) || fs::is_symlink(dev("krs022"));
        if (row.name) {
            EXPECT_TRUE(fs::is_symlink(dev(row.name)));
        }
        EXPECT_EQ(named, row.name != nullptr) << lastJournal().dump();
        ASSERT_EQ(sendS(1, 7, 5).status(), 0);
        for (auto& e : fs::directory_iterator(m_root + "/dev"))
            fs::remove(e.path());
    }
}

TEST_F(MgmtTest, StoppedUdevNamesNothingUntilStartedAgain) {
    installRules();
    fs::create_directories(m_world + "/state");
    std::ofstream(m_world + "/state/host.json") << R"({"daemons": {"udevd": false}})";
    begin();
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev("KRS022"))));
    ASSERT_EQ(detach(0x01, 0).status(), 0);
    std::ofstream(m_world + "/state/host.json") << R"({"daemons": {"udevd": true}})";
    // The detach before this makes it a new attach and not a repeat of one in force, and with the
    // daemon running again it gives the name.
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    EXPECT_TRUE(fs::is_symlink(dev("KRS022")));
}

// Making a dynamic partition takes the controller a while: it answers "processing", the
// status stays pending, and the partition shows only once the work is done.
TEST_F(MgmtTest, DynamicPartitionAppearsOnlyAfterTheWorkTime) {
    json t = defaultTopology();
    t["karst"]["work_seconds"] = {{"CREATEDYNPART", 3}};
    writeTopology(t);
    begin();
    EXPECT_EQ(createDrop(96).status(), 0xFF);
    // pollStatus gives 2 while the work is pending and 0 when it is finished. Until then the slot
    // counts as empty, so attaching it gives the same 6 as a slot without a partition.
    EXPECT_EQ(pollStatus(7), 2);
    EXPECT_EQ(sendS(3, 7, 13).byte(10), 0) << "not there yet";
    EXPECT_EQ(attach(0, 0x01).status(), 6);
    advance(2);
    EXPECT_EQ(pollStatus(7), 2);
    // The clock has moved 2 of the 3 seconds; this one completes them, so the partition is there
    // at exactly 3.
    advance(1);
    EXPECT_EQ(pollStatus(7), 0);
    EXPECT_EQ(sendS(3, 7, 13).byte(10), 0x01);
    EXPECT_EQ(attach(0, 0x01).status(), 0);
}
