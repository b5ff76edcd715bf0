"""The host interposer and the sandbox, run as the update package runs: a program of this
build (sanitized on amd64, 32-bit on i386) in the sandbox against a world."""

import os
import subprocess
import tempfile
from pathlib import Path

import pytest

import tarn_harness as sim

BUILD = sim.build_dir()
PROBE = BUILD / "sim" / "tests" / "hostprobe"


@pytest.fixture
def world(tmp_path):
    return sim.World(tmp_path / "world", storage={
        "mpt": {"node": "present", "iocs": [
            {"number": 0, "pci": {"bus": 3, "device": 0, "function": 0}},
            {"number": 2, "pci": {"bus": 5, "device": 1, "function": 2}, "iocinfo": "short", "reset": False},
            {"number": 3, "pci": {"bus": 6, "device": 0, "function": 0}, "event_query": False},
        ]}})


def probe(world, *args, cwd=None):
    return sim.run(list(args), world, cwd=cwd, program=PROBE)


def test_sleeps_return_at_once_and_move_the_virtual_clock(world):
    result = subprocess.run(["timeout", "20"] + sim.sandbox_command(["sleep", "3600"], world, program=PROBE),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    words = result.stdout.split()
    assert words[0::2] == ["time", "monotonic", "gettimeofday"], result.stdout
    assert all(3600 <= int(n) <= 3601 for n in words[1::2]), result.stdout
    sleeps = world.journal(src="host", op="sleep")
    assert [(e["fn"], e["seconds"]) for e in sleeps] == [("sleep", 3600), ("nanosleep", 0.25), ("usleep", 0.001)]
    assert 3600.25 <= world.clock_seconds() < 3600.26
    # The clock is the world's: a later run starts from where this one left it.
    again = probe(world, "sleep", "10")
    assert again.returncode == 0, again
    assert 3610.5 <= world.clock_seconds() < 3610.51


def test_mpt_driver_answers_from_the_world(world):
    result = probe(world, "mpt")
    assert result.returncode == 0, result
    assert result.stdout.splitlines() == [
        "open ok",
        # A header with a port or a data size set is refused, by every IOC.
        "ioc 0 event 0 wide 0 info 0 pci 0x00000300 rev1 0 reset 0 port -1 size -1",
        "ioc 2 event 0 wide 0 info -1 pci 0x00000000 rev1 0 reset -1 port -1 size -1",
        # An IOC that does not answer the event query gives no information either.
        "ioc 3 event -1 wide -1 info -1 pci 0x00000000 rev1 -1 reset 0 port -1 size -1",
    ]
    requests = [(e["request"], e["ioc"], e["ok"], e["errno"]) for e in world.journal(src="host", op="mpt_ioctl")]
    assert requests[:7] == [("eventquery", 0, True, 0), ("eventquery", 0, True, 0), ("iocinfo", 0, True, 0),
                            ("iocinfo_rev1", 0, True, 0), ("diag_reset", 0, False, 22), ("diag_reset", 0, False, 22),
                            ("diag_reset", 0, True, 0)]
    assert world.state("host")["mpt_resets"] == {"0": 1, "3": 1}


@pytest.mark.parametrize("policy, setup, opens", [
    ("present", "", True),
    ("absent", "/sbin/modprobe mptctl; /bin/mknod /dev/mptctl c 10 220;", False),
    ("modprobe", "", False),
    ("modprobe", "/sbin/modprobe mptctl > /dev/null 2>&1;", True),
    ("mknod", "/sbin/modprobe mptctl;", False),
    ("mknod", "/bin/mknod /dev/mptctl c 10 220;", True),
    ("mknod", "/bin/mknod /dev/mptctl c 10 221;", False),  # not the driver's node
    ("mknod", "/bin/mknod /dev/mptctl p;", False),
])
def test_control_node_appears_as_the_world_says(world, policy, setup, opens):
    world.update(lambda w: w["mpt"].update(node=policy))
    result = sim.run(["-c", setup + " exec " + str(PROBE) + " mpt"], world, program="/bin/sh")
    assert (result.returncode == 0) == opens, result
    assert result.stdout.startswith("open ok") == opens
    # The shell, the stand-ins and the probe may differ in word size; each gets its interposer.
    assert "ld.so" not in result.stderr, result


def test_sandbox_leaves_the_machine_untouched(tmp_path):
    name = "tarn-sandbox-probe-%d" % os.getpid()
    script = ("echo x > /etc/{n} && touch /dev/{n} /tmp/{n} && mkdir /lib/{n} && echo y > /usr/{n} "
              "&& test -f /etc/{n} && test -d /lib/{n} && ls /tmp").format(n=name)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    # A world and working folder in the machine's /tmp are carried into the fresh one.
    with tempfile.TemporaryDirectory(prefix="tarn-sim-test-", dir="/tmp") as outside:
        world = sim.World(Path(outside) / "world", storage={})
        result = sim.run(["-c", script + "; test -z \"$TMPDIR\""], world, program="/bin/sh", cwd=outside,
                         env={"TMPDIR": str(scratch)})
        assert result.returncode == 0, result
        own = {name, Path(outside).name}
        if BUILD.resolve().parts[1] == "tmp":  # a checkout under /tmp keeps its build tree visible
            own.add(BUILD.resolve().parts[2])
        assert set(result.stdout.split()) == own, "a fresh /tmp with only the run's own folders"
    for path in ["/etc/" + name, "/dev/" + name, "/tmp/" + name, "/lib/" + name, "/usr/" + name]:
        assert not os.path.exists(path), path
    assert list(scratch.iterdir()) == [], "no scratch folder left behind"


@pytest.mark.parametrize("where", ["lib", "cwd", "absent"])
def test_storage_libraries_are_placed_as_the_world_asks(world, tmp_path, where):
    world.update(lambda w: w.update(libraries={"storelib": where, "storelibir": where}))
    cwd = tmp_path / "run"
    cwd.mkdir()
    result = sim.run(["-c", "ls /lib/libstorelib.so /lib/libstorelibir.so ./libstorelib.so ./libstorelibir.so "
                            "2>/dev/null; true"], world, program="/bin/sh", cwd=cwd)
    found = set(result.stdout.split())
    expect = {"lib": {"/lib/libstorelib.so", "/lib/libstorelibir.so"},
              "cwd": {"./libstorelib.so", "./libstorelibir.so"}, "absent": set()}[where]
    assert found == expect, result
    assert list(cwd.iterdir()) == [], "libraries placed in the working folder are removed after the run"


@pytest.mark.parametrize("host, out, rc", [
    ({}, os.uname().release, 0),
    ({"kernel_release": "2.6.18-92.ESX"}, "2.6.18-92.ESX", 0),
    ({"uname_fails": True}, "", 1),
])
def test_kernel_release_comes_from_the_world(world, tmp_path, host, out, rc):
    world.update(lambda w: w.update(host=host))
    # Through the uname tool, and straight from uname(2).
    result = sim.run(["-c", "uname -r > tempfile; s=$?; cat tempfile; exit $s"], world, program="/bin/sh",
                     cwd=tmp_path)
    assert result.returncode == rc, result
    assert result.stdout.strip() == out
    world.clear_journal()
    direct = probe(world, "uname")
    assert direct.returncode == rc, direct
    assert direct.stdout.strip() == (out or "uname failed")
    answers = world.journal(src="host", op="uname")
    assert [(e["ok"], e.get("release", "")) for e in answers] == [(rc == 0, out)]


def test_processes_of_one_world_share_the_clock_and_journal(world):
    runs = [subprocess.Popen(sim.sandbox_command(["sleep", "1"], world, program=PROBE), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE) for _ in range(8)]
    for p in runs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
    sleeps = world.journal(src="host", op="sleep")
    assert len(sleeps) == 8 * 3
    assert len({(e.get("run"), e["pid"]) for e in sleeps}) == 8
    assert abs(world.clock_seconds() - 8 * 1.251) < 1e-6, "no advance of the clock was lost"


# The management side: with a management.json, each run finds the installer stand-in in its
# working folder and the driver library, by its bare name, only once installed or when the
# world says it starts out installed.
LOAD = "%s dlopen libjoltipm32.so JOLTIPMCommand" % PROBE


@pytest.mark.parametrize("installer, script, loadable", [
    (None, "absent", "never"),
    ({}, "present", "after install"),
    ({"preinstalled": True}, "present", "from the start"),
    ({"script": "absent"}, "absent", "never"),
    ({"script": "absent", "preinstalled": True}, "absent", "from the start"),
])
def test_management_side_is_prepared_as_the_world_says(world, tmp_path, installer, script, loadable):
    if installer is not None:
        management = sim.demo_management()
        management["installer"] = installer
        world.write("management.json", management)
    cwd = tmp_path / "run"
    cwd.mkdir()
    steps = ("test -x ./tarnmosaicinstall.sh && echo script present || echo script absent; "
             "{load} && echo start yes || echo start no; "
             "./tarnmosaicinstall.sh install > /dev/null 2>&1; "
             "{load} && echo installed yes || echo installed no").format(load=LOAD)
    result = sim.run(["-c", steps], world, program="/bin/sh", cwd=cwd)
    lines = [l for l in result.stdout.splitlines() if not l.startswith("libjoltipm32.so ")]
    expect = {"never": ["start no", "installed no"], "after install": ["start no", "installed yes"],
              "from the start": ["start yes", "installed yes"]}[loadable]
    assert lines == ["script " + script] + expect, result
    assert list(cwd.iterdir()) == [], "the installer placed in the working folder is removed after the run"
    prepared = [e["ok"] for e in world.journal(src="installer", op="prepare")]
    assert prepared == ([True] if loadable == "from the start" else [])


def test_installed_library_answers_for_the_world(world, tmp_path):
    world.write("management.json", sim.demo_management())
    cwd = tmp_path / "run"
    cwd.mkdir()
    result = sim.run(["-c", "./tarnmosaicinstall.sh install && " + LOAD], world, program="/bin/sh", cwd=cwd)
    assert result.returncode == 0, result
    # The installed copy is this build's library: a later run starts without it again.
    assert world.journal(src="installer", op="install")[-1]["reason"].startswith("installed /usr/lib/")
    again = sim.run(["-c", LOAD], world, program="/bin/sh", cwd=cwd)
    assert again.returncode == 1, again
