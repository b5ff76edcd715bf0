"""The embedded store's host side in the sandbox: OS detection from release files, the udev
and HAL rules of each OS family, attaching and mounting partitions, and the drop box.

The KAL is driven step by step by tarn-kal-driver (tests/system/driver), one JSON line per
step; the journal shows what reached the simulated controller, which programs were started
and how long was waited.
"""

import json
import os
import shutil

import pytest

REDHAT5 = {"/etc/redhat-release": "Red Hat Enterprise Linux Server release 5.3 (Tikanga)\n"}


@pytest.fixture
def store(world, tmp_path, build_dir, sim):
    """Runs the driver in the sandbox against the world (with the demo management side),
    in a working folder holding the package files; returns its steps by name."""
    world.write("management.json", sim.demo_management())
    cwd = tmp_path / "pkg"
    shutil.copytree(build_dir / "package", cwd)

    def go(steps, os_files=REDHAT5, remove=(), management=None):
        world.write("sandbox-os.json", {"files": os_files, "remove": list(remove)})
        if management:
            doc = sim.demo_management()
            management(doc)
            world.write("management.json", doc)
        result = sim.run(steps, world, cwd=cwd, program=build_dir / "tarn-kal-driver")
        assert result.returncode == 0 and not result.sanitizer_report, result
        lines = [json.loads(l) for l in result.stdout.splitlines() if l.startswith("{")]
        assert [l["step"] for l in lines] == ["construct"] + list(steps), result
        return lines[1:]
    go.cwd = cwd
    return go


def started(world, build_dir):
    """Programs the driver itself started: (path, args) in order."""
    driver = str((build_dir / "tarn-kal-driver").resolve())
    return [(e["path"], e["args"][1:]) for e in world.journal(src="host", op="run") if e.get("by") == driver]


def commands(world, **match):
    return [e for e in world.journal(src="ipmi", **match)]


# ---- OS detection ----

OS_TABLE = [
    ("Red Hat 5", REDHAT5, (), True, 1),
    ("Red Hat 4", {"/etc/redhat-release": "Red Hat Enterprise Linux AS release 4 (Nahant Update 7)\n"}, (), True, 0),
    ("Red Hat 6", {"/etc/redhat-release": "Red Hat Enterprise Linux Server release 6.0 (Santiago)\n"}, (), True, -1),
    ("XenServer", {"/etc/redhat-release": "XenServer release 5.0.0-10918p (xenenterprise)\n"}, (), True, 4),
    ("SUSE 9", {"/etc/SuSE-release": "SUSE LINUX Enterprise Server 9 (i586)\nVERSION = 9\n"}, (), True, 2),
    ("SUSE 10", {"/etc/SuSE-release": "SUSE Linux Enterprise Server 10 (i586)\nVERSION = 10\n"}, (), True, 3),
    ("SUSE 11", {"/etc/SuSE-release": "SUSE Linux Enterprise Server 11 (i586)\n"}, (), True, 7),
    ("SUSE 11 with a 9 in the line", {"/etc/SuSE-release": "SUSE Linux Enterprise Server 11 SP9 (i586)\n"}, (), True, 2),
    ("ESX 3", {"/etc/vmware-release": "VMware ESX Server 3 (Dali)\n"}, (), True, 6),
    ("ESX 4", {"/etc/vmware-release": "VMware ESX 4.0 (Kandinsky)\n"}, (), True, 8),
    ("ESXi 5", {"/etc/vmware-release": "VMware ESXi 5.0\n"}, (), True, -1),
    ("BZK with udev rules", {"/VERSION": "NAME=deploy\nBUILD=3\nBZK_MAJOR_VERSION=2\n"}, (), True, 9),
    ("BZK without udev rules", {"/VERSION": "BZK_MAJOR_VERSION=2\n"}, ("/etc/udev/rules.d",), True, 5),
    ("WMU", {"/VER_INFO": "WMU_MAJOR_VERSION=1\n"}, (), True, 9),
    ("BZK file without the marker", {"/VERSION": "something else\n"}, (), True, -1),
    ("only the first release file counts", dict(REDHAT5, **{"/VERSION": "no marker\n"}), (), True, -1),
    ("no release file", {}, (), False, -1),
]


