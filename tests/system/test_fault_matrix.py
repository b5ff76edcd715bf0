"""The fault matrix: every platform command a flow sends, failed once in turn.

A flow is a command line on the demo world (the inventory, and an update from each of the demo
image folders). Its good run is journalled; every distinct command of that journal (library
command, controller, device and SCSI operation code) becomes cells, one per kind of failure
the platform can give for it. The cells come from the journal, so a command that a flow starts
to send is covered without editing this file.

Each cell runs the real program and checks what must hold whatever fails: the program ends by
itself, without a sanitizer report; the document is complete and well-formed for libxml2 and
for Python's parser; the exit code is one the run control gives and agrees with the document;
and no device received an image other than a whole file of the folder.
"""

import hashlib
import json
import shutil
import subprocess

import pytest

from tarn_harness import build_dir, build_images, demo_images, demo_management, demo_storage, run, World

STORAGE_SOURCES = ("storelib", "storelibir")
# Journal fields that name one command; pass-through commands are told apart by operation code.
COMMAND_KEYS = ("cmdType", "cmd", "ctrl", "device")
# Ways a storage library command can fail: a library status, and for commands that bring
# data back a short or a corrupted reply. Pass-through commands can also end in a check
# condition with sense data.
LIBRARY_FAULTS = {
    "status": {"status": "0x8001"},
    "short": {"reply": "short"},
    "corrupt": {"reply": "corrupt", "offset": 4, "xor": 0x5A},
}
CHECK_CONDITION = {"scsi_status": 2, "sense": {"key": 4, "asc": 0x44, "ascq": 0}}
EXIT_CODES = {"-i": {0, 1}, "-u": {0, 2}}
TIMEOUT = 120


def flows():
    out = [("inventory", None)]
    out += [("update-" + name, name) for name in sorted(demo_images())]
    return out


def flow_args(folder):
    return ["-i"] if folder is None else ["-u", "-s", str(folder)]


def command_of(entry):
    match = {"lib": entry["src"]}
    for key in COMMAND_KEYS:
        if key in entry:
            match[key] = entry[key]
    if entry.get("cdb"):
        match["opcode"] = int(entry["cdb"][:2], 16)
    return match


def commands_sent(world):
    """The distinct storage library commands of a journal, in the order first sent, each with
    its first journal entry."""
    unique = []
    for entry in world.journal():
        if entry.get("src") not in STORAGE_SOURCES or entry.get("op") in ("init", "exit"):
            continue
        match = command_of(entry)
        if all(match != m for m, _ in unique):
            unique.append((match, entry))
    return unique


def faults_for(match, entry):
    kinds = {"status": LIBRARY_FAULTS["status"]}
    if entry.get("dataSize", 0) > 0 and entry.get("dir", "in") != "out":
        kinds["short"] = LIBRARY_FAULTS["short"]
        kinds["corrupt"] = LIBRARY_FAULTS["corrupt"]
    if "opcode" in match:
        kinds["check-condition"] = CHECK_CONDITION
    return [(name, dict(match=match, count=1, **fault)) for name, fault in kinds.items()]


def label(match):
    return " ".join("%s=%s" % (k, v) for k, v in match.items())


def prepare(tmp_path, folder_name):
    world = World(tmp_path / "world", storage=demo_storage())
    images = None
    if folder_name is not None:
        images = build_images(tmp_path / "images", demo_images()[folder_name])
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    return world, images, cwd


def run_flow(world, images, cwd):
    args = flow_args(images)
    keep = [images] if images is not None else []
    return run(args, world, cwd=cwd, build=build_dir(), keep=keep, timeout=TIMEOUT)


def well_formed_for_libxml2(text):
    proc = subprocess.run(["xmllint", "--noout", "-"], input=text, capture_output=True, text=True)
    return proc.returncode == 0, proc.stderr


