"""The rollback repository: after a controller update the applied images, with the package's
package.xml, land in krs022/ID/current of the embedded store, the older ones rotated to
previous, verified by MD5; the document and exit code are those of a run without a store.

Each scenario runs sastarnie in the sandbox against the demo world with its management
side; the world's partition folders are the evidence, the journal shows what the store
received, and the debug log the hand-off's one line.
"""

import hashlib
import json
import os
import re
import shutil
from pathlib import Path

import pytest

REDHAT5 = {"/etc/redhat-release": "Red Hat Enterprise Linux Server release 5.3 (Tikanga)\n"}
ID = "0A91"  # the lowest component ID of package/package.xml
FAILED = "TarnWrapper: IE failed to update rollback repository"


def raid_image(version="6.2.0-0013", size=0):
    return ("raid", "good", {"package": version, "flashable": "1000:0060:1bee:1f0a", "size": size})


@pytest.fixture
def store(world, tmp_path, build_dir, sim, images, run):
    """Runs a Vireo update against the world with a full store; the working folder holds
    the package files. Returns (result, debug log text, KAL log text)."""
    cwd = tmp_path / "pkg"
    shutil.copytree(build_dir / "package", cwd)
    (cwd / "kaldebuglog").write_text("")
    world.write("sandbox-os.json", {"files": REDHAT5})

    class Store:
        path = world.path
        part = world.path / "partitions" / "KRS022"

        def management(self, change=None, faults=None):
            doc = sim.demo_management()
            if faults is not None:
                doc["faults"] = faults
            if change:
                change(doc)
            world.write("management.json", doc)
            # The controller counts fault matches by position in the list: a new list starts afresh.
            state = world.path / "state" / "ipmi.json"
            if state.exists():
                kept = json.loads(state.read_text())
                kept.pop("fault_hits", None)
                state.write_text(json.dumps(kept))

        def update(self, files=None, version="6.2.0-0013", folder="images", cwd_dir=cwd, args=()):
            # The controller must be out of date for each run: its installed version moves on.
            world.update(lambda doc: doc["storelib"]["controllers"][0].update(package_version="1.0.0-0001"))
            (world.path / "state" / "storage.json").unlink(missing_ok=True)
            img = images(files or {"FW1.rom": raid_image(version)}, name=folder)
            for log in ("dbg.log", "KAL_DBG.log"):
                (cwd_dir / log).unlink(missing_ok=True)
            result = run(["-u", "-s", str(img), "-debug", "dbg.log"] + list(args), cwd=cwd_dir)
            debug = (cwd_dir / "dbg.log").read_text(errors="replace") if (cwd_dir / "dbg.log").exists() else ""
            kal = (cwd_dir / "KAL_DBG.log").read_text(errors="replace") if (cwd_dir / "KAL_DBG.log").exists() else ""
            return result, debug, kal, img

        def updates(self):
            """The update.xml texts the store received, in order."""
            return [e["update_xml"] for e in world.journal(src="ipmi", command="SECKARSTUP_HASHDATA")
                    if "update_xml" in e]

        def files(self, rel):
            folder = self.part / rel
            return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else None

        def assert_left_clean(self, kal):
            state = world.state("ipmi")
            assert state.get("sessions", []) == [], "session ended"
            assert state.get("attached_static", 0) == 0 and state.get("attached_dynamic", 0) == 0
            assert state.get("dynamic", []) == [], "no drop box left in the store"
            mounts = json.loads((world.path / "state" / "ipmi-mounts.json").read_text()) \
                if (world.path / "state" / "ipmi-mounts.json").exists() else {}
            assert mounts.get("mounts", {}) == {}, "nothing mounted"
            ends = world.journal(src="ipmi", command="ENDKARSTSESS")
            if world.journal(src="ipmi", command="BEGINKARSTSESS"):
                assert ends and ends[-1].get("status_byte") == 0
            assert "Udev and Hal successfully Uninstalled" in kal, "rules removed"

    s = Store()
    s.management()
    return s


def entries(update_xml):
    """(order, mode, destination) of each File element."""
    return re.findall(r'<File order="(\d+)">.*?<Destination>(.*?)</Destination>.*?<Mode>(\w+)</Mode>',
                      update_xml, re.S)