@pytest.mark.parametrize("files, remove, result, os_type", [r[1:] for r in OS_TABLE], ids=[r[0] for r in OS_TABLE])
def test_host_os_is_told_by_its_release_files(store, files, remove, result, os_type):
    first, second = store(["osver", "osver"], os_files=files, remove=remove)
    assert (first["ok"], first["os_type"]) == (result, os_type)
    assert first["error"] == (0 if os_type >= 0 else 52)
    assert second == dict(first, step="osver"), "a second call changes nothing"


# ---- udev and HAL rules ----

HAL = [("killall", ["-9", "hald"]), ("/etc/init.d/haldaemon", ["start"])]
# udevd is found on PATH before it is stopped, and started from where it was found.
UDEVD = [("killall", ["-9", "udevd"]), ("/usr/lib/tarn-sim/bin/udevd", [])]
UDEVSTART = [("killall", ["-9", "udevd"]), ("/sbin/udevstart", [])]
SUSE9_FILES = {
    "/etc/SuSE-release": "SUSE LINUX Enterprise Server 9 (i586)\n",
    "/sbin/udev.get_persistent_device_name.sh": "#!/bin/sh\necho persistent\n",
    "/etc/hotplug/scsi_generic.agent": "#!/bin/sh\necho agent\n",
    "/etc/udev/udev.rules": "KERNEL=\"hd*\", NAME=\"%k\"\n",
}
SUSE9_EDITED = ["/sbin/udev.get_persistent_device_name.sh", "/etc/hotplug/scsi_generic.agent", "/etc/udev/udev.rules"]
SED = [("sed", ["-f", "secupd_udev.get_persistent_device_name.sh", "/sbin/udev.get_persistent_device_name.sh"]),
       ("sed", ["-f", "secupd_scsi_generic.agent", "/etc/hotplug/scsi_generic.agent"]),
       ("sed", ["-f", "secupd_udev.rules", "/etc/udev/udev.rules"])]

RULES = [
    # name, release files, programs of the install, of the uninstall, files in place, sleeps of 5 s
    ("REDHAT5", REDHAT5, HAL + UDEVD, HAL + UDEVD,
     ["/etc/udev/rules.d/09-local-secupd.rules", "/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi"], 2),
    ("REDHAT4", {"/etc/redhat-release": "Red Hat Enterprise Linux ES release 4 (Nahant)\n"},
     HAL + UDEVSTART, HAL + UDEVSTART,
     ["/etc/udev/rules.d/09-local-secupd-rhel4.rules", "/usr/share/hal/fdi/95userpolicy/10-ignore-secupd-rhel4.fdi"],
     2),
    ("ELI_NEW", {"/VERSION": "BZK_MAJOR_VERSION=2\n"}, UDEVD, UDEVD, ["/etc/udev/rules.d/09-local-secupd.rules"], 2),
    ("SUSE9", SUSE9_FILES, SED + [("/sbin/udevstart", [])], [("/sbin/udevstart", [])],
     [f + ".orig" for f in SUSE9_EDITED], 0),
    ("ELI", {"/VERSION": "BZK_MAJOR_VERSION=2\n", "/sbin/hotplug": "#!/bin/sh\n"}, [], [], ["/sbin/hotplug.orig"], 0),
    ("ESX", {"/etc/vmware-release": "VMware ESX Server 3 (Dali)\n", "/etc/hotplug/usb.agent": "case $1 in\n add)\n ;;\nesac\n"},
     [("sed", ["-f", "secupd-usb.agent", "/etc/hotplug/usb.agent"])], [],
     ["/etc/hotplug/getLbl", "/etc/hotplug/usb.agent.orig"], 0),
    ("unsupported", {"/etc/redhat-release": "Fedora release 8 (Werewolf)\n"}, [], [], [], 0),
]
REMOVE = {"ELI": ["/etc/udev/rules.d"]}


