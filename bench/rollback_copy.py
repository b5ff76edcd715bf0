#!/usr/bin/python3
"""The rollback copy: what a RAID controller update with the copy into the embedded store
costs beyond the same update without it.

Each run updates the demo world's RAID controller in the sandbox with one image of
SIZE bytes (default 40,000,000: two pieces through the largest drop box), in a world with
the management controller and an OS release file (the copy runs) and in the same world
without the management controller (no copy). Runs of the two alternate.

    bench/rollback_copy.py [--build build/i386] [-n RUNS] [--size BYTES]

It prints the medians of the program's processor time and largest resident set (from
bench/peak_rss inside the sandbox, which holds only the program) of both, and their
differences. One more run with the copy, traced with strace, counts the bytes read from
the image file, from the drop box and from the repository partition (the program reads
them through its own mounts; the simulated management controller, the IPMI driver library
inside the program, reads the world's partition folders, which are counted apart); one
under callgrind counts the instructions of the program's own code and the bytes its MD5
transformed (64 per call of MD5::MD5Transform).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "sim" / "harness"))
import tarn_harness  # noqa: E402

REDHAT5 = {"/etc/redhat-release": "Red Hat Enterprise Linux Server release 5.3 (Tikanga)\n"}


class Setup:
    def __init__(self, build, root, size):
        self.build, self.root = build, root
        self.images = tarn_harness.build_images(root / "images", {"FW1.rom": (
            "raid", "good", {"package": "6.2.0-0013", "flashable": "1000:0060:1bee:1f0a", "size": size})})
        self.cwd = root / "pkg"
        shutil.copytree(build / "package", self.cwd)

    def world(self, with_copy):
        """A fresh world whose RAID controller the image updates; with the store and an OS
        release file when with_copy."""
        world = self.root / "world"
        shutil.rmtree(world, ignore_errors=True)
        storage = tarn_harness.demo_storage()
        storage["storelib"]["controllers"][0]["package_version"] = "1.0.0-0001"
        w = tarn_harness.World(world, storage=storage,
                               management=tarn_harness.demo_management() if with_copy else None)
        w.write("sandbox-os.json", {"files": REDHAT5})
        return w

    def command(self, world, wrapper=()):
        """The sandbox command of the update; wrapper: a program (and its options) that
        runs sastarnie inside the sandbox."""
        args = ["-u", "-s", str(self.images)]
        if wrapper:
            args = list(wrapper[1:]) + [str(self.build / "sastarnie")] + args
        return tarn_harness.sandbox_command(args, world, cwd=self.cwd, program=wrapper[0] if wrapper else None,
                                            build=self.build, keep=[self.images, self.root])

    def copied(self, world):
        return (world.path / "partitions" / "KRS022").exists() and any(
            p.name == "FW1.rom" for p in (world.path / "partitions" / "KRS022").rglob("FW1.rom"))


def measured_run(setup, with_copy):
    """(processor seconds of the program, its peak resident set in KiB)."""
    world = setup.world(with_copy)
    proc = subprocess.run(setup.command(world, [str(setup.build / "bench" / "peak_rss")]), capture_output=True)
    if proc.returncode != 0 or b'<Message id="0">' not in proc.stdout:
        raise SystemExit("update failed (%d): %r %r" % (proc.returncode, proc.stdout[:300], proc.stderr[-500:]))
    if with_copy and not setup.copied(world):
        raise SystemExit("the update did not copy the image into the store")
    peak = [int(l.split()[1]) for l in proc.stderr.decode().splitlines() if l.startswith("peak_rss_kib ")]
    cpu = [float(l.split()[1]) for l in proc.stderr.decode().splitlines() if l.startswith("cpu_seconds ")]
    return (cpu[-1] if cpu else 0.0), (peak[-1] if peak else 0)


# read(fd<path>, ...) = n, and sendfile(out<path>, in<path>, ...) = n (a copy the kernel reads).
READ = re.compile(r'^(?:\d+ +)?(?:read|pread64)\(\d+<([^>]*)>.*\) = (\d+)$')
SENDFILE = re.compile(r'^(?:\d+ +)?sendfile(?:64)?\(\d+<[^>]*>, \d+<([^>]*)>.*\) = (\d+)$')


def traced_reads(setup):
    """Bytes read from the image file, from the drop box and from the repository partition
    by the program (through its own mounts, /tmp/SECUPD and /tmp/KRS022), and by the
    simulated management controller (which runs inside the program as its IPMI driver
    library and reads the partition folders of the world), with strace."""
    world = setup.world(True)
    trace = setup.root / "strace.txt"
    cmd = ["strace", "-f", "-qq", "-y", "-e", "trace=read,pread64,sendfile,sendfile64", "-e", "signal=none",
           "-o", str(trace)] + setup.command(world)
    proc = subprocess.run(cmd, capture_output=True)
    if proc.returncode != 0 or not setup.copied(world):
        raise SystemExit("traced update failed (%d): %r" % (proc.returncode, proc.stderr[-500:]))
    image = str(setup.images / "FW1.rom")
    got = {"image file": 0, "drop box": 0, "repository": 0, "simulated controller": 0}
    for line in trace.read_text(errors="replace").splitlines():
        m = READ.match(line) or SENDFILE.match(line)
        if not m:
            continue
        path, n = m.group(1), int(m.group(2))
        if path == image:
            got["image file"] += n
        elif path.startswith("/tmp/SECUPD/"):
            got["drop box"] += n
        elif path.startswith("/tmp/KRS022/"):
            got["repository"] += n
        elif path.startswith(str(world.path / "partitions")):
            got["simulated controller"] += n
    return got


def callgrind_counts(setup):
    """(instructions in the program's own code, in the whole process, bytes through the
    program's MD5) of one update with the copy."""
    world = setup.world(True)
    out = setup.root / "callgrind.out"
    cmd = setup.command(world, [shutil.which("valgrind"), "--tool=callgrind", "--callgrind-out-file=%s" % out])
    proc = subprocess.run(cmd, capture_output=True)
    if proc.returncode != 0 or not setup.copied(world):
        raise SystemExit("update under callgrind failed (%d): %r" % (proc.returncode, proc.stderr[-800:]))
    ann = subprocess.run(["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", str(out)],
                         capture_output=True, text=True).stdout
    total, own = 0, 0
    program = "[%s]" % (setup.build / "sastarnie")
    for line in ann.splitlines():
        m = re.match(r'^\s*([\d,]+) \([ \d.]+%\)\s+(.*)$', line)
        if not m:
            continue
        n, where = int(m.group(1).replace(",", "")), m.group(2)
        if "PROGRAM TOTALS" in where:
            total = n
        elif where.endswith(program):
            own += n
    return own, total, md5_transform_calls(out) * 64


def md5_transform_calls(out):
    """Calls of the program's MD5::MD5Transform, summed over its callers, from the raw file."""
    text = Path(out).read_text(errors="replace")
    names = dict(re.findall(r'^c?fn=\((\d+)\) (.*)$', text, re.M))
    target = [k for k, v in names.items() if v.startswith("MD5::MD5Transform")]
    calls, current = 0, None
    for line in text.splitlines():
        m = re.match(r'^cfn=\((\d+)\)', line)
        if m:
            current = m.group(1)
            continue
        m = re.match(r'^calls=(\d+) ', line)
        if m and current in target:
            calls += int(m.group(1))
    return calls


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE / "build" / "i386"))
    ap.add_argument("-n", type=int, default=7, help="runs of each kind (default 7)")
    ap.add_argument("--size", type=int, default=40000000, help="image bytes (default 40,000,000)")
    ap.add_argument("--no-trace", action="store_true", help="skip the strace and callgrind runs")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    with tempfile.TemporaryDirectory(prefix="tarn-bench-") as tmp:
        setup = Setup(build, Path(tmp), args.size)
        runs = {True: [], False: []}
        for i in range(args.n):
            for with_copy in ((True, False) if i % 2 == 0 else (False, True)):
                runs[with_copy].append(measured_run(setup, with_copy))
        med = {k: (statistics.median(c for c, _ in v), statistics.median(p for _, p in v)) for k, v in runs.items()}
        print("| RAID controller update, %d-byte image | median processor time | median peak resident set |"
              % args.size)
        print("|---|---|---|")
        print("| with the rollback copy | %.1f ms | %.1f MiB |" % (med[True][0] * 1e3, med[True][1] / 1024))
        print("| without it | %.1f ms | %.1f MiB |" % (med[False][0] * 1e3, med[False][1] / 1024))
        print("\n%d runs each, interleaved. The copy adds %.1f ms of processor time and %.2f MiB of peak "
              "resident set.\n" % (args.n, (med[True][0] - med[False][0]) * 1e3,
                                   (med[True][1] - med[False][1]) / 1024))
        if args.no_trace:
            return
        reads = traced_reads(setup)
        print("Bytes read in one update with the copy (strace): " +
              ", ".join("%s %d (%.2f x the image)" % (k, v, v / args.size) for k, v in reads.items()) + ".")
        own, total, hashed = callgrind_counts(setup)
        print("Instructions (callgrind): %.1f M in the program's own code (%.1f M in the whole process, "
              "with the libraries and the simulated controller); bytes through the program's MD5: %d "
              "(%.2f x the image).\n" % (own / 1e6, total / 1e6, hashed, hashed / args.size))


if __name__ == "__main__":
    main()