def check_cell(result, world, images, mode):
    problems = []
    if result.sanitizer_report:
        problems.append("sanitizer report")
    if result.returncode not in EXIT_CODES[mode]:
        problems.append("exit code %d" % result.returncode)
    ok, why = well_formed_for_libxml2(result.stdout)
    if not ok:
        problems.append("libxml2: " + why.strip())
        return problems
    doc = result.document()
    root = {"-i": "SVMInventory", "-u": "SVMExecution"}[mode]
    if doc.tag != root:
        problems.append("root <%s>" % doc.tag)
    if mode == "-u":
        if doc[-1].tag != "RebootRequired":
            problems.append("no RebootRequired at the end")
        failed_records = [d for d in doc.findall("Device") if d.find("Application/SPStatus[@result='false']") is not None]
        if failed_records and result.returncode != 2:
            problems.append("a failed device with exit code %d" % result.returncode)
        if result.returncode == 2 and not failed_records and doc.find("SPStatus") is None:
            problems.append("exit code 2 without a failure in the document")
    else:
        # A failed enumeration leaves one error element alone; otherwise at most one error
        # element (the first bad device status) follows the records.
        tags = [c.tag for c in doc]
        if result.returncode == 1 and tags != ["SPStatus"]:
            problems.append("exit code 1 with %r" % tags)
        if tags.count("SPStatus") > 1 or ("SPStatus" in tags and tags[-1] != "SPStatus"):
            problems.append("error elements %r" % tags)
    if images is not None:
        sizes = {p.stat().st_size for p in images.iterdir()}
        for flash in world.journal(op="flash"):
            # A flash the fault answered in place of the device carried nothing to it.
            if "fault" not in flash and flash.get("image_len") not in sizes:
                problems.append("flash of %s bytes" % flash.get("image_len"))
    return problems


def matrix():
    """(flow, folder) pairs; the cells of each are made from its good run at test time, so
    that the commands come from what the program sends today."""
    return flows()


@pytest.mark.parametrize("flow,folder_name", matrix(), ids=[f for f, _ in matrix()])
def test_every_command_failed_once(tmp_path, flow, folder_name):
    world, images, cwd = prepare(tmp_path / "good", folder_name)
    good = run_flow(world, images, cwd)
    mode = "-i" if folder_name is None else "-u"
    assert not check_cell(good, world, images, mode), good
    cells = [(label(m), name, fault) for m, e in commands_sent(world) for name, fault in faults_for(m, e)]
    assert cells, "the good run sent no storage library command"

    failures = []
    for index, (command, kind, fault) in enumerate(cells):
        cell_world, cell_images, cell_cwd = prepare(tmp_path / ("cell%d" % index), folder_name)
        cell_world.update(lambda doc: doc.setdefault("faults", []).append(fault))
        try:
            result = run_flow(cell_world, cell_images, cell_cwd)
        except subprocess.TimeoutExpired:
            failures.append((command, kind, ["no end within %d s" % TIMEOUT]))
            continue
        if not any("fault" in e for e in cell_world.journal()):
            failures.append((command, kind, ["the fault never fired"]))
            continue
        problems = check_cell(result, cell_world, cell_images, mode)
        if problems:
            failures.append((command, kind, problems + [repr(result)]))
    print("%s: %d cells, %d failed" % (flow, len(cells), len(failures)))
    assert not failures, json.dumps(failures, indent=1)[:20000]


# ---- the rollback copy ----------------------------------------------------------------------

REDHAT5 = {"/etc/redhat-release": "Red Hat Enterprise Linux Server release 5.3 (Tikanga)\n"}
# Ways a management controller request can fail, and for the requests whose work is polled a
# "processing" that outlasts the poll bound.
IPMI_FAULTS = {
    "refused": {"status": 1},
    "driver-failure": {"driver_status": 1},
    "no-exchange": {"no_exchange": True},
}
NEVER_ENDS = {"reply": 255, "polls": 3001}
POLLED = {"CREATEDYNPART", "SECKARSTUP_HASHDATA"}
# What the program cannot undo when the controller refuses it: a drop box whose deletion was
# refused stays in the store, a session whose end was refused stays until the controller's
# time-out.
CANNOT_UNDO = {"DELETEDYNPART": "drop box left in the store", "ENDKARSTSESS": "session left open"}
ROLLBACK_FLOWS = ["vireo", "sas"]


def rollback_world(path):
    """A world with the demo's full store, run from a folder holding the package files."""
    world = World(path / "world", storage=demo_storage(), management=demo_management())
    world.write("sandbox-os.json", {"files": REDHAT5})
    cwd = path / "pkg"
    shutil.copytree(build_dir() / "package", cwd)
    (cwd / "kaldebuglog").write_text("")
    return world, cwd


def ipmi_commands(world):
    unique = []
    for entry in world.journal(src="ipmi"):
        match = {"command": entry["command"]}
        if entry.get("part"):
            match["part"] = entry["part"]
        if match not in unique:
            unique.append(match)
    return unique


