// The host side of the store's volumes, with the interposer preloaded and in a private mount
// namespace: mounting a device name binds the partition folder, read-only when asked; a busy
// unmount; late device names; the drop box round trip from mount to secure copy.
#include "FatVolume.h"
#include "Md5.h"
#include "MgmtFixture.h"

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/uio.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Adds a folder for mount points and installed udev rules to what MgmtTest sets up. To mount a
// volume, a test first calls begin(), then creates the partition if it is a dynamic one, attaches
// it, and only then mounts its device name.
class HostTest : public MgmtTest {
protected:
    std::string m_tmp;
    void SetUp() override {
        MgmtTest::SetUp();
        m_tmp = m_root + "/tmp";
        fs::create_directories(m_tmp);
        installRules();
    }
    void TearDown() override {
        // Mounts that a failed test left behind are dropped here, before the base class tears
        // down, because they lie below its root folder. MNT_DETACH works on busy mounts too, and
        // the error for a folder with nothing mounted is ignored.
        for (auto& e : fs::directory_iterator(m_tmp))
            ::umount2(e.path().c_str(), MNT_DETACH);
        MgmtTest::TearDown();
    }
    std::string mountPoint(const std::string& label) {
        fs::create_directories(m_tmp + "/" + label);
        return m_tmp + "/" + label;
    }
    // Opens the secure copy with one request and sends the hash in further ones. The hash must be
    // the 32 hex digits of an MD5: the steps of 10 give pieces of 10, 10, 10 and 2. The result is
    // the status of the last piece; those of the earlier ones are not kept.
    int secureCopy(const std::string& hash) {
        EXPECT_EQ(sendS(9, 13, 7, {{5, 0x00}, {7, 0x01}}).status(), 0);
        int last = -1;
        for (size_t at = 0; at < 32; at += 10) {
            // Bytes 3 and 4 carry the session handle with the low byte first, unlike the slot
            // masks, which have the high byte first. The piece of the hash starts at byte 6.
            IPMICmdIoctlReq r = oem(9, 17, 7, {{3, m_handle & 0xFF}, {4, m_handle >> 8}, {5, 0x01}});
            std::string piece = hash.substr(at, 10);
            std::memcpy(r.data + 6, piece.data(), piece.size());
            last = send(r).status();
        }
        return last;
    }

    // Attaches the drop box and mounts it as the program does; *mp is its mount point.
    void mountDropBox(std::string* mp) {
        // A fatal failure only leaves this function, and *mp may then still be empty, so callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE. The drop box must already exist in dynamic
        // slot 0 under the label SECUPD.
        ASSERT_EQ(attach(0, 0x01).status(), 0);
        *mp = mountPoint("SECUPD");
        ASSERT_EQ(::mount(dev("SECUPD").c_str(), mp->c_str(), "vfat", 0, "shortname=mixed"), 0) << strerror(errno);
    }
};