def md5(path):
    return hashlib.md5(Path(path).read_bytes()).hexdigest()


def test_first_update_places_images_and_package_xml_in_current(store, world, run):
    result, debug, kal, img = store.update()
    assert result.returncode == 0, result
    assert FAILED not in debug, kal[-3000:]
    assert [entries(x) for x in store.updates()] == [[
        ("1", "krs022/%s" % ID, "dirmake"), ("2", "krs022/%s/current" % ID, "dirmake"),
        ("3", "krs022/%s/current/FW1.rom" % ID, "filecopy"), ("4", "krs022/%s/current/package.xml" % ID, "filecopy")]]
    assert store.files(ID + "/current") == ["FW1.rom", "package.xml"]
    assert md5(store.part / ID / "current" / "FW1.rom") == md5(img / "FW1.rom")
    assert "VerifyCopyFiles Succeeded" in kal
    store.assert_left_clean(kal)

    # The same update without a store: the same document and exit code.
    (world.path / "management.json").unlink()
    world.update(lambda doc: doc["storelib"]["controllers"][0].update(package_version="1.0.0-0001"))
    (world.path / "state" / "storage.json").unlink(missing_ok=True)
    other = run(["-u", "-s", str(img)])
    assert (other.stdout, other.returncode) == (result.stdout, result.returncode)


def test_second_and_third_updates_rotate_current_to_previous(store):
    store.update(version="6.2.0-0013")
    first = (store.part / ID / "current" / "FW1.rom").read_bytes()
    _, debug, kal, _ = store.update(version="6.2.0-0014")
    assert FAILED not in debug, kal[-3000:]
    assert store.files(ID + "/previous") == ["FW1.rom", "package.xml"]
    assert (store.part / ID / "previous" / "FW1.rom").read_bytes() == first
    second = (store.part / ID / "current" / "FW1.rom").read_bytes()
    assert second != first
    modes = [(m, d.rsplit("/", 2)[-2]) for _, d, m in entries(store.updates()[-1])]
    assert modes == [("dirmake", ID), ("filemove", "previous"), ("filemove", "previous"),
                     ("filecopy", "current"), ("filecopy", "current")]
    _, debug, kal, _ = store.update(version="6.2.0-0015")
    assert FAILED not in debug, kal[-3000:]
    modes = [m for _, _, m in entries(store.updates()[-1])]
    assert modes == ["filedelete", "filedelete", "filemove", "filemove", "filecopy", "filecopy"]
    assert (store.part / ID / "previous" / "FW1.rom").read_bytes() == second
    store.assert_left_clean(kal)


def test_large_image_travels_as_two_pieces(store):
    _, debug, kal, img = store.update({"FW1.rom": raid_image(size=40000000)})
    assert FAILED not in debug, kal[-3000:]
    xmls = store.updates()
    assert [[m for _, _, m in entries(x)] for x in xmls] == [
        ["dirmake", "dirmake"], ["filecopy"], ["fileappend"], ["filecopy"]]
    assert [entries(x)[0][0] for x in xmls[1:3]] == ["2", "2"], "a piece carries its entry's position"
    assert entries(xmls[3]) == [("4", "krs022/%s/current/package.xml" % ID, "filecopy")], "package.xml comes last"
    assert "<Source>FileChunk0</Source>" in xmls[1] and "<Source>FileChunk1</Source>" in xmls[2]
    assert md5(store.part / ID / "current" / "FW1.rom") == md5(img / "FW1.rom")
    store.assert_left_clean(kal)


def test_images_that_do_not_fit_together_take_two_passes(store):
    _, debug, kal, img = store.update({"FW1.rom": raid_image(size=20000000), "FW2.rom": raid_image(size=9500000)})
    assert FAILED not in debug, kal[-3000:]
    assert "FileSize > AvailableSpace" in kal
    assert [[d.rsplit("/", 1)[-1] for _, d, m in entries(x) if m == "filecopy"] for x in store.updates()] == [
        ["FW1.rom"], ["FW2.rom", "package.xml"]]
    for name in ("FW1.rom", "FW2.rom"):
        assert md5(store.part / ID / "current" / name) == md5(img / name)
    store.assert_left_clean(kal)


