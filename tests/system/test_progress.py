"""Progress on standard error: shown when it is a terminal, absent otherwise, and the
document and exit code the same either way."""

import os
import pty
import subprocess
import threading


def run_with_terminal(cmd):
    """Runs cmd with standard error on a pseudo-terminal; returns (exit, stdout, terminal text)."""
    master, terminal = pty.openpty()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal)
    os.close(terminal)
    shown = []

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO once the last process holding the terminal has gone
                break
            if not data:
                break
            shown.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    out, _ = proc.communicate(timeout=300)
    reader.join(timeout=30)
    os.close(master)
    return proc.returncode, out.decode(), b"".join(shown).decode(errors="replace")


def test_update_shows_each_device_on_a_terminal_only(sim, world, tmp_path, images, build_dir):
    folder = images(sim.demo_images()["vireo"])
    work = tmp_path / "cwd"
    work.mkdir()
    plain = sim.run(["-u", "-s", folder], world, cwd=work, build=build_dir, keep=[folder])
    assert plain.returncode == 0, plain
    assert plain.stderr == "", "nothing on standard error without a terminal"

    other = sim.demo_world(tmp_path / "world2")
    cmd = sim.sandbox_command(["-u", "-s", folder], other, cwd=work, build=build_dir, keep=[folder])
    rc, out, shown = run_with_terminal(cmd)
    assert (rc, out) == (plain.returncode, plain.stdout), "the document and exit code do not depend on it"

    names = [d.get("display") for d in plain.document().iter("Device")]
    assert names, plain
    for name in names:
        assert "sastarnie: Updating %s\n" % name in shown.replace("\r\n", "\n"), shown
        assert "sastarnie: %s: updated\n" % name in shown.replace("\r\n", "\n"), shown
