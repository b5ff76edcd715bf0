"""Progress on standard error: shown when it is a terminal, absent otherwise, and the
document and exit code the same either way."""

import json
import os
import pty
import subprocess
import threading

import pytest


def run_with_terminal(cmd):
    """Runs cmd with standard error on a pseudo-terminal; returns (exit, stdout, terminal text)."""
    master, terminal = pty.openpty()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal)
    os.close(terminal)
    shown = []

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO once the last process holding the terminal has gone
                break
            if not data:
                break
            shown.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    out, _ = proc.communicate(timeout=300)
    reader.join(timeout=30)
    os.close(master)
    return proc.returncode, out.decode(), b"".join(shown).decode(errors="replace")


def test_update_shows_each_device_on_a_terminal_only(sim, world, tmp_path, images, build_dir):
    folder = images(sim.demo_images()["vireo"])
    work = tmp_path / "cwd"
    work.mkdir()
    plain = sim.run(["-u", "-s", folder], world, cwd=work, build=build_dir, keep=[folder])
    assert plain.returncode == 0, plain
    assert plain.stderr == "", "nothing on standard error without a terminal"

    other = sim.demo_world(tmp_path / "world2")
    cmd = sim.sandbox_command(["-u", "-s", folder], other, cwd=work, build=build_dir, keep=[folder])
    rc, out, shown = run_with_terminal(cmd)
    assert (rc, out) == (plain.returncode, plain.stdout), "the document and exit code do not depend on it"

    names = [d.get("display") for d in plain.document().iter("Device")]
    assert names, plain
    for name in names:
        assert "sastarnie: Updating %s\n" % name in shown.replace("\r\n", "\n"), shown
        assert "sastarnie: %s: updated\n" % name in shown.replace("\r\n", "\n"), shown


# Daemons the rules install starts in the background: their own lines fall anywhere among the
# program's, so they are compared apart.
BACKGROUND = {"udevd"}


def journal_apart_from_timing(world):
    """(commands without process and time fields, the sleeps) of a world's journal; the lines
    of daemons running beside the program come last, sorted."""
    commands, sleeps, background = [], [], []
    for entry in world.journal():
        line = {k: v for k, v in entry.items() if k not in ("pid", "seq", "vtime_ms", "run", "ppid")}
        if entry.get("src") == "host" and entry.get("op") == "sleep":
            sleeps.append((entry["fn"], entry["seconds"]))
        elif entry.get("op") == "exec" and entry.get("tool") in BACKGROUND:
            background.append(line)
        else:
            commands.append(line)
    return commands + sorted(background, key=json.dumps), sleeps


def seconds_by_function(sleeps):
    total = {}
    for fn, seconds in sleeps:
        total[fn] = total.get(fn, 0) + seconds
    return total


# Per family of the demo: what the terminal shows for each device of the document (from its
# display and enum attributes) and once for the run.
FAMILY_PROGRESS = [
    ("vireo", ["Updating {display}\n", "{display}: updated\n"], []),
    ("sas", ["{display}: flashing the firmware SAS1068E.FW (1024 bytes)\n",
             "{display}: flashing the BIOS dllsasir.rom (512 bytes)\n",
             "{display}: resetting the adapter to start the new firmware\n"], []),
    ("drives", ["Updating {display} ({enum})\n",
                "{display} ({enum}): sending 256 bytes of microcode from SIMSAS146G.fwh (without its header)\n",
                "{display} ({enum}): updated\n"],
     ["Waiting before the next device: 2 s left", "Waiting for the updated devices to settle: 30 s left",
      "Waiting for the updated devices to settle: 1 s left"]),
    ("backplane", ["Sending bpflsh.bin to {display}: 64 of 1000 bytes (6%)",
                   "Sending bpflsh.bin to {display}: 1000 of 1000 bytes (100%)",
                   "{display}: waiting for transfer mode: 5 s left", "{display}: waiting for transfer mode: 1 s left",
                   "{display}: waiting for the new firmware to start: 5 s left"],
     ["SAS/SATA Backplane 0:0 Backplane: waiting to read the firmware versions again: 2 s left"]),
    ("enclosure", ["Sending QX2000A05.bin to {display}: 256 of 2028 bytes (12%)",
                   "Sending QX2000A05.bin to {display}: 2028 of 2028 bytes (100%)"],
     ["Cask QX2000-0: waiting after the reset: 3 s left", "Cask QX2000-0: waiting until it is ready: poll 1 of 301",
      "Cask QX2000-0: updated\n"]),
]


@pytest.mark.parametrize("family, per_device, once", FAMILY_PROGRESS, ids=[f[0] for f in FAMILY_PROGRESS])
def test_family_update_on_a_terminal_sends_and_waits_the_same(sim, tmp_path, images, build_dir, family,
                                                               per_device, once):
    folder = images(sim.demo_images()[family])
    work = tmp_path / "cwd"
    work.mkdir()
    plain_world = sim.demo_world(tmp_path / "plain")
    plain = sim.run(["-u", "-s", folder], plain_world, cwd=work, build=build_dir, keep=[folder])
    assert plain.returncode == 0 and plain.stderr == "", plain

    shown_world = sim.demo_world(tmp_path / "shown")
    cmd = sim.sandbox_command(["-u", "-s", folder], shown_world, cwd=work, build=build_dir, keep=[folder])
    rc, out, shown = run_with_terminal(cmd)
    assert (rc, out) == (plain.returncode, plain.stdout), "the document and exit code do not depend on it"

    # The same commands reach the devices, in the same order; only the sleeps are cut into
    # seconds on a terminal, with the same functions and the same time in all.
    plain_commands, plain_sleeps = journal_apart_from_timing(plain_world)
    shown_commands, shown_sleeps = journal_apart_from_timing(shown_world)
    assert shown_commands == plain_commands
    assert seconds_by_function(shown_sleeps) == seconds_by_function(plain_sleeps)
    assert all(s <= 1 for _, s in shown_sleeps), shown_sleeps

    shown = shown.replace("\r\n", "\n")
    devices = list(plain.document().iter("Device"))
    assert devices, plain.stdout
    expected = [t.format(display=d.get("display"), enum=d.get("enum")) for d in devices for t in per_device]
    for text in expected + once:
        assert text in shown, "%r not shown in %r" % (text, shown)
