#!/usr/bin/python3
"""Processor time of a whole update of every family against the waits it requests.

Each round takes a fresh copy of the demo world (storage and management controller, as
`make demo` runs it) and updates, in the sandbox, one family after the other with the demo
images: RAID controller (with the copy into the embedded store), SAS adapter, drives,
backplane, enclosure. The peer is a round of as many inventory runs of another fresh demo
world: the same sandbox starts and enumerations without any flash, download or wait.
Rounds and peers alternate, the order changing from one round to the next. For each run
the processor time (user + system) of the whole sandbox process tree comes from wait4()
and the sleeps the programs asked for from the world's journal (virtual clock).

    bench/update_waits.py [--build build/i386] [-n RUNS]

The processor time includes the sandbox, the interposer and the simulated devices (which
journal every command), so the figures are an upper bound for the program; the share
beyond the peer is closer to the update's own work. Measure the i386 build (the amd64
preset runs under sanitizers).
"""

import argparse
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

FAMILIES = ("vireo", "sas", "drives", "backplane", "enclosure")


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
    tarn_harness.World(world, storage=tarn_harness.demo_storage(), management=tarn_harness.demo_management())
    return world


def update_round(build, root, images, cwd):
    """{family: (cpu, waits)} of one update of every family on a fresh world."""
    world = fresh_world(root)
    return {f: timed_run(build, world, cwd, ["-u", "-s", images / f], keep=[images]) for f in FAMILIES}


def peer_round(build, root, cwd):
    world = fresh_world(root)
    return sum(timed_run(build, world, cwd, ["-i"])[0] for _ in FAMILIES)


def measure(build, runs):
    """Medians: per family (cpu, waits), the whole update's cpu and waits, the peer's cpu."""
    with tempfile.TemporaryDirectory(prefix="tarn-bench-") as tmp:
        root = Path(tmp)
        images = root / "images"
        for folder, files in tarn_harness.demo_images().items():
            tarn_harness.build_images(images / folder, files)
        cwd = root / "cwd"
        cwd.mkdir()
        rounds, peers = [], []
        for i in range(runs):
            if i % 2 == 0:
                rounds.append(update_round(build, root, images, cwd))
                peers.append(peer_round(build, root, cwd))
            else:
                peers.append(peer_round(build, root, cwd))
                rounds.append(update_round(build, root, images, cwd))
    med = statistics.median
    families = {f: (med(r[f][0] for r in rounds), med(r[f][1] for r in rounds)) for f in FAMILIES}
    cpu = [sum(c for c, _ in r.values()) for r in rounds]
    waits = [sum(w for _, w in r.values()) for r in rounds]
    return families, med(cpu), med(waits), med(peers), med(c / w for c, w in zip(cpu, waits))


def report(build, runs):
    families, cpu, waits, peer, ratio = measure(build, runs)
    print("| update | median processor time | median requested waits | ratio |")
    print("|---|---|---|---|")
    for f in FAMILIES:
        c, w = families[f]
        print("| %s | %.1f ms | %.0f s | %s |" % (f, c * 1e3, w, "%.3f %%" % (c / w * 100) if w else "-"))
    print("| every family | %.1f ms | %.0f s | %.3f %% |" % (cpu * 1e3, waits, cpu / waits * 100))
    print("\n%d rounds, interleaved with rounds of %d inventory runs (median %.1f ms processor time). "
          "Median of the rounds' ratios: %.3f %%; beyond the inventory rounds: %.3f %% of the waits.\n"
          % (runs, len(FAMILIES), peer * 1e3, ratio * 100, (cpu - peer) / waits * 100))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE / "build" / "i386"))
    ap.add_argument("-n", type=int, default=9, help="rounds of each kind (default 9)")
    args = ap.parse_args()
    report(Path(args.build).resolve(), args.n)


if __name__ == "__main__":
    main()