@pytest.mark.parametrize("name, files, install, uninstall, placed, pauses", RULES, ids=[r[0] for r in RULES])
def test_rules_are_installed_and_removed_with_the_commands_of_the_os_family(
        store, world, build_dir, name, files, install, uninstall, placed, pauses):
    # The library object installs the rules when it starts and removes them when it goes; the
    # uninstall in between shows they are gone, the object's own one comes at the end.
    checks = ["exists:" + p for p in placed]
    steps = store(checks + ["uninstall"] + checks + ["names"], os_files=files, remove=REMOVE.get(name, ()))
    assert steps[len(placed)]["ok"]
    assert [s["ok"] for s in steps[:len(placed)]] == [True] * len(placed), "installed files"
    assert [s["ok"] for s in steps[1 + len(placed):1 + 2 * len(placed)]] == [False] * len(placed), "removed again"
    runs = started(world, build_dir)
    installer = [r for r in runs if r[0] == "./tarnmosaicinstall.sh"]
    assert [r for r in runs if r not in installer] == install + uninstall + uninstall
    assert not [e for e in world.journal(src="host", op="run") if e["fn"] in ("system", "popen")], "no shell"
    # Started with posix_spawn, never by a fork of the image-holding program.
    driver = str((build_dir / "tarn-kal-driver").resolve())
    assert {e["fn"] for e in world.journal(src="host", op="run") if e.get("by") == driver} == {"posix_spawnp"}
    assert world.slept().count(5.0) == pauses * 3 // 2
    assert steps[-1]["names"] == []


def test_suse9_edits_are_undone_by_the_uninstall(store):
    reads = ["read:" + f for f in SUSE9_EDITED]
    steps = store(reads + ["uninstall"] + reads, os_files=SUSE9_FILES)  # the library installs when it starts
    edited, restored = steps[0:3], steps[4:7]
    for path, e, r in zip(SUSE9_EDITED, edited, restored):
        lines = e["text"].splitlines()
        assert "secupd" in e["text"] and all(l in lines for l in SUSE9_FILES[path].splitlines()), path
        assert r["text"] == SUSE9_FILES[path], path


def test_failed_edit_leaves_the_system_file_as_it_was(store):
    # Without its sed script the edit fails; the file must not become empty.
    (store.cwd / "secupd_udev.rules").unlink()
    steps = store(["osver", "install", "read:/etc/udev/udev.rules", "uninstall", "read:/etc/udev/udev.rules"],
                  os_files=SUSE9_FILES)
    assert steps[2]["text"] == SUSE9_FILES["/etc/udev/udev.rules"]
    assert steps[4]["text"] == SUSE9_FILES["/etc/udev/udev.rules"]


ESX_FILES = {"/etc/vmware-release": "VMware ESX Server 3 (Dali)\n", "/etc/hotplug/usb.agent": "case $1 in\n add)\n ;;\nesac\n"}
ELI_FILES = {"/VERSION": "BZK_MAJOR_VERSION=2\n", "/sbin/hotplug": "#!/bin/sh\n"}

