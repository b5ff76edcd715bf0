#!/usr/bin/python3
"""Processor time of backplane and enclosure updates against the waits they request.

Runs, on fresh copies of the demo world in the sandbox, the backplane update and the
enclosure update (one "update pair"), interleaved with two inventory runs of the same world
as the peer (as many sandbox starts and enumerations, without any download). For each run it takes the
processor time (user + system) of the whole sandbox process tree from wait4() and the
sleeps the program asked for from the world's journal. Prints the medians and ratios.

    bench/enclosure_waits.py [--build build/i386] [-n RUNS]

The figures include the sandbox's own set-up, so they are an upper bound for the program.
Measure the i386 build (the amd64 preset runs under sanitizers).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "sim" / "harness"))
import tarn_harness  # noqa: E402


def timed_run(build, world, cwd, args, keep=()):
    """(processor seconds, requested sleep seconds) of one sandbox run."""
    before = len(tarn_harness.World(world).journal())
    cmd = tarn_harness.sandbox_command(args, world, cwd=cwd, build=build, keep=keep)
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("run %s failed with %d" % (args, os.waitstatus_to_exitcode(status)))
    entries = tarn_harness.World(world).journal()[before:]
    slept = sum(e.get("seconds") or 0 for e in entries if e.get("src") == "host" and e.get("op") == "sleep")
    return usage.ru_utime + usage.ru_stime, slept


def fresh_world(root):
    world = root / "world"
    shutil.rmtree(world, ignore_errors=True)
    tarn_harness.demo_world(world)
    return world


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE / "build" / "i386"))
    ap.add_argument("-n", type=int, default=9, help="runs of each kind (default 9)")
    args = ap.parse_args()
    build = Path(args.build).resolve()

    with tempfile.TemporaryDirectory(prefix="tarn-bench-") as tmp:
        root = Path(tmp)
        images = root / "images"
        for folder, files in tarn_harness.demo_images().items():
            if folder in ("backplane", "enclosure"):
                tarn_harness.build_images(images / folder, files)
        cwd = root / "cwd"
        cwd.mkdir()
        update_cpu, update_waits, peer_cpu, ratios = [], [], [], []
        for _ in range(args.n):
            world = fresh_world(root)
            cpu = waits = 0.0
            for folder in ("backplane", "enclosure"):
                c, w = timed_run(build, world, cwd, ["-u", "-s", images / folder], keep=[images])
                cpu += c
                waits += w
            update_cpu.append(cpu)
            update_waits.append(waits)
            ratios.append(cpu / waits)
            # Two inventories: as many sandbox starts and enumerations as the update pair.
            world = fresh_world(root)
            peer_cpu.append(sum(timed_run(build, world, cwd, ["-i"])[0] for _ in range(2)))

    med = statistics.median
    print(json.dumps({
        "runs": args.n,
        "update_pair_cpu_s_median": round(med(update_cpu), 4),
        "update_pair_requested_waits_s_median": round(med(update_waits), 1),
        "cpu_per_wait_median": round(med(ratios), 5),
        "inventory_pair_cpu_s_median": round(med(peer_cpu), 4),
        "update_pair_to_peer_cpu_ratio": round(med(update_cpu) / med(peer_cpu), 2),
    }, indent=2))


if __name__ == "__main__":
    main()
