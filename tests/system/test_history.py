"""The host's update history: a "started" record on the disk before the first flash, a
"finished" record after the document, interrupted runs named by the next run, and a history
that cannot be written changing neither the document nor the exit code.

In the sandbox the history of a world is WORLD/history.jsonl (TARN_HISTORY): the world is
the host, and its history stays with it from run to run."""

import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest
from test_progress import run_with_terminal

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
ROLLBACK_FAMILIES = {"vireo", "sas"}


def history(world, path=None):
    path = Path(path or world.path / "history.jsonl")
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def document_records(doc):
    """(display, enum or None, installed version, status id, result) of each Device record."""
    out = []
    for d in doc.iter("Device"):
        app = d.find("Application")
        status = app.find("SPStatus")
        out.append((d.get("display"), d.get("enum"), app.get("version"),
                    int(status.find("Message").get("id")), status.get("result") == "true"))
    return out


@pytest.mark.parametrize("family", ["vireo", "sas", "drives", "backplane", "enclosure"])
def test_an_update_writes_started_then_finished(sim, world, run, images, family, tmp_path):
    files = sim.demo_images()[family]
    folder = images(files, name=family)
    result = run(["-u", "-s", folder, "-debug", "run.log"], keep=[folder])
    assert result.returncode == 0, result
    records = document_records(result.document())
    assert any(r[3] == 0 for r in records), records

    started, finished = history(world)
    assert (started["event"], finished["event"]) == ("started", "finished")
    assert started["run"] == finished["run"] and re.fullmatch(r"[0-9a-f]{32}", started["run"])
    for r in (started, finished):
        assert r["mode"] == "update"
        assert ISO_UTC.match(r["time"]), r["time"]
    assert started["version"] == "6.0"
    assert started["command_line"][1:] == ["-u", "-s", str(folder), "-debug", "run.log"]
    assert started["image_folder"] == str(folder)

    on_disk = {p.name: p.read_bytes() for p in Path(folder).iterdir()}
    assert sorted((i["name"], i["size"], i["sha256"]) for i in started["images"]) == [
        (name, len(on_disk[name]), hashlib.sha256(on_disk[name]).hexdigest()) for name in sorted(on_disk)]

    # Started: the devices about to be flashed, with what they had installed.
    flashed = [r for r in records if r[3] == 0]
    assert [(d["display"], d.get("enum"), d["installed"]) for d in started["devices"]] == [
        (r[0], r[1], r[2]) for r in flashed]
    # Finished: every record of the document, with its outcome.
    assert [(d["display"], d.get("enum"), d["installed"], d["status"], d["result"])
            for d in finished["devices"]] == records
    assert all(d["message"] for d in finished["devices"])
    # Only the backplane reads its version back after the download; the others run the new
    # firmware after a restart (controllers, enclosures) or are not asked again (drives).
    read_back = [d.get("read_back", "absent") for d in finished["devices"]]
    assert read_back == (["1.05", "1.05"] if family == "backplane" else ["absent"] * len(records)), read_back
    assert finished["reboot_required"] == (result.document().find("RebootRequired").text == "1")
    assert finished["exit_code"] == result.returncode
    log = (tmp_path / "cwd" / "run.log").read_text(errors="replace")
    if family in ROLLBACK_FAMILIES:
        assert finished["rollback_copy"] == ("IE failed to update rollback repository" not in log)
    else:
        assert finished["rollback_copy"] is None

    mode = os.stat(world.path / "history.jsonl").st_mode
    assert stat.S_IMODE(mode) == 0o640


# The inventory reads the status page with two commands; the reads after are the check's.
@pytest.mark.parametrize("fault, read_back", [
    # The payload runs 1.07 although the header says 1.05: both modules report 1.07.
    (None, ["1.07", "1.07"]),
    # The status page cannot be read after the download (nor when read again): asked, nothing.
    ({"match": {"device": 32, "opcode": "0x1C"}, "skip": 2, "status": 3}, [None, None]),
], ids=["other version", "unreadable"])
def test_the_backplane_records_what_it_read_back(sim, world, run, images, fault, read_back):
    files = {name: (kind, variant, dict(params, device_version="1.07"))
             for name, (kind, variant, params) in sim.demo_images()["backplane"].items()}
    folder = images(files)
    if fault:
        world.update(lambda doc: doc.setdefault("faults", []).append(fault))
    result = run(["-u", "-s", folder], keep=[folder])
    assert result.returncode == 2, result
    finished = history(world)[-1]
    assert [(d["display"].rsplit(" ", 1)[1], d["image_version"], d.get("read_back", "absent"))
            for d in finished["devices"]] == [
        (module, "1.05", version) for module, version in zip(["Alcove", "Backplane"], read_back)]
    assert finished["devices"][1]["status"] == 14


