"""Bad input from outside the program: hostile texts in images and controllers, planted
links, oversized images, the program's own output among its images, repeated IDs, closed or
full outputs and code placed in the working folder. Each case runs the real program in the
sandbox with the input that once went wrong."""

import os
import shutil
import subprocess
import tempfile
import zlib
from pathlib import Path

import pytest

PCI = {"vendor": "0x1000", "device": "0x0060", "subvendor": "0x1BEE", "subdevice": "0x1F0A"}
FLASHABLE = "1000:0060:1bee:1f0a"
SUB = "\ufffd"
INVENTORY_EMPTY = '<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"></SVMInventory>'


def controller(ident=0, name="Vireo SAS 6/i", package="6.1.1-0047", devices=()):
    return {"id": ident, "product_name": name, "package_version": package, "pci_ids": PCI,
            "pci_location": {"bus": 3, "device": 0, "function": 0}, "devices": list(devices)}


def raid_image(package, **params):
    return ("raid", "good", dict(package=package, flashable=FLASHABLE, **params))


@pytest.fixture
def server(world, run):
    """Sets the world's RAID controllers and runs the program in the sandbox."""
    class Server:
        def setup(self, controllers, libraries=None):
            def change(doc):
                doc["storelib"] = {"controllers": controllers}
                doc["storelibir"] = {"controllers": []}
                doc["faults"] = []
                if libraries is not None:
                    doc["libraries"] = libraries
            world.update(change)

        def run(self, args, **kw):
            return run(args, **kw)
    return Server()


def flashes(world):
    return world.journal(src="storelib", op="flash")


# ---- texts ------------------------------------------------------------------------------


@pytest.mark.parametrize("package, shown", [
    (b"6.3\x0c-0013", "6.3" + SUB + "-0013"),       # a control byte
    (b"6.3\xe9-0013", "6.3" + SUB + "-0013"),       # a Latin-1 byte, no UTF-8
    (b"6.4\x1b[2J", "6.4" + SUB + "[2J"),           # a terminal escape
], ids=["form-feed", "latin-1", "escape"])
def test_package_version_of_an_image_comes_out_well_formed(world, server, images, package, shown):
    server.setup([controller()])
    folder = images({"FW1.rom": raid_image(package)})
    result = server.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    # document() has libxml2 and Python's parser read the bytes as written.
    doc = result.document()
    assert doc.find("Device/Application/Package").get("version") == shown
    assert b"\x1b" not in result.stdout_bytes
    assert len(flashes(world)) == 1
    # The simulated controller keeps the bytes it was given ({"hex": ...} where not UTF-8).
    kept = world.state()["controllers"]["storelib:0"]["package_version"]
    assert (bytes.fromhex(kept["hex"]) if isinstance(kept, dict) else kept.encode()) == package

    # The controller reports the flashed package from now on, bytes and all.
    world.clear_journal()
    after = server.run(["-i"])
    assert after.returncode == 0, after
    assert after.document().find("Device/Application").get("version") == shown


def test_controller_texts_come_out_well_formed(world, server):
    server.setup([controller(name="Vireo\x1b[2J\x7f", package={"hex": "362e31ff2d3030c328"})])
    result = server.run(["-i"])
    assert result.returncode == 0, result
    device = result.document().find("Device")
    assert device.get("display") == "Vireo" + SUB + "[2J" + SUB + " Controller 0"
    assert device.find("Application").get("version") == "6.1" + SUB + "-00" + SUB + "("
    assert b"\x1b" not in result.stdout_bytes and b"\xff" not in result.stdout_bytes


# ---- log files ----------------------------------------------------------------------------