def ipmi_cells(world):
    cells = []
    for match in ipmi_commands(world):
        kinds = dict(IPMI_FAULTS)
        if match["command"] in POLLED and match.get("part", 4) == 4:
            kinds["never-ends"] = NEVER_ENDS
        for kind, action in kinds.items():
            cells.append((" ".join("%s=%s" % kv for kv in match.items()), kind,
                          lambda doc, f=dict(match, times=1, **action): doc.setdefault("faults", []).append(f)))
    for label in ("SECUPD", "KRS022"):
        cells.append((label, "unmount-stays-busy",
                      lambda doc, l=label: doc.setdefault("volumes", {}).setdefault(l, {}).update(umount_busy=-1)))
    return cells


def repository_files(world):
    """MD5 of every file in the rollback repository, by path below the partition."""
    root = world.path / "partitions" / "KRS022"
    return {str(p.relative_to(root)): hashlib.md5(p.read_bytes()).hexdigest()
            for p in root.rglob("*") if p.is_file()} if root.exists() else {}


def store_left_clean(world, kal):
    problems = []
    state = world.state("ipmi")
    if state.get("sessions"):
        problems.append("session left open")
    if state.get("attached_static", 0) or state.get("attached_dynamic", 0):
        problems.append("partition left attached")
    if state.get("dynamic"):
        problems.append("drop box left in the store")
    mounts = world.path / "state" / "ipmi-mounts.json"
    if mounts.exists() and json.loads(mounts.read_text()).get("mounts"):
        problems.append("volume left mounted")
    if "Udev and Hal successfully Installed" in kal and "Udev and Hal successfully Uninstalled" not in kal:
        problems.append("rules not removed")
    return problems


def run_rollback(world, cwd, images):
    (cwd / "KAL_DBG.log").unlink(missing_ok=True)
    result = run(["-u", "-s", str(images)], world, cwd=cwd, build=build_dir(), keep=[images], timeout=TIMEOUT)
    kal = (cwd / "KAL_DBG.log").read_text(errors="replace") if (cwd / "KAL_DBG.log").exists() else ""
    return result, kal


def next_version(files):
    """The demo images with a newer version, so the seeded controller is out of date again."""
    newer = {}
    for name, (kind, variant, params) in files.items():
        params = dict(params)
        for key in ("package", "version"):
            if key in params:
                params[key] = params[key][:-1] + chr(ord(params[key][-1]) + 1)
        newer[name] = (kind, variant, params)
    return newer


@pytest.mark.parametrize("family", ROLLBACK_FLOWS)
def test_every_store_request_failed_once(tmp_path, family):
    # The seed: one update has put the first version into the repository.
    seed_world, seed_cwd = rollback_world(tmp_path / "seed")
    first = build_images(tmp_path / "first", demo_images()[family])
    seeded, _ = run_rollback(seed_world, seed_cwd, first)
    assert seeded.returncode == 0, seeded
    before = repository_files(seed_world)
    assert before, "the seed run put nothing into the repository"
    images = build_images(tmp_path / "next", next_version(demo_images()[family]))

    def copy_of_seed(name):
        shutil.copytree(tmp_path / "seed", tmp_path / name, symlinks=True)
        world = World(tmp_path / name / "world")
        world.clear_journal()
        return world, tmp_path / name / "pkg"

    world, cwd = copy_of_seed("good")
    good, kal = run_rollback(world, cwd, images)
    assert good.returncode == 0 and not store_left_clean(world, kal), good
    cells = ipmi_cells(world)

    failures = []
    for index, (command, kind, change) in enumerate(cells):
        cell_world, cell_cwd = copy_of_seed("cell%d" % index)
        cell_world.update(change, name="management.json")
        try:
            result, kal = run_rollback(cell_world, cell_cwd, images)
        except subprocess.TimeoutExpired:
            failures.append((command, kind, ["no end within %d s" % TIMEOUT]))
            continue
        problems = []
        # The store's troubles never show in the document or the exit code.
        if (result.stdout, result.returncode) != (good.stdout, good.returncode):
            problems.append("document or exit code changed: %r" % result)
        problems += [p for p in store_left_clean(cell_world, kal) if CANNOT_UNDO.get(command.split()[0][8:]) != p]
        after = repository_files(cell_world)
        kept = set(after.values())
        lost = [path for path, digest in before.items() if digest not in kept]
        if lost:
            problems.append("previous version lost: %r" % lost)
        if problems:
            failures.append((command, kind, problems))
    print("rollback-%s: %d cells, %d failed" % (family, len(cells), len(failures)))
    assert not failures, json.dumps(failures, indent=1)[:20000]
