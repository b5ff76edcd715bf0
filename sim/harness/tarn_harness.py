"""System-test harness over the simulated server.

A test builds a world (a folder with storage.json and, from the management side,
management.json), builds image folders with the image builder, runs the real sastarnie of
a build directory in the sandbox with given arguments and working folder, and then looks
at what came back: the exit code, standard output and error, the XML document parsed as a
calling program would parse it, the journal of everything the program sent to the
simulated platform, and the state the simulated devices kept.

    world = World(tmp_path / "world", storage=demo_storage())
    images = build_images(tmp_path / "img", {"bpflsh.bin": ("enclosure", "good", {"version": "1.05"})})
    result = run(["-u", "-s", str(images)], world, cwd=tmp_path)
    doc = result.document()          # xml.etree root
    assert_document(doc, "SVMExecution", [(".//Device", {"...": "..."})])
    world.journal(src="storelib", op="scsi")
"""

import copy
import json
import os
import re
import select
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET
from pathlib import Path

SIM_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SIM_DIR / "mkimage"))
import tarn_mkimage  # noqa: E402

DEMO_DIR = SIM_DIR / "worlds" / "demo"


def build_dir():
    """The build directory under test: TARN_BUILD_DIR, else build/i386 of the source tree."""
    env = os.environ.get("TARN_BUILD_DIR")
    return Path(env) if env else SIM_DIR.parent / "build" / "i386"


def keep_temporaries_in_build(config, name):
    """Keeps pytest's temporary folders (tmp_path: worlds, image folders, working folders) in
    the build folder, so that test runs leave nothing in the machine's /tmp. Each ctest entry
    gives a --basetemp of its own; a run by hand without one gets a numbered folder of its
    own under BUILD/pytest-NAME (pytest keeps the last three), so that it never empties a
    folder that another run, by hand or by ctest, is using. Call from the pytest_configure
    hook of a conftest.py."""
    if config.option.basetemp:
        # pytest makes the folder itself, but not the folders above it.
        Path(config.option.basetemp).resolve().parent.mkdir(parents=True, exist_ok=True)
        TEST_FOLDERS.append(Path(config.option.basetemp).resolve())
        return
    if not os.environ.get("TARN_BUILD_DIR"):
        return
    # The root of pytest's numbered folders, read when the first one is made.
    root = Path(os.environ["TARN_BUILD_DIR"]).resolve() / ("pytest-" + name)
    root.mkdir(parents=True, exist_ok=True)
    os.environ["PYTEST_DEBUG_TEMPROOT"] = str(root)
    TEST_FOLDERS.append(root)


# The folders of the tests' temporary files: the sandbox leaves every other folder of the
# machine untouched, and these are the runs' to write (worlds, working and output folders).
TEST_FOLDERS = []


def add_part_option(parser):
    """--tarn-part K/N: runs only the K-th of every N tests collected (K from 1), so that
    one long file runs as N ctest entries. Call from the pytest_addoption hook."""
    parser.addoption("--tarn-part", metavar="K/N", default=None,
                     help="run only the K-th of every N tests collected (K from 1)")


def keep_part(config, items):
    """Keeps the tests of --tarn-part, dealt out in turn, so that the N parts together run
    each test once. Call from the pytest_collection_modifyitems hook."""
    part = config.getoption("--tarn-part")
    if not part:
        return
    k, n = (int(x) for x in part.split("/"))
    if not 1 <= k <= n:
        raise ValueError("--tarn-part %s: K must be from 1 to N" % part)
    kept = items[k - 1::n]
    config.hook.pytest_deselected(items=[item for index, item in enumerate(items) if index % n != k - 1])
    items[:] = kept


def demo_storage():
    """The demo world's storage topology, as a dict a test may change."""
    with open(DEMO_DIR / "storage.json") as f:
        return json.load(f)


def demo_management():
    """The demo world's management controller topology (management.json), as a dict a test
    may change. A world with a management.json gets the installer stand-in in the working
    folder of each sandbox run (see sim/README.md)."""
    with open(DEMO_DIR / "management.json") as f:
        return json.load(f)