@pytest.mark.parametrize("plant", ["link", "hard link", "fifo"])
def test_debug_log_is_no_planted_file(world, server, tmp_path, plant):
    server.setup([])
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    log = cwd / "debug.log"
    if plant == "link":
        log.symlink_to(victim)
    elif plant == "hard link":
        os.link(victim, log)  # truncating the log would truncate the victim
    else:
        os.mkfifo(log)  # opening it for writing would wait for a reader
    result = server.run(["-i", "-debug"], cwd=cwd, timeout=60)
    # The run goes on as when the log cannot be opened.
    assert (result.stdout, result.returncode) == ("Error opening debug log file.\n" + INVENTORY_EMPTY, 0), result
    assert victim.read_text() == "precious\n"
    assert log.is_symlink() == (plant == "link")


# ---- image size ---------------------------------------------------------------------------


def test_image_beyond_the_32_bit_size_is_refused_before_anything_is_sent(world, server, images):
    server.setup([controller()])
    folder = images({"FW1.rom": raid_image("6.2.0-0013")})
    # 4 GiB + 321 bytes, sparse: its header and tags are those of a good image.
    os.truncate(folder / "FW1.rom", (1 << 32) + 321)
    result = server.run(["-u", "-s", folder])
    assert result.returncode == 2, result
    doc = result.document()
    assert [(e.tag, e.find("Message").get("id")) for e in doc.findall("SPStatus")] == [("SPStatus", "11")]
    assert doc.find("Device") is None
    assert flashes(world) == []


# ---- the output file ----------------------------------------------------------------------


@pytest.mark.parametrize("output, images_flashed, status", [
    ("FW2.rom", ["FW1.rom"], None),         # a new file with an image's name
    ("FW1.rom", [], "9"),                   # the image itself: never read, replaced at the end
    ("report.xml", ["FW1.rom"], None),      # an earlier report beside the images
])
def test_output_in_the_image_folder_is_never_an_image(world, server, images, output, images_flashed, status):
    server.setup([controller()])
    folder = images({"FW1.rom": raid_image("6.2.0-0013")})
    image = (folder / "FW1.rom").read_bytes()
    if output == "report.xml":
        (folder / output).write_text("an earlier report")
    target = folder / output
    result = server.run(["-u", "-s", folder, "-o", target])
    assert result.stdout == "", result
    assert [e["image_crc32"] for e in flashes(world)] == [zlib.crc32(image) for _ in images_flashed]
    doc = result.document(target.read_bytes())
    assert doc.tag == "SVMExecution"
    if status:
        assert doc.find("SPStatus/Message").get("id") == status
    # Nothing but the document is left behind.
    assert sorted(p.name for p in folder.iterdir()) == sorted({"FW1.rom", output})


def test_output_through_a_link_replaces_the_file_and_keeps_the_link(world, server, tmp_path):
    server.setup([controller()])
    real = tmp_path / "reports" / "inventory.xml"
    real.parent.mkdir()
    real.write_text("old")
    real.chmod(0o640)
    link = tmp_path / "latest.xml"
    link.symlink_to(real)
    result = server.run(["-i", "-o", link])
    assert (result.stdout, result.returncode) == ("", 0), result
    assert link.is_symlink()
    assert result.document(real.read_bytes()).find("Device") is not None
    assert real.stat().st_mode & 0o777 == 0o640


def test_output_file_that_cannot_be_replaced_still_gets_the_document(world, server):
    # A file mounted at the name cannot be renamed over: here the sandbox's bind mount of a
    # kept file under /tmp, as a container would mount a caller's file.
    server.setup([controller()])
    folder = Path(tempfile.mkdtemp(prefix="tarn-out-", dir="/tmp"))
    try:
        target = folder / "inventory.xml"
        target.write_text("an earlier inventory")
        result = server.run(["-i", "-o", target])
        assert (result.stdout, result.returncode, result.stderr) == ("", 0, ""), result
        assert result.document(target.read_bytes()).find("Device") is not None
    finally:
        shutil.rmtree(folder)


def test_output_file_that_cannot_be_written_is_reported(world, server):
    server.setup([controller()])
    result = server.run(["-u", "-s", "/nonexistent", "-o", "/dev/full"])
    assert result.returncode == 0, result
    assert "sastarnie: the document cannot be written to /dev/full: No space left on device\n" in result.stderr
    assert result.stderr.count("document cannot be written") == 1


