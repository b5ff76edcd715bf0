"""Which package.xml the rollback copy is filed under: the package's own, beside its images,
before the one of the folder the program runs in; and what a run without any says."""

import os
import pty
import shutil
import subprocess

import pytest

REDHAT5 = {"/etc/redhat-release": "Red Hat Enterprise Linux Server release 5.3 (Tikanga)\n"}
PACKAGE_XML = ('<?xml version="1.0"?><SoftwareComponent><SupportedDevices>'
               '<Device componentID="%s"/></SupportedDevices></SoftwareComponent>')
NO_PACKAGE_XML = "no package.xml in the image folder or the current folder"


@pytest.fixture
def setup(world, sim, build_dir, images, tmp_path):
    """A world with a full store, a package folder (the run's working folder) and a RAID package."""
    world.write("management.json", sim.demo_management())
    world.write("sandbox-os.json", {"files": REDHAT5})
    pkg = tmp_path / "pkg"
    shutil.copytree(build_dir / "package", pkg)
    folder = images({"FW1.rom": ("raid", "good", {"package": "6.2.0-0013", "flashable": "1000:0060:1bee:1f0a"})})
    return pkg, folder


def stored(world):
    root = world.path / "partitions" / "KRS022"
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.is_dir() else []


@pytest.mark.parametrize("in_images, in_cwd, folder_id", [
    ("7C3E", "0A91", "7C3E"),  # the package being applied, not the one of the working folder
    (None, "0A91", "0A91"),    # no package.xml with the images: the working folder's
], ids=["image-folder", "working-folder"])
def test_the_copy_is_filed_under_the_applied_packages_id(world, run, setup, in_images, in_cwd, folder_id):
    pkg, folder = setup
    (pkg / "package.xml").write_text(PACKAGE_XML % in_cwd)
    if in_images:
        (folder / "package.xml").write_text(PACKAGE_XML % in_images)
    result = run(["-u", "-s", folder], cwd=pkg, keep=[folder])
    assert result.returncode == 0, result
    assert stored(world) == [folder_id, folder_id + "/current", folder_id + "/current/FW1.rom",
                             folder_id + "/current/package.xml"]
    copied = world.path / "partitions" / "KRS022" / folder_id / "current" / "package.xml"
    assert copied.read_text() == PACKAGE_XML % folder_id


def test_without_package_xml_the_run_says_why_the_copy_is_missing(world, sim, build_dir, setup):
    pkg, folder = setup
    (pkg / "package.xml").unlink()
    # The person at a terminal: standard error is a pty.
    leader, follower = pty.openpty()
    proc = subprocess.run(sim.sandbox_command(["-u", "-s", folder, "-debug", "dbg.log"], world, cwd=pkg,
                                              build=build_dir, keep=[folder]),
                          stdout=subprocess.PIPE, stderr=follower, timeout=300)
    os.close(follower)
    terminal = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:
            break
        if not chunk:
            break
        terminal += chunk
    os.close(leader)
    assert stored(world) == []
    assert ("the rollback copy into the embedded store was not made: %s (KAL error 53)" % NO_PACKAGE_XML
            in terminal.decode(errors="replace")), terminal
    debug = (pkg / "dbg.log").read_text()
    assert "TarnWrapper::UpdateRollBackRepository:AddNFile failed rc:53\n" in debug
    assert "KAL_PACKAGEXMLERROR (53): %s; the rollback copy is not made" % NO_PACKAGE_XML in debug

    # The document and the exit code are those of the same update on a server without a store.
    (world.path / "management.json").unlink()
    (world.path / "state" / "storage.json").unlink(missing_ok=True)
    other = sim.run(["-u", "-s", folder, "-debug", "dbg.log"], world, cwd=pkg, build=build_dir, keep=[folder])
    assert (proc.stdout, proc.returncode) == (other.stdout_bytes, other.returncode) == (proc.stdout, 0)