def test_a_check_run_is_recorded_as_one(sim, world, run, images):
    folder = images(sim.demo_images()["drives"])
    result = run(["-u", "-check", "-s", folder], keep=[folder])
    assert result.returncode == 0, result
    would = [r for r in document_records(result.document()) if r[3] == 31]
    assert would
    started, finished = history(world)
    assert started["mode"] == finished["mode"] == "check"
    assert [d["display"] for d in started["devices"]] == [r[0] for r in would]
    assert [d["status"] for d in finished["devices"]] == [r[3] for r in document_records(result.document())]


def test_a_run_that_ends_before_the_devices_is_recorded_with_its_error(world, run, tmp_path):
    empty = tmp_path / "nothing"
    empty.mkdir()
    result = run(["-u", "-s", empty], keep=[empty])
    assert result.returncode == 0, result
    started, finished = history(world)
    assert started["devices"] == [] and started["images"] == []
    assert finished["devices"] == []
    assert [e["id"] for e in finished["errors"]] == [9]
    assert finished["exit_code"] == 0


def program_pid(program, world):
    """The process ID (as this machine sees it) of the program running in the world's sandbox."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            environ = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv[0] == str(program).encode() and b"TARN_SIM_WORLD=" + str(world.path).encode() in environ:
            return int(entry.name)
    return None


def test_a_run_killed_in_a_download_is_named_by_the_next_run(sim, world, run, images, build_dir, tmp_path):
    folder = images(sim.demo_images()["vireo"])
    # The controller's flash command is held long enough to kill the program in it.
    world.update(lambda doc: doc.setdefault("faults", []).append(
        {"match": {"cmdType": 1, "cmd": 3}, "hold_s": 120}))
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    cmd = sim.sandbox_command(["-u", "-s", folder], world, cwd=cwd, build=build_dir, keep=[folder])
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not world.journal(op="hold") and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        assert world.journal(op="hold"), "the flash never reached the simulated controller"
        pid = program_pid(build_dir / "sastarnie", world)
        assert pid, "no program process found"
        os.kill(pid, signal.SIGKILL)
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    records = history(world)
    assert [r["event"] for r in records] == ["started"], records
    device = records[0]["devices"][0]["display"]
    named = "the update of %s started at %s did not finish; check the device" % (device, records[0]["time"])

    world.update(lambda doc: doc.update(faults=[]))
    plain = run(["-i", "-debug", "next.log"])
    assert plain.returncode == 0 and plain.stderr == "", plain
    assert named in (cwd / "next.log").read_text(errors="replace")
    rc, out, shown = run_with_terminal(sim.sandbox_command(["-i"], world, cwd=cwd, build=build_dir))
    assert (rc, out) == (plain.returncode, plain.stdout)
    assert named + "\n" in shown.replace("\r\n", "\n"), shown

    # Once a later update or check run has finished, the interrupted one is no longer news.
    run(["-u", "-check", "-s", folder], keep=[folder])
    rc, out, shown = run_with_terminal(sim.sandbox_command(["-i"], world, cwd=cwd, build=build_dir))
    assert "did not finish" not in shown, shown


def history_case(tmp_path, how):
    """The folder of a history that cannot be written, and the shell steps that make it so."""
    folder = tmp_path / "var"
    folder.mkdir()
    if how == "read-only":
        steps = 'mount -t tmpfs -o ro,size=64k tmpfs "$D"'
    else:  # full: the planted record is there, and not a byte more fits
        steps = ('mount -t tmpfs -o size=64k tmpfs "$D" && printf "%s\\n" "$R" > "$D/history.jsonl" && '
                 '{ dd if=/dev/zero of="$D/fill" bs=1k 2>/dev/null; true; }')
    return folder, steps


PLANTED = json.dumps({"event": "finished", "run": "0" * 32, "time": "2026-01-01T00:00:00Z", "mode": "update"})
# A record that leaves a little room in its page of the file system: the next record fits in
# part only, and must not stay there in part.
PAGE_RECORD = PLANTED[:-1] + ', "pad": "%s"}' % ("x" * (3900 - len(PLANTED[:-1] + ', "pad": ""}')))


@pytest.mark.parametrize("how", ["read-only", "full"])
def test_a_history_that_cannot_be_written_changes_nothing_else(sim, world, run, images, build_dir, tmp_path, how):
    if os.geteuid() != 0:
        pytest.skip("mounts a small file system: needs root")
    folder = images(sim.demo_images()["drives"])
    plain = run(["-u", "-s", folder], keep=[folder])
    assert plain.returncode == 0 and history(world), plain

    other = sim.demo_world(tmp_path / "world2")
    var, steps = history_case(tmp_path, how)
    cwd = tmp_path / "cwd"
    inner = sim.sandbox_command(["-u", "-s", folder, "-debug", "h.log"], other, cwd=cwd, build=build_dir,
                                keep=[folder, var])
    after = tmp_path / "after"
    cmd = ["env", "D=%s" % var, "R=%s" % PAGE_RECORD, "A=%s" % after, "TARN_HISTORY=%s/history.jsonl" % var,
           "unshare", "--mount", "sh", "-c",
           steps + ' && "$@"; rc=$?; cat "$D/history.jsonl" > "$A" 2>/dev/null; exit $rc', "sh"] + inner
    rc, out, shown = run_with_terminal(cmd)
    assert (rc, out) == (plain.returncode, plain.stdout), "document and exit code as with a working history"
    assert "sastarnie: the update history cannot be written to %s/history.jsonl" % var in shown, shown
    assert "UpdateHistory: the update history cannot be written to" in (cwd / "h.log").read_text()
    # A record that did not fit whole is taken back: the history is as it was.
    assert after.read_text() == ("" if how == "read-only" else PAGE_RECORD + "\n")


@pytest.mark.parametrize("planted", ["file", "folder", "hard link"])
def test_a_link_at_the_history_path_is_not_followed(sim, world, run, images, tmp_path, planted):
    folder = images(sim.demo_images()["drives"])
    target = tmp_path / "target"
    target.mkdir()
    (target / "history.jsonl").write_text(PLANTED + "\n")
    if planted == "file":
        path = world.path / "history.jsonl"
        path.symlink_to(target / "history.jsonl")
    elif planted == "hard link":
        path = world.path / "history.jsonl"
        os.link(target / "history.jsonl", path)
    else:
        (world.path / "var").symlink_to(target)
        path = world.path / "var" / "history.jsonl"
    result = run(["-u", "-s", folder, "-debug", "h.log"], keep=[folder, target], env={"TARN_HISTORY": str(path)})
    assert result.returncode == 0, result
    assert (target / "history.jsonl").read_text() == PLANTED + "\n"
    if planted != "hard link":
        assert (world.path / ("history.jsonl" if planted == "file" else "var")).is_symlink()
    log = (tmp_path / "cwd" / "h.log").read_text()
    assert "UpdateHistory: the update history cannot be written to %s" % path in log, log


def test_rotation_keeps_the_last_runs(sim, world, run, images):
    folder = images(sim.demo_images()["drives"])
    # 150 finished runs, just over the size at which the history is cut back.
    pad = "x" * 3600
    lines = []
    for n in range(150):
        for event in ("started", "finished"):
            lines.append(json.dumps({"event": event, "run": "%032x" % n, "time": "2026-01-01T00:00:00Z",
                                     "mode": "update", "pad": pad}))
    (world.path / "history.jsonl").write_text("\n".join(lines) + "\n")
    assert (world.path / "history.jsonl").stat().st_size > 1024 * 1024

    result = run(["-u", "-check", "-s", folder], keep=[folder])
    assert result.returncode == 0, result
    records = history(world)
    runs = list(dict.fromkeys(r["run"] for r in records))
    assert len(runs) == 100
    assert runs[:-1] == ["%032x" % n for n in range(51, 150)]
    assert [r["event"] for r in records[:-2]] == ["started", "finished"] * 99
    assert [r["event"] for r in records[-2:]] == ["started", "finished"]
    assert records[-1]["mode"] == "check"
    assert not [p for p in world.path.iterdir() if p.name.startswith(".history")], "no temporary left"


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_run_stopped_by_a_signal_still_records_its_end(sim, world, run, images, number):
    folder = images(sim.demo_images()["drives"])
    # The signal comes during the first drive's microcode download: that drive is finished,
    # the second is not started.
    world.update(lambda doc: doc.setdefault("faults", []).append(
        {"match": {"opcode": 0x3B}, "count": 1, "signal": int(number)}))
    result = run(["-u", "-s", folder], keep=[folder])
    assert result.returncode == 2, result
    started, finished = history(world)
    assert (started["event"], finished["event"], finished["run"]) == ("started", "finished", started["run"])
    assert len(started["devices"]) == 2
    assert [d["status"] for d in finished["devices"]] == [r[3] for r in document_records(result.document())]
    assert [d["status"] for d in finished["devices"]][-1] == 24
    assert finished["exit_code"] == 2
