#!/usr/bin/python3
"""The inventory's cost per device, against the stand-in storage libraries of
bench/standin_storelib.cpp, which answer from memory (the simulation's own cost is not in
the figures: the world's journal must show no command of a simulated library).

    bench/inventory_bench.py [--build build/i386] [-n RUNS] [--no-callgrind]

1. Processor time: `sastarnie -i` of 16 RAID controllers and 16 host bus adapters with 256
   devices each, once with one enclosure per controller (a backplane, an enclosure, 254
   drives) and once with 64 (a backplane, 64 enclosures, 191 drives). Each run is paired
   with a run of the same program against libraries that report no controller (start-up,
   writer and sandbox), runs interleaved; the medians, and the difference of the medians per
   device behind the controllers.
2. Instructions (callgrind, which the machine's load does not move): the whole run and the
   duplicate-enclosure check (DeviceEnumerator::isValidDevice, inclusive) for 1, 4 and 16
   controllers per library with 64 enclosures each, and the calls of DebugLog::Log with a
   text and of malloc in the 16 + 16 run with one enclosure each.
3. The write(2) calls that put the 16 + 16 document into its -o file (strace).
"""

import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "bench"))
import run_benchmarks as rb  # noqa: E402

CONTROLLERS, DEVICES = 16, 256


def env(ctrls, enclosures=1):
    return {"TARN_BENCH_CTRLS": str(ctrls), "TARN_BENCH_PDS": str(DEVICES), "TARN_BENCH_ENCLOSURES": str(enclosures)}


def timing(build, world, cwd, runs, enclosures):
    """(per-device processor microseconds, per-device wall microseconds, records, medians)."""
    times = {"full": [], "empty": []}
    records = None
    for i in range(runs):
        for name in (("full", "empty") if i % 2 == 0 else ("empty", "full")):
            wall, cpu, _, rc, doc = rb.run(build, world, cwd, ["-i"],
                                           env(CONTROLLERS, enclosures) if name == "full" else env(0))
            if rc != 0:
                sys.exit("inventory run failed with exit code %d" % rc)
            if name == "full":
                records = rb.records_by_kind(doc)
            times[name].append((wall, cpu))
    if rb.simulated_commands(world):
        sys.exit("a simulated storage library answered the inventory: the figures would hold its cost")
    med = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for k, v in times.items()}
    devices = 2 * CONTROLLERS * DEVICES
    return ((med["full"][1] - med["empty"][1]) / devices * 1e6, (med["full"][0] - med["empty"][0]) / devices * 1e6,
            records, med)


def sandboxed(build, world, cwd, program, args):
    return [str(build / "sim" / "tarn-sandbox"), "--world", str(world), "--cwd", str(cwd),
            "--keep", str(world.parent), "--", program] + args


def callgrind(build, world, cwd, ctrls, enclosures):
    """(total instructions, inclusive instructions of isValidDevice, calls of
    DebugLog::Log(const std::string&), calls of malloc)."""
    out = world.parent / "callgrind.out"
    cmd = sandboxed(build, world, cwd, shutil.which("valgrind"),
                    ["--tool=callgrind", "--callgrind-out-file=%s" % out, str(build / "sastarnie"), "-i"])
    proc = subprocess.run(cmd, capture_output=True, env=dict(rb.os.environ, **env(ctrls, enclosures)))
    if proc.returncode != 0:
        sys.exit("inventory under callgrind failed: %r" % proc.stderr[-500:])
    ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--auto=no", "--threshold=100", str(out)],
                         capture_output=True, text=True).stdout
    total = check = 0
    for line in ann.splitlines():
        m = re.match(r'^\s*([\d,]+) \([ \d.]+%\)\s+(.*)$', line)
        if not m:
            continue
        n, where = int(m.group(1).replace(",", "")), m.group(2)
        if "PROGRAM TOTALS" in where:
            total = n
        elif "DeviceEnumerator::isValidDevice" in where:
            check = max(check, n)
    return total, check, calls_of(out, "DebugLog::Log(std::__cxx11::basic_string"), calls_of(out, "malloc")


