"""The shared reader of the program's documents and history, and the front command tarn that
people run: its tables and JSON checked against the program's own documents."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
FRONT = SOURCE_DIR / "front" / "tarn"
READER_DIR = SOURCE_DIR / "contrib" / "ansible" / "plugins" / "module_utils"
sys.path.insert(0, str(READER_DIR))

import tarn_documents as reader  # noqa: E402

FAMILIES = ["vireo", "sas", "drives", "backplane", "enclosure"]
LIST_FAILS = {"match": {"cmdType": 1, "cmd": 4, "ctrl": 0}, "status": "0x800A"}


def elements(doc):
    """(display, attributes, version, package version, status id, result) of each Device of a
    parsed document, read with ElementTree directly."""
    out = []
    for d in doc.findall("Device"):
        app = d.find("Application")
        package = app.find("Package")
        status = app.find("SPStatus")
        out.append((d.get("display"), {k: v for k, v in d.attrib.items() if k != "display"}, app.get("version"),
                    package.get("version") if package is not None else None,
                    int(status.find("Message").get("id")) if status is not None else None,
                    status.get("result") == "true" if status is not None else None))
    return out


def read_back(parsed):
    out = []
    for d in parsed["devices"]:
        c = reader.component_of(d)
        status = c.get("status")
        out.append((d["display"], d["ids"], c["version"], c.get("package_version"),
                    status["code"] if status else None, status["success"] if status else None))
    return out


def test_reader_over_the_inventory_and_an_update_of_every_family(sim, world, run, images):
    inventory = run(["-i"])
    parsed = reader.parse_document(inventory.stdout)
    assert parsed["root"] == "SVMInventory" and parsed["errors"] == []
    assert read_back(parsed) == elements(inventory.document())
    kinds = {tuple(sorted(d["ids"])) for d in parsed["devices"]}
    # Controllers, drives and enclosure modules are all there.
    assert ("bus", "device", "deviceID", "function", "impactsTPMmeasurements", "subDeviceID", "subVendorID",
            "vendorID") in kinds and ("componentID", "enum") in kinds, kinds

    for family in FAMILIES:
        folder = images(sim.demo_images()[family], name=family)
        result = run(["-u", "-s", folder], keep=[folder])
        parsed = reader.parse_document(result.stdout)
        assert parsed["root"] == "SVMExecution", family
        assert read_back(parsed) == elements(result.document()), family
        assert parsed["reboot_required"] == (result.document().find("RebootRequired").text == "1")
        assert reader.devices_with_status(parsed, 0) == [e[0] for e in elements(result.document()) if e[4] == 0]


def degraded(doc):
    doc["storelib"]["controllers"][0]["logical_drives"][0]["state"] = 2


def unreadable_image(folder):
    (Path(folder) / "FW2.rom").mkdir()


def wrong_digest(folder):
    (Path(folder) / "SHA256SUMS").write_text("%064d  FW1.rom\n" % 0)


# Every kind of error element the program writes, and where.
ERRORS = [
    ("command line", ["-x"], None, None, "SPStatus", 6, 9),
    ("inventory: enumeration", ["-i"], lambda d: d.update(faults=[LIST_FAILS]), None, "SVMInventory", 4, 1),
    ("update: enumeration", ["-u"], lambda d: d.update(faults=[LIST_FAILS]), "vireo", "SVMExecution", 4, 2),
    ("update: no image", ["-u"], None, "empty", "SVMExecution", 9, 0),
    ("update: images that cannot be loaded", ["-u"], None, ("vireo", unreadable_image), "SVMExecution", 10, 2),
    ("update: family precondition", ["-u"], degraded, "drives", "SVMExecution", 25, 0),
    ("update: image folder not proven", ["-u"], None, ("vireo", wrong_digest), "SVMExecution", 32, 2),
]


@pytest.mark.parametrize("what,args,change,folder,root,status,rc", ERRORS, ids=[e[0] for e in ERRORS])
def test_reader_over_every_error_element(sim, world, run, images, tmp_path, what, args, change, folder, root,
                                         status, rc):
    if change:
        world.update(change)
    keep = []
    if folder == "empty":
        path = tmp_path / "empty"
        path.mkdir()
        args, keep = args + ["-s", str(path)], [path]
    elif folder:
        family, edit = folder if isinstance(folder, tuple) else (folder, None)
        path = images(sim.demo_images()[family], name=family)
        if edit:
            edit(path)
        args, keep = args + ["-s", str(path)], [path]
    result = run(args, keep=keep)
    assert result.returncode == rc, result
    parsed = reader.parse_document(reader.document_text(result.stdout))
    assert parsed["root"] == root
    assert [(e["code"], e["success"]) for e in parsed["errors"]] == [(status, False)], parsed
    assert parsed["errors"][0]["text"]
    assert any("(status %d)" % status in m for m in reader.failure_messages(parsed))


@pytest.mark.parametrize("text", ["", "   ", '<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><Dev',
                                  "<html/>"])
def test_reader_refuses_what_is_not_a_document(text):
    with pytest.raises(reader.DocumentError):
        reader.parse_document(text)


def test_reader_of_the_history_marks_interrupted_runs():
    lines = [
        {"event": "started", "run": "a", "mode": "update", "time": "T1", "devices": [{"display": "C0"}]},
        {"event": "started", "run": "b", "mode": "update", "time": "T2"},
        {"event": "finished", "run": "b", "mode": "update", "exit_code": 0},
        "{\"event\": \"started\", \"run\": \"cut sh",
        {"event": "started", "run": "c", "mode": "update", "time": "T3",
         "devices": [{"display": "D1"}, {"display": "D2"}]},
        {"event": "started", "run": "d", "mode": "check", "time": "T4"},
    ]
    text = "\n".join(l if isinstance(l, str) else json.dumps(l) for l in lines) + "\n"
    records = reader.parse_history(text)
    assert len(records) == 5
    assert [(r["run"], r["interrupted"]) for r in reader.runs(records)] == [
        ("a", True), ("b", False), ("c", True), ("d", True)]
    # Only those after the last run that finished are news.
    unreported = reader.unreported_interruptions(records)
    assert [r["run"] for r in unreported] == ["c", "d"]
    assert reader.interruption_texts(unreported[0]) == [
        "the update of D1 started at T3 did not finish; check the device",
        "the update of D2 started at T3 did not finish; check the device"]
    assert reader.last_record(records)["run"] == "d"


# ---- the front command -----------------------------------------------------------------------


@pytest.fixture
def front(sim, world, tmp_path, build_dir):
    """Runs tarn in the world's sandbox, with the build's program; returns (rc, stdout, stderr)."""
    def go(*args, keep=(), env=None):
        cwd = tmp_path / "cwd"
        cwd.mkdir(exist_ok=True)
        # The front and its reader are kept in view: a checkout under /tmp is hidden by the
        # sandbox's own /tmp.
        cmd = sim.sandbox_command([str(FRONT)] + [str(a) for a in args], world, cwd=cwd,
                                  program="/usr/bin/python3", build=build_dir,
                                  keep=list(keep) + [FRONT.parent, READER_DIR])
        full = dict(os.environ, TARN_PROGRAM=str(build_dir / "sastarnie"), TARN_PYTHON_LIB=str(READER_DIR))
        full.update(env or {})
        proc = subprocess.run(cmd, capture_output=True, text=True, env=full, timeout=300)
        return proc.returncode, proc.stdout, proc.stderr
    return go


def json_tool(text):
    """What python3 -m json.tool reads, parsed."""
    proc = subprocess.run([sys.executable, "-m", "json.tool"], input=text, capture_output=True, text=True)
    assert proc.returncode == 0, (proc.stderr, text[:500])
    return json.loads(proc.stdout)


def table_rows(text):
    lines = text.splitlines()
    return lines[0].split(), lines[1:]


def test_devices_as_a_table_and_as_json(front, run):
    document = run(["-i"]).document()
    rc, table, _ = front("devices")
    assert rc == 0
    header, rows = table_rows(table)
    assert " ".join(header) == "DEVICE ENUMERATION COMPONENT ID INSTALLED"
    records = document.findall("Device")
    assert len(rows) == len(records)
    for row, d in zip(rows, records):
        assert row.startswith(d.get("display")), (row, d.attrib)
        for value in (d.get("enum"), d.get("componentID"), d.find("Application").get("version")):
            assert value is None or value in row, (row, value)

    rc, text, _ = front("devices", "--json")
    data = json_tool(text)
    assert (data["format"], data["command"], data["exit_code"], data["errors"]) == (1, "devices", 0, [])
    assert [(d["display"], d["enum"], d["component_id"], d["installed"]) for d in data["devices"]] == [
        (d.get("display"), d.get("enum"), d.get("componentID"), d.find("Application").get("version"))
        for d in records]


def test_check_then_update_then_history(sim, world, front, images):
    folder = images(sim.demo_images()["drives"])
    rc, table, _ = front("check", folder, keep=[folder])
    assert rc == 0, table
    assert table.count("would update") == 2 and "2 device(s) would be updated" in table
    rc, text, _ = front("check", folder, "--json", keep=[folder])
    check = json_tool(text)
    assert check["would_update"] == ["SIMSAS146G", "SIMSAS146G"]
    assert [(d["installed"], d["image_version"], d["status"], d["result"]) for d in check["devices"]] == [
        ("S527", "S528", 31, True)] * 2

    rc, text, err = front("update", folder, "--json", keep=[folder])
    assert rc == 0, err
    update = json_tool(text)
    assert [(d["display"], d["status"], d["result"]) for d in update["devices"]] == [("SIMSAS146G", 0, True)] * 2
    assert update["reboot_required"] is False
    rc, table, _ = front("update", folder, keep=[folder])
    assert rc == 0 and table.count("up to date") == 2 and "reboot required: no" in table

    rc, text, _ = front("history", "--json")
    history = json_tool(text)
    assert [(r["mode"], r["interrupted"], r["exit_code"]) for r in history["runs"]] == [
        ("check", False, 0), ("check", False, 0), ("update", False, 0), ("update", False, 0)]
    assert history["runs"][2]["planned"][0]["installed"] == "S527"
    assert [d["status"] for d in history["runs"][2]["devices"]] == [0, 0]
    rc, table, _ = front("history", "-n", "2")
    header, rows = table_rows(table)
    assert header == ["STARTED", "MODE", "RUN", "OUTCOME"] and len(rows) == 2
    assert "0 updated (exit 0)" in rows[1], rows


def test_history_marks_an_interrupted_run(world, front):
    (world.path / "history.jsonl").write_text(json.dumps(
        {"event": "started", "run": "f" * 32, "mode": "update", "time": "2026-12-20T10:00:00Z",
         "devices": [{"display": "Vireo SAS 6/i Integrated Controller 0"}]}) + "\n")
    rc, table, _ = front("history")
    assert rc == 0
    assert "INTERRUPTED while updating Vireo SAS 6/i Integrated Controller 0; check the device" in table
    rc, text, _ = front("history", "--json")
    run = json_tool(text)["runs"][0]
    assert (run["interrupted"], run["finished_at"]) == (True, None)


def test_front_without_its_program_or_reader(tmp_path, build_dir):
    env = dict(os.environ, PATH="/usr/bin:/bin")
    env.pop("TARN_PROGRAM", None)
    proc = subprocess.run([sys.executable, str(FRONT), "devices"], capture_output=True, text=True, env=env)
    assert proc.returncode == 3 and proc.stdout == ""
    assert "tarn: the update program sastarnie is not installed" in proc.stderr, proc.stderr

    env["TARN_PROGRAM"] = str(tmp_path / "missing")
    proc = subprocess.run([sys.executable, str(FRONT), "devices"], capture_output=True, text=True, env=env)
    assert proc.returncode == 3 and "tarn: the update program sastarnie is not installed" in proc.stderr

    alone = tmp_path / "bin" / "tarn"
    alone.parent.mkdir()
    shutil.copy(FRONT, alone)
    env["TARN_PROGRAM"] = str(build_dir / "sastarnie")
    proc = subprocess.run([sys.executable, str(alone), "history"], capture_output=True, text=True, env=env)
    assert proc.returncode == 3 and proc.stdout == ""
    assert "tarn: the document reader tarn_documents.py is not installed" in proc.stderr, proc.stderr