def demo_images():
    """The demo image folders: {folder: {file: (kind, variant, params)}}."""
    with open(DEMO_DIR / "images.json") as f:
        return {k: {n: tuple(v) for n, v in files.items()} for k, files in json.load(f).items()}


class World:
    """A world folder. storage and management are the two sides' topology documents."""

    def __init__(self, path, storage=None, management=None, sandbox=None):
        self.path = Path(path)
        self.path.mkdir(parents=True, exist_ok=True)
        if storage is not None:
            self.write("storage.json", storage)
        if management is not None:
            self.write("management.json", management)
        if sandbox is not None:
            self.write("sandbox.json", sandbox)

    def write(self, name, doc):
        with open(self.path / name, "w") as f:
            json.dump(doc, f, indent=2)

    def topology(self, name="storage.json"):
        with open(self.path / name) as f:
            return json.load(f)

    def update(self, change, name="storage.json"):
        """Rewrites a topology file through change(doc) (which may edit doc in place)."""
        doc = self.topology(name)
        result = change(doc)
        self.write(name, doc if result is None else result)

    def journal(self, **match):
        """Journal entries in order; keyword arguments keep entries with equal fields."""
        path = self.path / "journal.jsonl"
        if not path.exists():
            return []
        out = []
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                entry = json.loads(line)
                if all(entry.get(k) == v for k, v in match.items()):
                    out.append(entry)
        return out

    def clear_journal(self):
        (self.path / "journal.jsonl").unlink(missing_ok=True)

    def state(self, name="storage"):
        path = self.path / "state" / (name + ".json")
        if not path.exists():
            return {}
        with open(path) as f:
            return json.load(f)

    def device_state(self, key):
        """State a simulated device kept, by key "lib:ctrl:device" (for example storelib:0:32)."""
        return self.state().get("devices", {}).get(key, {})

    def clock_seconds(self):
        """How far the virtual clock has been moved by the sleeps of all runs."""
        path = self.path / "state" / "clock"
        return int(path.read_text().strip()) / 1e9 if path.exists() else 0.0

    def slept(self):
        """Durations in seconds of every sleep the programs of this world asked for."""
        return [e["seconds"] for e in self.journal(src="host", op="sleep")]


