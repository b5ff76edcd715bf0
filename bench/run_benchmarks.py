#!/usr/bin/python3
"""The benchmarks of the shipped build, run by `make bench`; figures only, nothing asserted.

    bench/run_benchmarks.py BUILD_DIR [--runs N]

1. MD5 of a 256 MiB file beside md5sum (bench/md5_bench, one process per run, runs
   interleaved).
2. CRC-32 of the enclosure images over a 256 MiB file beside cksum, which uses the same
   polynomial unreflected (bench/crc_bench, one process per run, runs interleaved, both
   give the cksum value).
3. Processor time of a whole update of every family on the demo world against the waits
   it requests (bench/update_waits.py), interleaved with inventory runs.
4. Inventory of 16 RAID controllers and 16 host bus adapters with 256 devices each, with
   one and with 64 enclosures per controller, and its instruction counts
   (bench/inventory_bench.py), with the stand-in storage libraries of
   bench/standin_storelib.cpp, which answer from memory.
5. Peak memory of a RAID controller update against the bytes of its image: the largest
   resident set of the program for images of several sizes, and the bytes it takes per
   image byte beyond a run with the smallest image.
6. The rollback copy of a 40,000,000-byte image: processor time and peak memory beside
   the same update without the copy, bytes read and hashed (bench/rollback_copy.py).
7. A RAID controller update from a 64 MiB image with SHA256SUMS, and with its signature,
   beside the same update from a folder without them (bench/manifest_update.py).

Every run is in the sandbox (virtual clock, stand-in modprobe), as the system tests run.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SRC / "sim" / "mkimage"))
sys.path.insert(0, str(SRC / "bench"))
import tarn_mkimage  # noqa: E402
import update_waits  # noqa: E402


def run(build, world, cwd, args, env_extra):
    """Runs sastarnie in the sandbox; returns (wall s, cpu s, peak RSS KiB, exit, stdout)."""
    env = dict(os.environ, **env_extra)
    # The program's own peak resident set comes from peak_rss inside the sandbox: a child
    # of this large process would report this process's peak instead.
    cmd = [str(build / "sim" / "tarn-sandbox"), "--world", str(world), "--cwd", str(cwd),
           "--keep", str(world.parent), "--", str(build / "bench" / "peak_rss"),
           str(build / "sastarnie")] + args
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=err, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    out.seek(0)
    err.seek(0)
    out, err = out.read(), err.read()
    peak = [int(line.split()[1]) for line in err.decode().splitlines() if line.startswith("peak_rss_kib ")]
    return wall, usage.ru_utime + usage.ru_stime, peak[-1] if peak else 0, os.waitstatus_to_exitcode(status), out


def setup(build, scratch):
    """A world that hides the simulated libraries, and a working folder with the stand-ins."""
    world, cwd = scratch / "world", scratch / "run"
    world.mkdir()
    cwd.mkdir()
    (world / "storage.json").write_text('{"libraries": {"storelib": "absent", "storelibir": "absent"}}')
    for lib in ("libstorelib.so", "libstorelibir.so"):
        (cwd / lib).symlink_to(build / "bench" / "standin" / lib)
    return world, cwd


def md5(build, runs):
    print("## MD5 of a 256 MiB file beside md5sum\n", flush=True)
    subprocess.run([str(build / "bench" / "md5_bench"), "-n", str(runs)], check=True)
    print()


def crc(build, runs):
    print("## CRC-32 (BZIP2 form) of a 256 MiB file beside cksum\n", flush=True)
    subprocess.run([str(build / "bench" / "crc_bench"), "-n", str(runs)], check=True)
    print()


def waits(build, runs):
    print("## Processor time of an update of every family against its requested waits\n", flush=True)
    update_waits.report(build, runs)


def records_by_kind(doc):
    """Device records of an inventory: controllers, enclosure modules, drives."""
    devices = doc.split(b"<Device ")[1:]
    controllers = sum(1 for d in devices if d.startswith(b"vendorID="))
    modules = sum(1 for d in devices if b' EMM-' in d.split(b">")[0] or b"Backplane" in d.split(b">")[0])
    return controllers, modules, len(devices) - controllers - modules


def simulated_commands(world):
    path = world / "journal.jsonl"
    if not path.exists():
        return 0
    return sum(1 for line in path.read_text().splitlines() if '"src":"storelib' in line.replace(" ", ""))


def memory(build, world, cwd, scratch, runs):
    print("## Peak memory of a RAID controller update against its image bytes\n", flush=True)
    env = {"TARN_BENCH_CTRLS": "1", "TARN_BENCH_PDS": "1"}
    sizes = [1, 8, 32, 64]
    peaks = {}
    for mib in sizes:
        folder = scratch / ("images-%d" % mib)
        folder.mkdir()
        (folder / "FW0001.rom").write_bytes(tarn_mkimage.build("raid", size=mib << 20))
        peaks[mib] = []
    for i in range(runs):
        for mib in (sizes if i % 2 == 0 else reversed(sizes)):
            _, _, rss, rc, doc = run(build, world, cwd, ["-u", "-s", str(scratch / ("images-%d" % mib))], env)
            if rc != 0 or b'<Message id="0">' not in doc:
                sys.exit("update with a %d MiB image did not succeed: %s" % (mib, doc[:300]))
            peaks[mib].append(rss)
    print("| image | median peak resident set | beyond the 1 MiB run, per image byte |")
    print("|---|---|---|")
    base = statistics.median(peaks[sizes[0]])
    for mib in sizes:
        peak = statistics.median(peaks[mib])
        extra = "" if mib == sizes[0] else "%.2f" % ((peak - base) * 1024 / ((mib - sizes[0]) << 20))
        print("| %d MiB | %.1f MiB | %s |" % (mib, peak / 1024, extra))
    print("\n%d runs per size, interleaved; one controller updated per run.\n" % runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=Path)
    ap.add_argument("--runs", type=int, default=11)
    a = ap.parse_args()
    build = a.build.resolve()
    print("Benchmarks of %s, %s, load average %s\n" % (build, time.strftime("%Y-%m-%d %H:%M"),
                                                        " ".join(open("/proc/loadavg").read().split()[:3])))
    md5(build, a.runs)
    crc(build, a.runs)
    waits(build, a.runs)
    import inventory_bench  # it uses this module's runner
    inventory_bench.report(build, a.runs)
    with tempfile.TemporaryDirectory(prefix="tarn-bench.") as d:
        scratch = Path(d)
        world, cwd = setup(build, scratch)
        memory(build, world, cwd, scratch, a.runs)
    print("## The rollback copy of a 40,000,000-byte image\n", flush=True)
    subprocess.run([sys.executable, str(SRC / "bench" / "rollback_copy.py"), "--build", str(build),
                    "-n", str(a.runs)], check=True)
    print("## An update from a folder with SHA256SUMS and its signature, 64 MiB image\n", flush=True)
    subprocess.run([sys.executable, str(SRC / "bench" / "manifest_update.py"), "--build", str(build),
                    "-n", str(a.runs)], check=True)


if __name__ == "__main__":
    main()