def test_add_file_failing_on_the_second_of_three_images_offers_no_third(store, world, images, tmp_path):
    store.update(version="6.2.0-0013")
    kept = {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")}
    world.clear_journal()
    # The second image goes away once the first one's entries are made (at the detach of
    # the repository partition): its entry cannot be made.
    folder = tmp_path / "three"
    store.management(faults=[{"command": "DETACHPART", "times": 1, "remove_host_file": str(folder / "FW2.rom")}])
    files = {"FW%d.rom" % i: raid_image("6.2.0-0014") for i in (1, 2, 3)}
    result, debug, kal, _ = store.update(files, folder="three")
    assert result.returncode == 0, result
    offered = re.findall(r"AddNFile adding:.*/(FW\d\.rom)", debug)
    assert offered == ["FW1.rom", "FW2.rom"], debug[-2000:]
    assert "TarnWrapper::UpdateRollBackRepository:AddNFile failed rc:8" in debug and FAILED in debug
    assert not world.journal(src="ipmi", command="CREATEDYNPART"), "no completion step ran"
    assert {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")} == kept
    store.assert_left_clean(kal)


# (name, management change, faults, debug-log line or None for success)
FAILURES = [
    ("store that takes no copy", lambda d: d["karst"].update(type=1), None,
     "TarnWrapper::UpdateRollBackRepository: System does not support system rollback"),
    ("driver library missing and no installer", lambda d: d["installer"].update(script="absent"), None,
     "TarnWrapper::UpdateRollBackRepository: KAL creation failed rc:16"),
    # The OS detection of the start-up stores its own code; the driver library's one is told.
    ("driver library missing on an unsupported OS", lambda d: d["installer"].update(script="absent", os={}), None,
     "TarnWrapper::UpdateRollBackRepository: KAL creation failed rc:16"),
    ("secure copy refused", None, [{"command": "SECKARSTUP_HASHDATA", "part": 4, "times": -1, "status": 1}],
     "TarnWrapper::UpdateRollBackRepository:CompleteCopyFile failed rc:24"),
    ("tampered file", None, [{"command": "SECKARSTUP_HASHDATA", "part": 4, "times": 1, "corrupt_copy": "FW1.rom"}],
     "TarnWrapper::UpdateRollBackRepository:CompleteCopyFile failed rc:47"),
    ("busy drop box unmount clears on the third retry", lambda d: d["volumes"]["SECUPD"].update(umount_busy=2),
     None, None),
]


@pytest.mark.parametrize("change, faults, line", [r[1:] for r in FAILURES], ids=[r[0] for r in FAILURES])
def test_failures_change_only_the_debug_log(store, world, change, faults, line):
    store.update(version="6.2.0-0013")
    kept = {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")}
    world.clear_journal()
    store.management(change, faults=faults if faults is not None else [])
    os_files = json.loads((world.path / "management.json").read_text())["installer"].pop("os", None)
    if os_files is not None:
        world.write("sandbox-os.json", {"files": os_files})
    result, debug, kal, _ = store.update(version="6.2.0-0014")
    assert result.returncode == 0, result
    assert result.document().find("Device/Application/SPStatus").get("result") == "true"
    if line is None:
        assert FAILED not in debug, kal[-3000:]
        umounts = world.journal(src="host", op="umount", target="/tmp/SECUPD")
        assert [u["ok"] for u in umounts][:3] == [False, False, True]
    else:
        assert line in debug, debug[-3000:]
        assert (FAILED in debug) == ("does not support" not in line)
    if "does not support" in (line or "") or "rc:16" in (line or ""):
        assert not world.journal(src="ipmi", command="SECKARSTUP_HASHDATA")
        assert store.files(ID + "/current") == sorted(kept)
    # No file of the version before is lost, whatever failed after it was moved.
    for name, data in kept.items():
        held = [f / name for f in (store.part / ID / "previous", store.part / ID / "current") if (f / name).exists()]
        assert any(p.read_bytes() == data for p in held), name
    if "rc:47" in (line or ""):
        assert (store.part / ID / "current" / "FW1.rom").read_bytes() != kept["FW1.rom"]
    if "rc:16" not in (line or ""):
        store.assert_left_clean(kal)


def test_refused_drop_box_is_asked_for_in_smaller_sizes_then_given_up(store, world):
    store.management(faults=[{"command": "CREATEDYNPART", "times": -1, "status": 1}])
    _, debug, kal, _ = store.update({"FW1.rom": raid_image(size=40000000)})
    assert "TarnWrapper::UpdateRollBackRepository:CompleteCopyFile failed rc:14" in debug, debug[-2000:]
    units = [e["request"][5] | e["request"][6] << 8 for e in world.journal(src="ipmi", command="CREATEDYNPART")]
    assert units == [n * 32 for n in range(29, 1, -1)], "30,408,704 bytes down to 2,097,152 in 1 MiB steps"
    assert not world.journal(src="ipmi", command="DELETEDYNPART"), "no drop box was made, none is deleted"
    store.assert_left_clean(kal)


# (fault in run N, image size of run N, its debug-log line, whether current still holds a
# whole set after it). Whatever run N leaves in current, the good run N+1 after it must keep
# the last verified set in previous.
CUT_SHORT = [
    ("corrupt copy", [{"command": "SECKARSTUP_HASHDATA", "part": 4, "times": 1, "corrupt_copy": "FW1.rom"}], 0,
     "CompleteCopyFile failed rc:47", False),
    # Pass 1 (the rotation) is carried out, pass 2 (the first piece) refused.
    ("refused second pass", [{"command": "SECKARSTUP_HASHDATA", "part": 4, "skip": 1, "times": -1, "status": 1}],
     40000000, "CompleteCopyFile failed rc:24", False),
    ("refused first pass", [{"command": "SECKARSTUP_HASHDATA", "part": 4, "times": -1, "status": 1}], 0,
     "CompleteCopyFile failed rc:24", True),
]


@pytest.mark.parametrize("faults, size, line, whole", [r[1:] for r in CUT_SHORT], ids=[r[0] for r in CUT_SHORT])
def test_a_good_run_after_a_failed_copy_keeps_the_verified_set_in_previous(store, world, faults, size, line, whole):
    store.update(version="6.2.0-0013")
    verified = {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")}
    assert sorted(verified) == ["FW1.rom", "package.xml"]

    store.management(faults=faults)
    _, debug, kal, _ = store.update({"FW1.rom": raid_image("6.2.0-0014", size=size)})
    assert "TarnWrapper::UpdateRollBackRepository:" + line in debug, debug[-2000:]
    assert world.journal(src="ipmi", command="DELETEDYNPART"), "the drop box is given back"
    store.assert_left_clean(kal)
    # package.xml marks a whole, verified set: a current without it is not one.
    assert ("package.xml" in (store.files(ID + "/current") or [])) == whole

    store.management(faults=[])
    _, debug, kal, img = store.update(version="6.2.0-0015")
    assert FAILED not in debug, kal[-3000:]
    assert {n: (store.part / ID / "previous" / n).read_bytes() for n in store.files(ID + "/previous")} == verified
    assert store.files(ID + "/current") == ["FW1.rom", "package.xml"]
    assert md5(store.part / ID / "current" / "FW1.rom") == md5(img / "FW1.rom")
    store.assert_left_clean(kal)


def store_commands(world):
    """The store commands of the last run, polls left out."""
    return [e["command"] for e in world.journal(src="ipmi") if e.get("command") not in ("GETKARSTSTATUS", None)]


# (what leaves the drop box behind, its faults in run 1, whether it stays after run 1)
LEFTOVERS = [
    ("deletion refused twice", [{"command": "DELETEDYNPART", "times": 2, "status": 1}], True),
    ("deletion refused once: detached and deleted once more", [{"command": "DELETEDYNPART", "times": 1, "status": 1}],
     False),
    ("a run that ended after creating it", None, True),
]


@pytest.mark.parametrize("faults, stays", [r[1:] for r in LEFTOVERS], ids=[r[0] for r in LEFTOVERS])
def test_a_drop_box_left_in_the_store_is_removed_by_the_next_copy(store, world, faults, stays):
    store.update(version="6.2.0-0013")
    good = store_commands(world)
    if faults is None:
        # A run killed after the drop box was made (its session since lapsed): the store holds it.
        state = json.loads((world.path / "state" / "ipmi.json").read_text())
        state["dynamic"] = [{"slot": 0, "label": "SECUPD", "units": 96, "media": 64}]
        (world.path / "state" / "ipmi.json").write_text(json.dumps(state))
        (world.path / "partitions" / "dynamic0-SECUPD").mkdir(parents=True, exist_ok=True)
    else:
        store.management(faults=faults)
        world.clear_journal()
        _, debug, kal, _ = store.update(version="6.2.0-0014")
        assert ("CompleteCopyFile failed rc:25" in debug) == stays, debug[-2000:]
    assert bool(world.state("ipmi").get("dynamic")) == stays

    store.management(faults=[])
    world.clear_journal()
    _, debug, kal, img = store.update(version="6.2.0-0015")
    assert FAILED not in debug, kal[-3000:]
    assert md5(store.part / ID / "current" / "FW1.rom") == md5(img / "FW1.rom")
    store.assert_left_clean(kal)
    sent = store_commands(world)
    if not stays:
        assert sent == good
        return
    # A good run's requests, with the clean-up after the first, refused creation: the slots
    # looked up, the one labelled SECUPD detached and deleted, the same size asked for again.
    assert "Drop box of an earlier run in dynamic slot 0" in kal
    at = good.index("CREATEDYNPART")
    cleanup = ["CREATEDYNPART", "GETPARTINDEX", "GETPARTINDEX", "GETPARTINFO", "DETACHPART", "DELETEDYNPART",
               "GETPARTINDEX"]
    assert sent == good[:at] + cleanup + good[at:], sent
    creates = world.journal(src="ipmi", command="CREATEDYNPART")
    assert len({tuple(c["request"]) for c in creates}) == 1, "the same size asked for again"


def test_a_package_xml_that_is_a_fifo_is_refused_without_waiting(store, world):
    cwd = world.path.parent / "pkg"
    (cwd / "package.xml").unlink()
    os.mkfifo(cwd / "package.xml")
    result, debug, kal, _ = store.update()
    assert result.returncode == 0, result
    result.document()  # complete
    assert "TarnWrapper::UpdateRollBackRepository:AddNFile failed rc:53" in debug, debug[-2000:]
    assert "is not a regular file" in kal
    assert not world.journal(src="ipmi", command="CREATEDYNPART")
    store.assert_left_clean(kal)


# (image names, the one refused). A name the store cannot hold is refused before the copy:
# otherwise the store refuses the whole update.xml on every run, or FAT makes two files one.
BAD_NAMES = [
    ("character FAT refuses", ["FW:1.rom"], "FW:1.rom"),
    ("not UTF-8", ["FW\udcff.rom"], "FW\udcff.rom"),
    ("repeat but for letter case", ["FW1.rom", "fw1.ROM"], None),
]


@pytest.mark.parametrize("names, refused", [r[1:] for r in BAD_NAMES], ids=[r[0] for r in BAD_NAMES])
def test_names_the_store_cannot_hold_are_refused_before_the_copy(store, world, names, refused):
    store.update(version="6.2.0-0013")
    kept = {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")}
    world.clear_journal()
    result, debug, kal, _ = store.update({n: raid_image("6.2.0-0014") for n in names}, folder="named")
    assert result.returncode == 0, result
    assert "TarnWrapper::UpdateRollBackRepository:AddNFile failed rc:7" in debug, debug[-2000:]
    assert not world.journal(src="ipmi", command="CREATEDYNPART"), "nothing is sent to the store"
    assert {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")} == kept
    store.assert_left_clean(kal)
    if refused is not None:
        assert not world.journal(src="ipmi", command="ATTACHPART"), "refused before anything is attached"


def test_a_drop_box_that_stays_busy_is_not_handed_to_the_store(store, world):
    store.update(version="6.2.0-0013")
    kept = {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")}
    store.management(lambda d: d["volumes"]["SECUPD"].update(umount_busy=-1))
    world.clear_journal()
    result, debug, kal, _ = store.update(version="6.2.0-0014")
    assert result.returncode == 0, result
    assert "TarnWrapper::UpdateRollBackRepository:CompleteCopyFile failed rc:23" in debug, debug[-2000:]
    assert "unmountDynPartition:umount timed out" in kal
    assert not world.journal(src="ipmi", command="UPDATEHASHHDR"), "no secure copy on a mounted drop box"
    state = world.state("ipmi")
    assert state.get("sessions") == [] and state.get("dynamic") == [], "session ended, drop box deleted"
    assert {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")} == kept


# (world's udevd, the KAL log's reason, whether udevd is stopped). A udevd the run could not
# start again is never stopped; one whose start fails (127) makes the install fail. Either
# way no session is begun, so nothing waits for a device name that cannot come.
NO_UDEVD = [
    ("off PATH", "absent", "udevd not found on PATH: not stopped, it could not be started again", False),
    ("start fails with 127", "unrunnable", "Starting udevd failed", True),
]


@pytest.mark.parametrize("udevd, reason, stopped", [r[1:] for r in NO_UDEVD], ids=[r[0] for r in NO_UDEVD])
def test_a_udevd_the_run_cannot_start_fails_the_copy_before_any_attach(store, world, udevd, reason, stopped):
    store.update(version="6.2.0-0013")
    good_run_sleeps = sum(world.slept())
    kept = {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")}
    world.clear_journal()
    world.write("sandbox-udevd.json", {"udevd": udevd})
    result, debug, kal, _ = store.update(version="6.2.0-0014")
    assert result.returncode == 0, result
    assert result.document().find("Device/Application/SPStatus").get("result") == "true"
    assert "TarnWrapper::UpdateRollBackRepository: KAL init failed rc:33" in debug and FAILED in debug, debug[-3000:]
    assert reason in kal and "Udev and Hal Installation failed" in kal, kal[-3000:]
    kills = [e for e in world.journal(src="host", op="run") if e["args"][:3] == ["killall", "-9", "udevd"]]
    assert bool(kills) == stopped, kills
    # Off PATH it keeps running; stopped and not started again, it stays stopped.
    assert world.state("host").get("daemons", {}).get("udevd", True) == (not stopped)
    assert not world.journal(src="ipmi", command="BEGINKARSTSESS"), "no session begun"
    assert not world.journal(src="ipmi", command="ATTACHPART"), "nothing attached, no wait for a name"
    assert sum(world.slept()) < good_run_sleeps, world.slept()
    assert "Executing command rm -rf /etc/udev/rules.d/09-local-secupd.rules" in kal.split("udevhalUninstall")[-1]
    assert "Udev and Hal Uninstallation failed" in kal
    assert {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")} == kept
    state = world.state("ipmi")
    assert state.get("sessions", []) == [] and state.get("dynamic", []) == []
    assert state.get("attached_static", 0) == 0 and state.get("attached_dynamic", 0) == 0
    # Once udevd is back, the next run makes its copy.
    (world.path / "sandbox-udevd.json").unlink()
    result, debug, kal, _ = store.update(version="6.2.0-0015")
    assert FAILED not in debug, kal[-3000:]


@pytest.mark.parametrize("files", [
    {"FW1.rom": raid_image()},
    {"FW1.rom": raid_image(size=40000000)},
    {"FW1.rom": raid_image(size=20000000), "FW2.rom": raid_image(size=9500000)},
], ids=["one pass", "two pieces", "two passes"])
def test_the_copy_detaches_everything_itself_within_the_session_time(store, world, files):
    # A strict controller: the session ends only with nothing attached, and its time-out runs
    # from the begin, so neither a forgotten detach nor a copy outlasting the session is covered up.
    store.management(lambda d: d["karst"].update(end_refused_while_attached=True, session_timeout_from="begin"))
    result, debug, kal, img = store.update(files)
    assert result.returncode == 0, result
    assert FAILED not in debug, kal[-3000:]
    for name in files:
        assert md5(store.part / ID / "current" / name) == md5(img / name)
    store.assert_left_clean(kal)
