#!/usr/bin/python3
"""What an image folder's SHA256SUMS (and its signature) costs an update.

Each run updates the demo world's RAID controller in the sandbox with one image of SIZE
bytes (default 64 MiB), from three folders that differ only in what they carry beside the
image: nothing, SHA256SUMS, and SHA256SUMS with a detached signature (checked with gpgv
against a keyring of a throw-away key made for the benchmark). The world has no management
controller, so no rollback copy runs. Runs of the three alternate, in turn.

    bench/manifest_update.py [--build build/i386] [-n RUNS] [--size BYTES]

It prints the medians of the program's processor time (its own and gpgv's, from
bench/peak_rss inside the sandbox) of each case, the median of the paired differences to
the run without the manifest, and the bytes read from the image file in one run of each
case, traced with strace: the digest is taken while the image is read, so the image is
read once either way. The peer, sha256sum of the same image (one process per run, after
each round), shows what the digest alone costs.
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
sys.path.insert(0, str(SOURCE / "sim" / "harness"))
import tarn_harness  # noqa: E402
from tarn_signing import ThrowawayKeys, write_manifest  # noqa: E402

CASES = ("without", "manifest", "signed")


class Setup:
    def __init__(self, build, root, size, keys):
        self.build, self.root = build, root
        self.config = root / "etc-tarn"
        self.folders = {}
        key = keys.key("Bench <bench@example.invalid>")
        keys.export(key, self.config / "trusted.gpg.d" / "bench.gpg")
        for case in CASES:
            folder = tarn_harness.build_images(root / case, {"FW1.rom": (
                "raid", "good", {"package": "6.2.0-0013", "flashable": "1000:0060:1bee:1f0a", "size": size})})
            if case != "without":
                write_manifest(folder)
            if case == "signed":
                keys.sign(folder / "SHA256SUMS", key)
            self.folders[case] = folder
        self.cwd = root / "pkg"
        shutil.copytree(build / "package", self.cwd)

    def world(self):
        world = self.root / "world"
        shutil.rmtree(world, ignore_errors=True)
        storage = tarn_harness.demo_storage()
        storage["storelib"]["controllers"][0]["package_version"] = "1.0.0-0001"
        return tarn_harness.World(world, storage=storage)

    def command(self, case, world, wrapper=()):
        args = ["-u", "-s", str(self.folders[case])]
        if wrapper:
            args = list(wrapper[1:]) + [str(self.build / "sastarnie")] + args
        return tarn_harness.sandbox_command(args, world, cwd=self.cwd, program=wrapper[0] if wrapper else None,
                                            build=self.build, keep=[self.root])

    def env(self):
        import os
        return dict(os.environ, TARN_CONFIG_DIR=str(self.config))


def measured_run(setup, case):
    """Processor seconds of the program (and gpgv) for one update."""
    world = setup.world()
    proc = subprocess.run(setup.command(case, world, [str(setup.build / "bench" / "peak_rss")]),
                          capture_output=True, env=setup.env())
    if proc.returncode != 0 or b'<Message id="0">' not in proc.stdout:
        raise SystemExit("%s: update failed (%d): %r %r" % (case, proc.returncode, proc.stdout[:300],
                                                            proc.stderr[-500:]))
    cpu = [float(l.split()[1]) for l in proc.stderr.decode().splitlines() if l.startswith("cpu_seconds ")]
    return cpu[-1]


def sha256sum_run(setup):
    """Processor seconds of sha256sum over the same image: what the digest alone costs."""
    import os
    proc = subprocess.Popen(["sha256sum", str(setup.folders["without"] / "FW1.rom")], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("sha256sum failed")
    return usage.ru_utime + usage.ru_stime


READ = re.compile(r'^(?:\d+ +)?(?:read|pread64)\(\d+<([^>]*)>.*\) = (\d+)$')


def image_bytes_read(setup, case):
    """Bytes the program read from the image file, traced with strace."""
    trace = setup.root / ("strace-%s.txt" % case)
    cmd = ["strace", "-f", "-qq", "-y", "-e", "trace=read,pread64", "-e", "signal=none", "-o", str(trace)] + \
        setup.command(case, setup.world())
    proc = subprocess.run(cmd, capture_output=True, env=setup.env())
    if proc.returncode != 0:
        raise SystemExit("%s: traced update failed (%d): %r" % (case, proc.returncode, proc.stderr[-500:]))
    image = str(setup.folders[case] / "FW1.rom")
    total = 0
    for line in trace.read_text(errors="replace").splitlines():
        m = READ.match(line)
        if m and m.group(1) == image:
            total += int(m.group(2))
    return total


def report(build, runs, size):
    with tempfile.TemporaryDirectory(prefix="tarn-bench-manifest.") as d, ThrowawayKeys() as keys:
        setup = Setup(build, Path(d), size, keys)
        cpu = {case: [] for case in CASES}
        peer = []
        for i in range(runs):
            order = CASES if i % 2 == 0 else tuple(reversed(CASES))
            for case in order:
                cpu[case].append(measured_run(setup, case))
            peer.append(sha256sum_run(setup))
        print("| folder | median processor time | paired difference to no manifest (median) | image bytes read |")
        print("|---|---|---|---|")
        base = cpu["without"]
        for case in CASES:
            diff = statistics.median(c - b for c, b in zip(cpu[case], base))
            read = image_bytes_read(setup, case) if shutil.which("strace") else -1
            print("| %s | %.1f ms | %+.1f ms (ratio of medians %.3f) | %d |" % (
                {"without": "image only", "manifest": "with SHA256SUMS",
                 "signed": "with SHA256SUMS and SHA256SUMS.gpg"}[case],
                statistics.median(cpu[case]) * 1e3, diff * 1e3,
                statistics.median(cpu[case]) / statistics.median(base), read))
        print("| `sha256sum` of the image (peer) | %.1f ms | | %d |" % (statistics.median(peer) * 1e3, size))
        print("\n%d runs of each, interleaved; one image of %d bytes, one controller updated per run. Every"
              " run digests the image while it loads it (the history records the digest), so the first row"
              " holds the digest too.\n" % (runs, size))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, default=SOURCE / "build" / "i386")
    ap.add_argument("-n", "--runs", type=int, default=11)
    ap.add_argument("--size", type=int, default=64 << 20)
    a = ap.parse_args()
    report(a.build.resolve(), a.runs, a.size)


if __name__ == "__main__":
    main()