TEST_F(HostTest, DropBoxIsMountedFilledDetachedAndCopiedIntoThePartition) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    std::string mp;
    ASSERT_NO_FATAL_FAILURE(mountDropBox(&mp));
    fs::create_directories(mp + "/1F2A/current");
    std::ofstream(mp + "/1F2A/current/FW1.rom") << "image";
    // The two dirmake entries come before the filecopy, whose destination lies in the folders they
    // make. Destinations start with the partition's label in lower case, krs022 for KRS022, and
    // the one hash given is that of the file's content.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KARST_Update>\n"
                      "\t<File order=\"1\"><Hash></Hash><Destination>krs022/1F2A</Destination><Mode>dirmake</Mode>\n"
                      "<Algorithm>MD5</Algorithm>\n</File>\n"
                      "\t<File order=\"2\"><Hash></Hash><Destination>krs022/1F2A/current</Destination><Mode>dirmake</Mode>\n"
                      "<Algorithm>MD5</Algorithm>\n</File>\n"
                      "\t<File order=\"3\"><Hash>" +
                      mgmtsim::md5Hex("image") +
                      "</Hash><Source>1F2A/current/FW1.rom</Source><Destination>krs022/1F2A/current/FW1.rom"
                      "</Destination><Mode>filecopy</Mode><Algorithm>MD5</Algorithm>\n</File>\n</KARST_Update>\n\n";
    std::ofstream(mp + "/update.xml") << xml;
    // The unmount has to come before the detach: it flushes the volume, and writes still unflushed
    // at a detach are lost.
    ASSERT_EQ(::umount(mp.c_str()), 0) << strerror(errno);
    EXPECT_TRUE(fs::exists(m_world + "/partitions/dynamic0-SECUPD/update.xml")) << "the files are in the partition";
    ASSERT_EQ(detach(0, 0x01).status(), 0);
    ASSERT_EQ(secureCopy(mgmtsim::md5Hex(xml)), 0) << lastJournal().dump();
    std::ifstream copied(part("KRS022") + "/1F2A/current/FW1.rom");
    std::string bytes((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "image");
    int mounts = 0, umounts = 0;
    for (const json& l : journal()) {
        if (l.value("op", "") == "mount" && l.value("ok", false))
            ++mounts;
        if (l.value("op", "") == "umount" && l.value("ok", false))
            ++umounts;
    }
    EXPECT_EQ(mounts, 1);
    EXPECT_EQ(umounts, 1);
}

TEST_F(HostTest, StaticVolumeMountedReadOnlyRefusesWrites) {
    begin();
    // The file is written into the partition's folder directly, since a static volume takes no
    // writes through its mount.
    std::ofstream(part("KRS022") + "/kept.txt") << "kept";
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    std::string mp = mountPoint("KRS022");
    ASSERT_EQ(::mount(dev("KRS022").c_str(), mp.c_str(), "vfat", MS_RDONLY, "shortname=mixed"), 0) << strerror(errno);
    std::string text;
    std::ifstream(mp + "/kept.txt") >> text;
    EXPECT_EQ(text, "kept");
    int fd = ::open((mp + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(::unlink((mp + "/kept.txt").c_str()), 0);
    EXPECT_EQ(::umount(mp.c_str()), 0);
    EXPECT_TRUE(fs::exists(part("KRS022") + "/kept.txt"));
}

TEST_F(HostTest, UnmountReportsBusyAsOftenAsTheWorldSaysForEachMount) {
    json t = defaultTopology();
    t["volumes"] = {{"SECUPD", {{"umount_busy", 3}}}};
    writeTopology(t);
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    ASSERT_EQ(attach(0, 0x01).status(), 0);
    std::string mp = mountPoint("SECUPD");
    // The second round shows that the busy count starts again with each mount: both rounds have
    // three EBUSY answers and a fourth call that works.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(::mount(dev("SECUPD").c_str(), mp.c_str(), "vfat", 0, "shortname=mixed"), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(::umount(mp.c_str()), -1);
            EXPECT_EQ(errno, EBUSY);
        }
        EXPECT_EQ(::umount2(mp.c_str(), 0), 0);
    }
    EXPECT_NE(::umount(mp.c_str()), 0) << "nothing mounted any more";
}

TEST_F(HostTest, MountNeedsAStoreVolume) {
    std::string mp = mountPoint("KRS022");
    EXPECT_EQ(::mount(dev("KRS022").c_str(), mp.c_str(), "vfat", 0, nullptr), -1) << "not attached";
    EXPECT_EQ(errno, ENOENT);
    // This name does exist and leads to a real folder, but not to a partition's, so the refusal is
    // ENOTBLK and not ENOENT.
    fs::create_symlink(m_root + "/tmp", dev("EVIL01"));
    EXPECT_EQ(::mount(dev("EVIL01").c_str(), mp.c_str(), "vfat", 0, nullptr), -1);
    EXPECT_EQ(errno, ENOTBLK);
    EXPECT_EQ(lastJournal().value("reason", ""), "not a volume of the embedded store");
}