PLANTED = [
    # name, release files, folders to remove, folder mode, file made writable (mode), file the
    # reason names, system files that must not appear (or, with "read:", keep their text),
    # installer refused too
    ("folder 0777", REDHAT5, (), 0o777, None, "10-ignore-secupd.fdi",
     ["/etc/udev/rules.d/09-local-secupd.rules", "/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi"], True),
    ("folder 1777", REDHAT5, (), 0o1777, None, "10-ignore-secupd.fdi",
     ["/etc/udev/rules.d/09-local-secupd.rules", "/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi"], True),
    ("rules file 0666", REDHAT5, (), 0o755, "09-local-secupd.rules", "09-local-secupd.rules",
     ["/etc/udev/rules.d/09-local-secupd.rules"], False),
    ("sed script 0666", SUSE9_FILES, (), 0o755, "secupd_udev.rules", "secupd_udev.rules",
     ["read:/etc/udev/udev.rules"], False),
    ("hotplug fragment 0666", ELI_FILES, ("/etc/udev/rules.d",), 0o755, "secupd-hotplug", "./secupd-hotplug",
     ["read:/sbin/hotplug"], False),
    ("getLbl 0666", ESX_FILES, (), 0o755, "getLbl", "./getLbl", ["/etc/hotplug/getLbl"], False),
]


@pytest.mark.parametrize("files, remove, folder_mode, loosened, named, untouched, installer_refused",
                         [r[1:] for r in PLANTED], ids=[r[0] for r in PLANTED])
def test_package_file_others_could_have_planted_is_never_installed(
        store, world, files, remove, folder_mode, loosened, named, untouched, installer_refused):
    cwd = store.cwd
    (cwd / "kaldebuglog").write_text("")
    if loosened:
        (cwd / loosened).chmod(0o666)
    cwd.chmod(folder_mode)
    try:
        checks = [p if p.startswith("read:") else "exists:" + p for p in untouched]
        steps = store(["install"] + checks, os_files=files, remove=remove)
    finally:
        cwd.chmod(0o755)
    install = steps[0]
    assert (install["ok"], install["error"]) == (False, 6), install
    for check in steps[1:]:
        if check["step"].startswith("read:"):
            assert check["text"] == files[check["step"][5:]], check
        else:
            assert not check["ok"], "%s was put in place" % check["step"]
    kal = (cwd / "KAL_DBG.log").read_text()
    if loosened:
        assert ": not using " + named + " is writable by others (mode 0666)\n" in kal, kal
    else:
        assert ": not using %s: its folder . is writable by others (mode %04o)\n" % (named, folder_mode) in kal, kal
    # The same rule refuses the installer script.
    assert ("not running ./tarnmosaicinstall.sh" in kal) == installer_refused