def build_images(folder, files):
    """Writes image files with the image builder: {name: (kind, variant, params)}."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, (kind, variant, params) in files.items():
        tarn_mkimage.write(str(folder / name), kind, variant, **params)
    return folder


class Result:
    def __init__(self, args, proc):
        self.args = args
        self.returncode = proc.returncode
        # The bytes as the program wrote them; the texts decoded for reading, with U+FFFD for
        # what is not UTF-8 (which the parsers below must see as it was).
        self.stdout_bytes = proc.stdout
        self.stdout = proc.stdout.decode(errors="replace")
        self.stderr = proc.stderr.decode(errors="replace")

    @property
    def sanitizer_report(self):
        """Whether standard error holds a report of AddressSanitizer or UndefinedBehaviorSanitizer."""
        return "AddressSanitizer" in self.stderr or "runtime error" in self.stderr

    def document(self, text=None):
        """The XML document of standard output (or of text), checked by libxml2 and parsed
        with xml.etree."""
        return parse_document(self.stdout_bytes if text is None else text)

    def __repr__(self):
        return "Result(%r, exit %d, stdout=%r, stderr=%r)" % (self.args, self.returncode, self.stdout[:500],
                                                              self.stderr[-2000:])


def parse_document(text):
    """Parses a document (bytes, or a text that is encoded as UTF-8) as its readers would:
    libxml2 (xmllint) must accept it as well-formed, and xml.etree's parser gives the tree.
    Both read the bytes, so a byte that is not UTF-8 is an error, not a U+FFFD."""
    data = text if isinstance(text, bytes) else text.encode()
    data = data.strip()
    if not data:
        raise AssertionError("no XML document in the output")
    lint = subprocess.run(["xmllint", "--noout", "--nonet", "-"], input=data, capture_output=True)
    if lint.returncode != 0:
        raise AssertionError("libxml2 rejects the document (%s): %r"
                             % (lint.stderr.decode(errors="replace").strip()[:500], data[:500]))
    try:
        return ET.fromstring(data)
    except ET.ParseError as e:
        raise AssertionError("malformed XML document (%s): %r" % (e, data[:500]))


def sandbox_command(args, world, cwd=None, program=None, build=None, keep=()):
    build = Path(build) if build else build_dir()
    program = str(program) if program else str(build / "sastarnie")
    cmd = [str(build / "sim" / "tarn-sandbox"), "--world", str(Path(world.path if isinstance(world, World) else world))]
    if cwd:
        cmd += ["--cwd", str(cwd)]
    for k in list(keep) + [f for f in TEST_FOLDERS if f.exists()]:
        cmd += ["--keep", str(k)]
    return cmd + ["--", program] + [str(a) for a in args]


def run(args, world, cwd=None, program=None, build=None, timeout=300, keep=(), env=None, terminal=False):
    """Runs the program (default: the build's sastarnie) in the sandbox against the world.
    With terminal, its standard error is a terminal (a pseudo-terminal) instead of a pipe, as
    for a person running it by hand; what it wrote there comes back as its standard error."""
    cmd = sandbox_command(args, world, cwd, program, build, keep)
    full_env = dict(os.environ)
    full_env.update(env or {})
    if terminal:
        proc = _run_with_terminal_stderr(cmd, timeout, full_env)
    else:
        proc = subprocess.run(cmd, capture_output=True, timeout=timeout, env=full_env)
    if os.environ.get("TARN_CAPTURE_DIR"):
        capture_run(Path(os.environ["TARN_CAPTURE_DIR"]), cmd, proc, world, cwd)
    return Result(args, proc)


def _run_with_terminal_stderr(cmd, timeout, env):
    """subprocess.run with standard error on a pseudo-terminal, read while the program runs (a
    terminal holds only so much unread output before the writer waits). The terminal's line
    ends (CR LF) are given back as LF."""
    master, slave = os.openpty()
    written = []
    ended = threading.Event()

    def read():
        # Until the program has ended and nothing is left to read. A process the program left
        # running may hold the terminal open; what the program wrote is in by then.
        while True:
            if not select.select([master], [], [], 0.1)[0]:
                if ended.is_set():
                    return
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                return
            if not data:
                return
            written.append(data)

    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, env=env)
    finally:
        os.close(slave)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        stdout, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise
    finally:
        ended.set()
        reader.join()
        os.close(master)
    return subprocess.CompletedProcess(cmd, proc.returncode, stdout, b"".join(written).replace(b"\r\n", b"\n"))


_captured = {}
_TIME_TEXTS = [
    (re.compile(rb"\d\d/\d\d/\d\d, \d\d:\d\d:\d\d [AP]M"), b"<time>"),  # the debug log's date line
    (re.compile(rb'("[a-z_]*_ms": )\d+'), rb"\1<ms>"),  # real-time marks of the management side
    (re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"), b"<time>"),  # the update history's times
    (re.compile(rb"(/tmp/tmp)[a-z0-9_]{8}\b"), rb"\1<random>"),  # folders of mkdtemp
    (re.compile(rb"(/tmp/[A-Za-z-]*-)[A-Za-z0-9_]{6,8}\b"), rb"\1<random>"),
    (re.compile(rb"pytest-of-[^/]+/pytest-\d+"), b"pytest-<n>"),  # pytest's numbered base folder
    (re.compile(rb"(UpdateHistory: run )[0-9a-f]{32}"), rb"\1<id>"),  # a run's random id
    (re.compile(rb"(key )[0-9A-F]{16}\b"), rb"\1<key>"),  # signing keys made by the tests
    (re.compile(rb'("run": ")[0-9a-f]{32}"'), rb'\1<id>"'),
    # The store library's log names the source line of each message, which moves with any edit.
    (re.compile(rb"^(common/source/\w+):\d+:", re.M), rb"\1:<line>:"),
]


def capture_run(into, cmd, proc, world, cwd):
    """Keeps what one run left, for comparing two builds' behaviour (TARN_CAPTURE_DIR, opt-in):
    under INTO/TEST/N the command line, exit code, standard output and error, the world's
    journal and state, and every file of the working folder (the debug logs among them).
    Temporary folders are written as <tmp> and the build folder as <build>, times as <time>,
    random ids as <id> and the store library's source line numbers as <line>;
    the journal leaves out times and process ids and keeps the entries of the program's own
    commands in order ("journal") apart from those of the programs it started, whose order
    among each other is up to the scheduler ("journal.others", sorted). `diff -r` of the
    captures of two builds then shows what changed."""
    test = os.environ.get("PYTEST_CURRENT_TEST", "run").split(" ")[0].rsplit("/", 1)[-1]
    test = "".join(c if c.isalnum() or c in "._-" else "_" for c in test)[:200]
    _captured[test] = _captured.get(test, 0) + 1
    dest = into / test / str(_captured[test])
    dest.mkdir(parents=True, exist_ok=True)
    world_path = Path(world.path if isinstance(world, World) else world)
    roots = sorted({str(world_path.parent), str(Path(cwd).parent) if cwd else ""} - {""}, key=len, reverse=True)
    program = cmd[cmd.index("--") + 1]
    build = str(Path(cmd[0]).resolve().parent.parent)

    def scrub(data):
        for root in roots:
            data = data.replace(root.encode(), b"<tmp>")
        data = data.replace(build.encode(), b"<build>")
        for pattern, replacement in _TIME_TEXTS:
            data = pattern.sub(replacement, data)
        return data

    (dest / "command").write_bytes(scrub(" ".join(cmd[cmd.index("--") + 1:]).encode()) + b"\n")
    (dest / "exit").write_text("%d\n" % proc.returncode)
    (dest / "stdout").write_bytes(scrub(proc.stdout))
    (dest / "stderr").write_bytes(scrub(proc.stderr))
    journal = world_path / "journal.jsonl"
    if journal.exists():
        own, others = [], []
        with open(journal, "rb") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    own.append(scrub(line.rstrip(b"\n")))
                    continue
                for key in ("run", "vtime_ms", "pid", "ppid"):
                    entry.pop(key, None)
                if entry.get("src") in ("host", "udev"):
                    entry.pop("seq", None)  # counted per process, so it moves when a start does
                mine = entry.get("src") != "host" or (entry.get("by", program) == program and entry.get("op") != "exec")
                (own if mine else others).append(scrub(json.dumps(entry, sort_keys=True).encode()))
        (dest / "journal").write_bytes(b"".join(x + b"\n" for x in own))
        (dest / "journal.others").write_bytes(b"".join(x + b"\n" for x in sorted(others)))
    for folder, name in ((world_path / "state", "state"), (Path(cwd) if cwd else None, "cwd")):
        if folder is None or not folder.is_dir():
            continue
        for f in sorted(folder.rglob("*")):
            if f.is_file() and not f.is_symlink() and f.stat().st_size < (1 << 20):
                target = dest / name / f.relative_to(folder)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(scrub(f.read_bytes()))


def assert_document(root, tag, expected=()):
    """Checks a parsed document: the root tag, then for each (path, attributes) that some
    element found by path carries every given attribute with the given value. Raises
    AssertionError naming every difference."""
    problems = []
    if root.tag != tag:
        problems.append("root element is <%s>, expected <%s>" % (root.tag, tag))
    for path, attrs in expected:
        found = root.findall(path)
        if not found:
            problems.append("no element at %r" % path)
            continue
        if not any(all(el.get(k) == str(v) for k, v in attrs.items()) for el in found):
            seen = [dict(el.attrib) for el in found]
            problems.append("no element at %r with %r; found %r" % (path, attrs, seen))
    if problems:
        raise AssertionError("; ".join(problems) + "\ndocument: " + ET.tostring(root, encoding="unicode")[:2000])


def demo_sandbox_files():
    """The demo world's sandbox*.json documents ({name: doc}): the host OS it describes."""
    out = {}
    for f in sorted(DEMO_DIR.glob("sandbox*.json")):
        with open(f) as fh:
            out[f.name] = json.load(fh)
    return out


def demo_world(path):
    """A copy of the demo world in path (storage side and host OS), with a fresh state and
    journal."""
    world = World(path, storage=copy.deepcopy(demo_storage()))
    for name, doc in demo_sandbox_files().items():
        world.write(name, doc)
    return world