TEST_F(HostTest, LateDeviceNameAppearsAfterTheProgramLookedForIt) {
    json t = defaultTopology();
    t["udev"] = {{"naming", "lower"}, {"delay_checks", 3}};
    writeTopology(t);
    begin();
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    struct stat st;
    // The program looks for the upper-case name and then for the lower-case one.
    EXPECT_NE(::stat(dev("KRS022").c_str(), &st), 0);
    EXPECT_NE(::access(dev("krs022").c_str(), F_OK), 0);
    // stat and access count alike, and so do both spellings. The look that completes the count
    // still finds nothing; the name is there from the next call on.
    EXPECT_NE(::stat(dev("KRS022").c_str(), &st), 0) << "the third look makes it";
    EXPECT_EQ(::stat(dev("krs022").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string mp = mountPoint("KRS022");
    EXPECT_EQ(::mount(dev("krs022").c_str(), mp.c_str(), "vfat", MS_RDONLY, "shortname=mixed"), 0);
    EXPECT_EQ(::umount(mp.c_str()), 0);
}

TEST_F(HostTest, StaticVolumeRefusesWritesEvenWhenMountedForWriting) {
    begin();
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    std::string mp = mountPoint("KRS022");
    ASSERT_EQ(::mount(dev("KRS022").c_str(), mp.c_str(), "vfat", 0, "shortname=mixed"), 0) << strerror(errno);
    EXPECT_EQ(::open((mp + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(lastJournal().value("forced_readonly", false));
    EXPECT_EQ(::umount(mp.c_str()), 0);
    EXPECT_FALSE(fs::exists(part("KRS022") + "/new.txt"));
}

// Detaching takes the volume away from the host: its mount stops working, and what the host
// writes there afterwards never reaches the store.
TEST_F(HostTest, DetachedVolumeStopsWorkingForTheHost) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    std::string mp;
    ASSERT_NO_FATAL_FAILURE(mountDropBox(&mp));
    // The sync that follows is what lets this file survive the detach; without it the write would
    // still be unflushed and lost.
    std::ofstream(mp + "/before.txt") << "kept";
    ::sync();
    ASSERT_EQ(detach(0, 0x01).status(), 0);
    EXPECT_FALSE(fs::exists(mp + "/before.txt"));
    EXPECT_EQ(::open((mp + "/after.txt").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_FALSE(fs::exists(m_world + "/partitions/dynamic0-SECUPD/after.txt"));
    EXPECT_TRUE(fs::exists(m_world + "/partitions/dynamic0-SECUPD/before.txt"));
    EXPECT_EQ(::umount(mp.c_str()), 0) << strerror(errno);
}

// A volume taken away while mounted for writing keeps only what was flushed before: what the
// host wrote after its last sync, syncfs or fsync of the file is lost, as on a real volume.
TEST_F(HostTest, AVolumeDetachedWhileMountedLosesItsUnflushedWrites) {
    struct Row {
        const char* what;
        std::function<void(const std::string& mp)> flush; // after "old.bin" and "new/file.bin" are written
        bool newKept;
    };
    // sync and syncfs flush the whole volume, so the new folder and file are kept. fsync covers
    // just the file it is given: flushing other.bin does nothing for new/file.bin.
    const Row rows[] = {
        {"no flush", [](const std::string&) {}, false},
        {"sync", [](const std::string&) { ::sync(); }, true},
        {"syncfs of the volume", [](const std::string& mp) {
             int fd = ::open(mp.c_str(), O_RDONLY | O_DIRECTORY);
             EXPECT_EQ(::syncfs(fd), 0);
             ::close(fd);
         }, true},
        {"fsync of another file", [](const std::string& mp) {
             int fd = ::open((mp + "/other.bin").c_str(), O_CREAT | O_WRONLY, 0644);
             EXPECT_EQ(::fsync(fd), 0);
             ::close(fd);
         }, false},
    };
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    const std::string folder = m_world + "/partitions/dynamic0-SECUPD";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A row that kept the folder leaves it in the store, and the mkdir below would then fail
        // with EEXIST.
        fs::remove_all(folder + "/new");
        std::string mp;
        ASSERT_NO_FATAL_FAILURE(mountDropBox(&mp));
        std::ofstream(mp + "/old.bin") << "old";
        ::sync();
        ASSERT_EQ(::mkdir((mp + "/new").c_str(), 0755), 0);
        // The file is written and closed with plain system calls, and the row without a flush
        // still loses it: closing a file does not flush it to the volume.
        int fd = ::open((mp + "/new/file.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        row.flush(mp);
        ASSERT_EQ(detach(0, 0x01).status(), 0);
        EXPECT_TRUE(fs::exists(folder + "/old.bin")) << "flushed before";
        EXPECT_EQ(fs::exists(folder + "/new/file.bin"), row.newKept);
        EXPECT_EQ(fs::exists(folder + "/new"), row.newKept) << "the folder made since is lost with it";
        const std::string effects = lastJournal()["effects"].dump();
        // The journal must name the loss exactly when there is one, with the folder before the
        // file in it. Comparing the two bools also catches a loss reported for a row that kept its
        // files.
        EXPECT_EQ(effects.find("unflushed writes are lost: new new/file.bin") != std::string::npos, !row.newKept)
            << effects;
        EXPECT_EQ(::umount(mp.c_str()), 0) << strerror(errno);
    }
    // Unmounted first, the volume is flushed whatever came before.
    std::string mp;
    ASSERT_NO_FATAL_FAILURE(mountDropBox(&mp));
    std::ofstream(mp + "/last.bin") << "last";
    ASSERT_EQ(::umount(mp.c_str()), 0);
    ASSERT_EQ(detach(0, 0x01).status(), 0);
    EXPECT_TRUE(fs::exists(folder + "/last.bin"));
}

// The mounted drop box is a FAT volume: names are found without regard to letter case and
// keep the case they were made in, and a name FAT cannot hold is refused when it is made.
TEST_F(HostTest, TheMountedDropBoxKeepsFatNameRules) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    std::string mp;
    ASSERT_NO_FATAL_FAILURE(mountDropBox(&mp));
    const std::string folder = m_world + "/partitions/dynamic0-SECUPD";
    ASSERT_EQ(::mkdir((mp + "/1F2A").c_str(), 0755), 0);
    std::ofstream(mp + "/1F2A/FW1.rom") << "first";
    // Other letter case, same file: it is opened and truncated, so "second" replaces "first" and
    // no further folder or file appears.
    std::ofstream(mp + "/1f2a/fw1.ROM") << "second";
    std::vector<std::string> names;
    // The listing reads the store's folder and not the mount, so it shows the names as they were
    // kept. The iterator gives no fixed order, hence the sort.
    for (auto& e : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1F2A", "1F2A/FW1.rom"})) << "one file, in the case it was made in";
    std::string text;
    std::ifstream(mp + "/1F2A/Fw1.Rom") >> text;
    EXPECT_EQ(text, "second");
    struct stat st;
    EXPECT_EQ(::stat((mp + "/1f2a/FW1.ROM").c_str(), &st), 0);
    EXPECT_EQ(::mkdir((mp + "/1f2A").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    // Each character is put between two plain letters, so it is the sole reason for the refusal.
    // The parts are joined at run time because in a single literal the hex escape 01 would take in
    // the b after it.
    for (const char* bad : {"<", ">", ":", "*", "?", "\"", "|", "\\", "\x01", "\x1f"}) {
        const std::string name = std::string("a") + bad + "b";
        SCOPED_TRACE(name);
        EXPECT_EQ(::open((mp + "/1F2A/" + name).c_str(), O_CREAT | O_WRONLY, 0644), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(::mkdir((mp + "/" + name).c_str(), 0755), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(std::ofstream(mp + "/" + name)) << "refused through the C library's streams too";
    }
    // The new name of a rename is held to the same rule. The file keeps its old name, which the
    // unlink below relies on.
    EXPECT_EQ(::rename((mp + "/1F2A/FW1.rom").c_str(), (mp + "/1F2A/FW1?.rom").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::unlink((mp + "/1f2a/fw1.rom").c_str()), 0) << "removed by any case of its name";
    EXPECT_FALSE(fs::exists(folder + "/1F2A/FW1.rom"));
    EXPECT_EQ(::umount(mp.c_str()), 0);
}

// The host runs out of room where the volume does: a write that needs more clusters than are
// left is cut short, and the next one fails with ENOSPC, before the store is ever asked.
TEST_F(HostTest, TheMountedDropBoxRunsOutOfRoomAtTheWrite) {
    begin();
    ASSERT_EQ(createDrop(96).status(), 0);
    std::string mp;
    ASSERT_NO_FATAL_FAILURE(mountDropBox(&mp));
    // A unit is 32768 bytes, so the 96 units make 3145728. Files get only the data clusters of the
    // FAT layout, and that is the figure the writes must stop at.
    const uint64_t capacity = 96 * 32768;
    const mgmtsim::FatLayout layout = mgmtsim::fatLayout(capacity);
    const uint64_t room = layout.dataClusters * layout.clusterBytes;
    std::string block(65536, 'z');
    struct Row {
        const char* what;
        // Returns what the system call returned. Only pwrite uses at; the other two go on from the
        // file position, which stays in step with it because each row starts with an empty file.
        std::function<ssize_t(int fd, uint64_t at, size_t n)> write;
    };
    const Row rows[] = {
        {"write", [&](int fd, uint64_t, size_t n) { return ::write(fd, block.data(), n); }},
        {"pwrite", [&](int fd, uint64_t at, size_t n) { return ::pwrite(fd, block.data(), n, off_t(at)); }},
        {"writev", [&](int fd, uint64_t, size_t n) {
             struct iovec iov[2] = {{block.data(), n / 2}, {block.data(), n - n / 2}};
             return ::writev(fd, iov, 2);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int fd = ::open((mp + "/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        uint64_t written = 0;
        ssize_t n = 0;
        // The bound on written ends the loop even if the limit is not enforced. A short write
        // returns more than 0 and is counted; the next call then returns -1 and leaves errno for
        // the checks below.
        while (written <= capacity && (n = row.write(fd, written, block.size())) > 0)
            written += uint64_t(n);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(written, room) << "every cluster left is used, none more";
        ::close(fd);
        // The clusters have to be given back, or the next row would start on a full volume.
        ASSERT_EQ(::unlink((mp + "/big.bin").c_str()), 0);
    }
    // With a file in it, the room left is smaller by that file's clusters.
    std::ofstream(mp + "/small.bin") << "x";
    int fd = ::open((mp + "/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string all(room, 'y');
    EXPECT_EQ(::write(fd, all.data(), all.size()), ssize_t(room - layout.clusterBytes)) << "cut short";
    EXPECT_EQ(::write(fd, "y", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    EXPECT_EQ(::umount(mp.c_str()), 0);
}

TEST_F(HostTest, DeviceNameAppearsOnlyAfterTheVirtualDelay) {
    json t = defaultTopology();
    // Unlike delay_checks, this delay counts seconds of the virtual clock, so the number of looks
    // makes no difference.
    t["udev"] = {{"naming", "label"}, {"delay_seconds", 3}};
    writeTopology(t);
    begin();
    ASSERT_EQ(attach(0x01, 0).status(), 0);
    struct stat st;
    for (int look = 0; look < 50; ++look)
        EXPECT_NE(::stat(dev("KRS022").c_str(), &st), 0) << "looking without waiting finds nothing";
    // A host the machine does not run for a while (poll() is no sleep of the virtual clock's,
    // so the real time passes) has not waited either: a loaded machine changes nothing.
    ::poll(nullptr, 0, 1200);
    EXPECT_NE(::stat(dev("KRS022").c_str(), &st), 0) << "real time is no wait";
    ::sleep(2);
    // The sleeps so far cover 2 of the 3 seconds, so the name is still missing; one more second
    // makes it appear.
    EXPECT_NE(::stat(dev("KRS022").c_str(), &st), 0);
    ::sleep(1);
    EXPECT_EQ(::stat(dev("KRS022").c_str(), &st), 0);
}