def test_kal_log_that_is_a_second_name_of_another_file_is_not_opened(store, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    (store.cwd / "kaldebuglog").write_text("")
    os.link(victim, store.cwd / "KAL_DBG.log")
    steps = store(["osver"])
    assert steps[0]["ok"]
    assert victim.read_text() == "precious\n"


def test_uninstall_on_redhat5_leaves_no_device_names(store, world):
    steps = store(["osver", "install", "session", "attachbits:1:0:22", "names", "uninstall", "names", "end"])
    assert steps[4]["names"] == ["seckrsupd-KRS022"]
    assert steps[6]["names"] == []


# ---- attach, mount, detach ----

def assert_clean(steps, world):
    """After a scenario: nothing mounted, no device names, rules removed, session ended."""
    last = {s["step"]: s for s in steps}
    assert last["mounts"]["mounts"] == {}
    assert last["names"]["names"] == []
    assert last["exists:/etc/udev/rules.d/09-local-secupd.rules"]["ok"] is False
    assert last["end"]["ok"]
    assert not [e for e in world.journal(src="host", op="run") if e["fn"] in ("system", "popen")], "no shell"
    assert world.state("ipmi").get("sessions") == []
    assert [(c["command"], c["status_byte"]) for c in commands(world) if "SESS" in c["command"]][-1] == \
        ("ENDKARSTSESS", 0)
    assert world.state("ipmi").get("attached_static") == 0 and world.state("ipmi").get("attached_dynamic") == 0


@pytest.mark.parametrize("owner, mounted", [("0:0", True), ("1000:1000", False), ("0:1000", True)],
                         ids=["root's", "another user's", "root's, another group"])
def test_existing_mount_point_is_used_only_when_it_is_roots(store, world, owner, mounted):
    # /tmp is everybody's: a folder planted under the mount point's name by another user must
    # not decide where the store's volume is mounted.
    world.write("sandbox-planted.json", {"dirs": ["/tmp/KRS022"], "owners": {"/tmp/KRS022": owner}})
    steps = store(["osver", "install", "session", "attach:KRS022", "mounts", "detach:KRS022"] + TAIL)
    attach, mounts = steps[3], steps[4]
    assert attach["ok"] == mounted, attach
    assert ("/tmp/KRS022" in mounts["mounts"]) == mounted
    assert len(world.journal(src="host", op="mount")) == (1 if mounted else 0)
    assert_clean(steps, world)


TAIL = ["end", "uninstall", "mounts", "names", "exists:/etc/udev/rules.d/09-local-secupd.rules"]

ATTACH = [
    # name, udev settings, name the volume gets, one-second waits at least
    ("upper-case name", {"naming": "label"}, "/dev/seckrsupd-KRS022", 0),
    ("lower-case name", {"naming": "lower"}, "/dev/seckrsupd-krs022", 1),
    ("name that comes late", {"naming": "label", "delay_seconds": 4}, "/dev/seckrsupd-KRS022", 4),
]


@pytest.mark.parametrize("udev, device, waits", [r[1:] for r in ATTACH], ids=[r[0] for r in ATTACH])
def test_static_partition_is_mounted_read_only_and_detached(store, world, udev, device, waits):
    steps = store(["osver", "install", "session", "attach:KRS022", "mounts", "read:/tmp/KRS022/kept.txt",
                   "write:/tmp/KRS022/new.txt", "detach:KRS022", "exists:/tmp/KRS022"] + TAIL,
                  management=lambda m: m.update(udev=udev), os_files=REDHAT5)
    (world.path / "partitions" / "KRS022").mkdir(parents=True, exist_ok=True)
    attach, mounted, read, write, detach, left = steps[3:9]
    assert attach["ok"], steps
    assert mounted["mounts"]["/tmp/KRS022"].startswith("ro,")
    assert not write["ok"], "a static partition takes no writes"
    assert detach["ok"] and not left["ok"], "the mount point is gone"
    mount = world.journal(src="host", op="mount")[-1]
    assert (mount["source"], mount["target"], mount["readonly"], mount["options"]) == \
        (device, "/tmp/KRS022", True, "shortname=mixed")
    assert world.slept().count(1.0) >= waits
    assert [c["command"] for c in commands(world) if c["command"] in ("ATTACHPART", "DETACHPART")] == \
        ["ATTACHPART", "DETACHPART"]
    assert_clean(steps, world)


def test_partition_that_never_gets_a_name_is_given_back(store, world):
    steps = store(["osver", "install", "session", "attach:KRS022", "exists:/tmp/KRS022"] + TAIL,
                  management=lambda m: m.update(udev={"naming": "never"}))
    attach = steps[3]
    assert (attach["ok"], attach["error"]) == (False, 37)
    assert world.slept().count(1.0) == 121
    assert [c["command"] for c in commands(world) if c["command"] in ("ATTACHPART", "DETACHPART")] == \
        ["ATTACHPART", "DETACHPART"], "attached and given back"
    assert not world.journal(src="host", op="mount")
    assert_clean(steps, world)


def test_mount_point_planted_by_another_user_is_refused(store, world):
    # A link at /tmp/KRS022 would send the volume elsewhere; the attach is given back.
    world.write("sandbox-plant.json", {"links": {"/tmp/KRS022": "/etc"}})
    steps = store(["osver", "install", "session", "attachbits:1:0:22"] + TAIL)
    assert (steps[3]["ok"], steps[3]["error"]) == (False, 27)
    assert not world.journal(src="host", op="mount")
    assert_clean(steps, world)


# ---- drop box ----

def test_drop_box_is_created_mounted_for_writing_and_deleted(store, world):
    steps = store(["osver", "install", "session", "create:3145728", "attachdrop", "mounts", "write:/tmp/SECUPD/a.bin",
                   "detachdrop", "delete"] + TAIL,
                  management=lambda m: m.update(volumes={"SECUPD": {"umount_busy": 2}}))
    create, attach, mounted, write, detach, delete = steps[3:9]
    assert (create["ok"], create["granted"]) == (True, 3145728)
    assert [c["units"] for c in commands(world, command="CREATEDYNPART")] == [96]
    assert attach["ok"] and mounted["mounts"]["/tmp/SECUPD"].startswith("rw,")
    assert write["ok"]
    assert detach["ok"] and delete["ok"]
    assert world.slept().count(2.0) >= 2, "the busy unmount is retried every 2 s"
    umounts = world.journal(src="host", op="umount", target="/tmp/SECUPD")
    assert [u["ok"] for u in umounts] == [False, False, True]
    assert commands(world, command="DELETEDYNPART")[-1]["status_byte"] == 0
    assert world.state("ipmi")["dynamic"] == []
    assert_clean(steps, world)


DROP_FAILURES = [
    # name, size, faults, error, controller exchanges of the creation
    ("more than the limit", 2147483649, [], 36, []),
    ("more units than 16 bits carry", 2147450881, [], 36, []),
    ("refused by the controller", 1, [{"command": "CREATEDYNPART", "status": 4}], 22, ["CREATEDYNPART"]),
    ("created but not reported", 1, [{"command": "GETPARTINDEX", "skip": 2, "times": 1, "set_bytes": {"10": 0}}], 35,
     ["CREATEDYNPART", "DELETEDYNPART"]),
]


@pytest.mark.parametrize("size, faults, error, sent", [r[1:] for r in DROP_FAILURES], ids=[r[0] for r in DROP_FAILURES])
def test_failed_drop_box_leaves_no_partition(store, world, size, faults, error, sent):
    steps = store(["osver", "install", "session", "create:%d" % size] + TAIL,
                  management=lambda m: m.update(faults=faults))
    create = steps[3]
    assert (create["ok"], create["error"], create["granted"]) == (False, error, 0)
    assert [c["command"] for c in commands(world) if c["command"] in ("CREATEDYNPART", "DELETEDYNPART")] == sent
    assert world.state("ipmi")["dynamic"] == []
    assert_clean(steps, world)


def test_drop_box_creation_waits_for_the_controller(store, world):
    steps = store(["osver", "session", "create:1", "delete", "end"],
                  management=lambda m: m["karst"].update(work_seconds={"CREATEDYNPART": 6}) or m.update(faults=[]))
    assert steps[2]["ok"] and steps[2]["granted"] == 32768, steps
    polls = commands(world, command="GETKARSTSTATUS")
    assert [p["watched_status"] for p in polls][-1] == 0 and len(polls) >= 4


def test_uninstall_without_saved_copies_keeps_the_system_files(store):
    # No install ran, so there is no .orig to put back: the system's files must stay.
    steps = store(["osver", "uninstall"] + ["read:" + f for f in SUSE9_EDITED], os_files=SUSE9_FILES)
    assert steps[1]["ok"]
    assert [s["text"] for s in steps[2:]] == [SUSE9_FILES[f] for f in SUSE9_EDITED]


def test_a_planted_mount_point_keeps_its_files(store, world):
    # A root-owned folder already at the mount point is used, but it was not this run's to
    # remove: neither it nor the files in it go when the volume is unmounted.
    world.write("sandbox-planted.json", {"files": {"/tmp/KRS022/keep.txt": "kept"}})
    steps = store(["osver", "install", "session", "attach:KRS022", "mounts", "detach:KRS022",
                   "read:/tmp/KRS022/keep.txt"] + TAIL)
    assert steps[3]["ok"] and "/tmp/KRS022" in steps[4]["mounts"]
    assert steps[6]["ok"], steps[6]
    assert_clean(steps, world)
