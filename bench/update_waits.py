#!/usr/bin/python3
"""Processor time of a whole update of every family against the waits it requests.

Each round takes a fresh copy of the demo world (storage and management controller and
the host's OS release file, as `make demo` runs it) and updates, in the sandbox, one
family after the other with the demo images, from a working folder that holds the package
files: RAID controller (with the rollback copy into the embedded store, which the round
checks), SAS adapter, drives, backplane, enclosure. The peer is a round of as many
inventory runs of another fresh demo world: the same sandbox starts and enumerations
without any flash, download or wait. Rounds and peers alternate, the order changing from
one round to the next. For each run the processor time (user + system) of the whole
sandbox process tree comes from wait4(), the program's own (sastarnie alone, without the
programs it starts) from bench/peak_rss inside the sandbox, and the sleeps the programs
asked for from the world's journal (virtual clock).

    bench/update_waits.py [--build build/i386] [-n RUNS]

The whole tree's time includes the sandbox, the interposer, the simulated devices (which
journal every command) and the simulated installer of the IPMI driver library; the
program's own time includes the interposer and the simulated management controller,
which run inside it. Measure the i386 build (the amd64 preset runs under sanitizers).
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
    """(processor seconds of the whole tree, of the program alone, requested sleep seconds)
    of one sandbox run."""
    before = len(tarn_harness.World(world).journal())
    cmd = tarn_harness.sandbox_command([build / "sastarnie"] + list(args), world, cwd=cwd, build=build,
                                       program=build / "bench" / "peak_rss", keep=keep)
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("run %s failed with %d: %s" % (args, os.waitstatus_to_exitcode(status), err[-500:]))
    own = [float(l.split()[1]) for l in err.splitlines() if l.startswith("cpu_seconds_self ")]
    entries = tarn_harness.World(world).journal()[before:]
    slept = sum(e.get("seconds") or 0 for e in entries if e.get("src") == "host" and e.get("op") == "sleep")
    return usage.ru_utime + usage.ru_stime, own[-1] if own else 0.0, slept


def fresh_world(root):
    path = root / "world"
    shutil.rmtree(path, ignore_errors=True)
    world = tarn_harness.World(path, storage=tarn_harness.demo_storage(), management=tarn_harness.demo_management())
    for name, doc in tarn_harness.demo_sandbox_files().items():
        world.write(name, doc)  # the host's OS release file: the rollback copy runs
    return path


def update_round(build, root, images, cwd):
    """{family: (tree cpu, own cpu, waits)} of one update of every family on a fresh world."""
    world = fresh_world(root)
    out = {f: timed_run(build, world, cwd, ["-u", "-s", images / f], keep=[images]) for f in FAMILIES}
    if not list((world / "partitions" / "KRS022").rglob("FW1.rom")):
        raise SystemExit("the RAID controller update made no rollback copy")
    return out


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
        shutil.copytree(build / "package", cwd)  # the program runs from its package folder
        rounds, peers = [], []
        for i in range(runs):
            if i % 2 == 0:
                rounds.append(update_round(build, root, images, cwd))
                peers.append(peer_round(build, root, cwd))
            else:
                peers.append(peer_round(build, root, cwd))
                rounds.append(update_round(build, root, images, cwd))
    med = statistics.median
    families = {f: tuple(med(r[f][k] for r in rounds) for k in range(3)) for f in FAMILIES}
    tree = [sum(t for t, _, _ in r.values()) for r in rounds]
    own = [sum(o for _, o, _ in r.values()) for r in rounds]
    waits = [sum(w for _, _, w in r.values()) for r in rounds]
    return families, med(tree), med(own), med(waits), med(peers)


def report(build, runs):
    families, tree, own, waits, peer = measure(build, runs)
    print("| update | median processor time: the program's own | the whole sandbox tree | median requested waits "
          "| the program's own / waits | the tree / waits |")
    print("|---|---|---|---|---|---|")
    for f in FAMILIES:
        t, o, w = families[f]
        name = "vireo (with the rollback copy)" if f == "vireo" else f
        print("| %s | %.1f ms | %.1f ms | %.0f s | %s | %s |" % (
            name, o * 1e3, t * 1e3, w, "%.3f %%" % (o / w * 100) if w else "-", "%.3f %%" % (t / w * 100) if w else "-"))
    print("| every family | %.1f ms | %.1f ms | %.0f s | %.3f %% | %.3f %% |"
          % (own * 1e3, tree * 1e3, waits, own / waits * 100, tree / waits * 100))
    print("\n%d rounds, interleaved with rounds of %d inventory runs (median %.1f ms processor time of the whole "
          "tree); the whole tree beyond the inventory rounds: %.3f %% of the waits.\n"
          % (runs, len(FAMILIES), peer * 1e3, (tree - peer) / waits * 100))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE / "build" / "i386"))
    ap.add_argument("-n", type=int, default=9, help="rounds of each kind (default 9)")
    args = ap.parse_args()
    report(Path(args.build).resolve(), args.n)


if __name__ == "__main__":
    main()