def calls_of(out, prefix):
    """Calls of the functions whose names start with prefix, summed over their callers."""
    text = Path(out).read_text(errors="replace")
    names = dict(re.findall(r'^c?fn=\((\d+)\) (.*)$', text, re.M))
    target = {k for k, v in names.items() if v.startswith(prefix)}
    calls, current = 0, None
    for line in text.splitlines():
        m = re.match(r'^cfn=\((\d+)\)', line)
        if m:
            current = m.group(1)
        elif line.startswith("calls=") and current in target:
            calls += int(line.split("=")[1].split()[0])
    return calls


def document_writes(build, world, cwd):
    """write(2) calls, and their bytes, that reached the -o file of a 16 + 16 inventory."""
    doc = world.parent / "inventory.xml"
    trace = world.parent / "strace.txt"
    cmd = ["strace", "-f", "-qq", "-y", "-e", "trace=write,writev,pwrite64", "-e", "signal=none", "-o", str(trace)] + \
        sandboxed(build, world, cwd, str(build / "sastarnie"), ["-i", "-o", str(doc)])
    proc = subprocess.run(cmd, capture_output=True, env=dict(rb.os.environ, **env(CONTROLLERS)))
    if proc.returncode != 0:
        sys.exit("traced inventory failed: %r" % proc.stderr[-500:])
    calls = written = 0
    for line in trace.read_text(errors="replace").splitlines():
        m = re.match(r'^\d+ +(?:write|writev|pwrite64)\(\d+<([^>]*)>.*\) = (\d+)$', line)
        if m and "inventory.xml" in Path(m.group(1)).name:
            calls += 1
            written += int(m.group(2))
    return calls, written, doc.stat().st_size


def report(build, runs, with_callgrind=True):
    print("## Inventory of %d + %d controllers with %d devices each (stand-in libraries)\n"
          % (CONTROLLERS, CONTROLLERS, DEVICES), flush=True)
    with tempfile.TemporaryDirectory(prefix="tarn-bench.") as d:
        world, cwd = rb.setup(build, Path(d))
        print("| enclosures per controller | full run: median wall, processor | no controllers | "
              "per device: processor, wall | records (controllers, modules, drives) |")
        print("|---|---|---|---|---|")
        per = {}
        for enclosures in (1, 64):
            cpu, wall, records, med = timing(build, world, cwd, runs, enclosures)
            per[enclosures] = cpu
            print("| %d | %.1f ms, %.1f ms | %.1f ms, %.1f ms | %.2f us, %.2f us | %d, %d, %d |"
                  % ((enclosures, med["full"][0] * 1e3, med["full"][1] * 1e3, med["empty"][0] * 1e3,
                      med["empty"][1] * 1e3, cpu, wall) + records))
        print("\n%d runs of each, interleaved with runs without controllers; no command reached a simulated "
              "library. 64 enclosures per controller cost %.2f times the processor time per device of one.\n"
              % (runs, per[64] / per[1]))
        if not with_callgrind:
            return
        print("| controllers per library, 64 enclosures each | instructions | of them the duplicate check |")
        print("|---|---|---|")
        for ctrls in (1, 4, 16):
            total, check, _, _ = callgrind(build, world, cwd, ctrls, 64)
            print("| %d | %.1f M | %.2f M |" % (ctrls, total / 1e6, check / 1e6))
        total, check, logs, mallocs = callgrind(build, world, cwd, CONTROLLERS, 1)
        calls, written, size = document_writes(build, world, cwd)
        print("\n16 + 16 controllers, one enclosure each: %.1f M instructions, %.2f M in the duplicate check; "
              "%d calls of DebugLog::Log with a text and %d of malloc while the log is off; the %d-byte "
              "document reached its -o file in %d write calls (%d bytes).\n"
              % (total / 1e6, check / 1e6, logs, mallocs, size, calls, written))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE / "build" / "i386"))
    ap.add_argument("-n", type=int, default=11, help="runs of each kind (default 11)")
    ap.add_argument("--no-callgrind", action="store_true")
    args = ap.parse_args()
    report(Path(args.build).resolve(), args.n, not args.no_callgrind)


if __name__ == "__main__":
    main()