@pytest.mark.parametrize("stdout, shown", [
    ("closed pipe", "Broken pipe"),  # what "| head -c 0" leaves
    ("/dev/full", "No space left on device"),
])
def test_standard_output_that_fails_neither_kills_the_run_nor_keeps_the_libraries(
        world, server, sim, build_dir, tmp_path, stdout, shown):
    server.setup([controller()])
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    if stdout == "closed pipe":
        reader, writer = os.pipe()
        os.close(reader)
    else:
        writer = os.open(stdout, os.O_WRONLY)
    try:
        proc = subprocess.run(sim.sandbox_command(["-i"], world, cwd=cwd, build=build_dir), stdout=writer,
                              stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(writer)
    stderr = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, stderr
    assert stderr.count("sastarnie: the document cannot be written to standard output: " + shown + "\n") == 1, stderr
    assert [e["status"] for e in world.journal(src="storelib", op="exit")] == [0]


# ---- repeated IDs -------------------------------------------------------------------------


def test_repeated_controller_and_device_ids_are_taken_once(world, server, images, tmp_path):
    disks = [{"device_id": 5, "kind": "drive", "interface": "sas", "product": "SIMSAS73G", "revision": "T107"},
             {"device_id": 6, "kind": "other", "scsi_type": 1, "product": "SIMTAPE"}]
    server.setup([controller(devices=disks + disks[:1])] * 3)
    folder = images({"FW1.rom": raid_image("6.2.0-0013")})
    result = server.run(["-u", "-s", folder, "-debug"])
    assert result.returncode == 0, result
    assert len(result.document().findall("Device")) == 1
    assert [e["ctrl"] for e in flashes(world)] == [0]
    assert [e["device"] for e in world.journal(src="storelib", op="pd_info")] == [5]
    log = (tmp_path / "cwd" / "debug.log").read_text()
    assert log.count("ctrlid:0 index:1 repeats an earlier entry of the list, taken once") == 1
    assert log.count("deviceID=5 repeats an earlier entry of the list, taken once") == 1


# ---- descriptors of child programs --------------------------------------------------------


def test_child_programs_get_no_descriptor_of_the_run(world, server, tmp_path):
    server.setup([controller()])
    out = tmp_path / "inventory.xml"
    result = server.run(["-i", "-debug", "-o", out])
    assert result.returncode == 0, result
    started = world.journal(src="host", op="exec")
    assert [e["tool"] for e in started] == ["modprobe"]
    assert started[0]["fds"] == []


# ---- code from the working folder ---------------------------------------------------------


@pytest.mark.parametrize("folder_mode, library_mode, reason", [
    (0o755, 0o755, None),
    (0o777, 0o755, "./libstorelib.so: its folder . is writable by others (mode 0777)"),
    (0o1777, 0o755, "./libstorelib.so: its folder . is writable by others (mode 1777)"),
    (0o755, 0o666, "./libstorelib.so is writable by others (mode 0666)"),
])
def test_library_in_the_working_folder_is_loaded_only_when_nobody_else_could_plant_it(
        world, server, build_dir, tmp_path, folder_mode, library_mode, reason):
    server.setup([controller()], libraries={"storelib": "cwd", "storelibir": "absent"})
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    library = cwd / "libstorelib.so"
    library.write_bytes((build_dir / "sim" / "storelib" / "libstorelib.so").read_bytes())
    library.chmod(library_mode)
    cwd.chmod(folder_mode)
    try:
        result = server.run(["-i", "-debug", str(tmp_path / "debug.log")], cwd=cwd)
    finally:
        cwd.chmod(0o755)
    assert result.returncode == 0, result
    log = (tmp_path / "debug.log").read_text()
    devices = result.document().findall("Device")
    if reason is None:
        assert len(devices) == 1
        assert "not loading" not in log
    else:
        assert devices == []
        assert world.journal(src="storelib") == []
        assert "ProcessLibCommand 1: not loading " + reason + "\n" in log
