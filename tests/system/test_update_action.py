"""The update action end to end against RAID controllers: its exit code when the enumeration
or an image fails, where the document goes, the reboot flag of a partial flash, and that the
storage library is released only after the last device."""

import pytest

from test_raid_controllers import FLASHABLE_A, PCI_A, controller, raid_image, status_of

EXECUTION_START = '<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">'


@pytest.fixture
def update(world, run):
    """Sets the world's RAID controllers and faults; returns a runner of `-u -s FOLDER ...`."""
    def setup(controllers, faults=()):
        def change(doc):
            doc["storelib"] = {"controllers": controllers}
            doc["storelibir"] = {"controllers": []}
            doc["faults"] = list(faults)
        world.update(change)

    def go(folder, *extra):
        return run(["-u", "-s", folder, *extra])
    go.setup = setup
    return go


def one_controller():
    return [controller(0, "A", "1.0", PCI_A, 1)]


def test_update_whose_device_list_fails(world, update, images):
    update.setup(one_controller(), faults=[{"match": {"cmdType": 1, "cmd": 4, "ctrl": 0}, "status": "0x800A"}])
    folder = images({"FW1.rom": raid_image("2.0")})
    result = update(folder)
    assert (result.stdout, result.returncode) == (
        EXECUTION_START + '<SPStatus result = "false"><Message id="4">The operation failed due to a problem with '
        'a required dll.</Message></SPStatus><RebootRequired>0</RebootRequired></SVMExecution>', 2), result
    assert not world.journal(src="storelib", op="flash")


def test_image_without_a_package_version_fails_the_update(world, update, images):
    update.setup(one_controller())
    folder = images({"FW1.rom": ("raid", "no-package", {"flashable": FLASHABLE_A})})
    result = update(folder)
    assert result.returncode == 2, result
    doc = result.document()
    assert [(d.get("display"), status_of(d)) for d in doc.findall("Device")] == [("A Controller 0", ("false", "2"))]
    assert doc.find("RebootRequired").text == "0"
    assert not world.journal(src="storelib", op="flash")


def test_execution_document_goes_whole_to_the_output_file(world, update, images, tmp_path):
    update.setup(one_controller())
    folder = images({"FW1.rom": raid_image("2.0")})
    target = tmp_path / "cwd" / "exec.xml"
    target.parent.mkdir(exist_ok=True)
    target.write_text("stale " * 100)
    result = update(folder, "-o", str(target))
    assert (result.stdout, result.returncode) == ("", 0), result
    text = target.read_text()
    assert text.startswith(EXECUTION_START) and text.endswith("<RebootRequired>1</RebootRequired></SVMExecution>")
    doc = result.document(text)
    assert [status_of(d) for d in doc.findall("Device")] == [("true", "0")]


def test_partial_flash_still_asks_for_a_reboot(world, update, images):
    # The first image goes in, the controller refuses the second.
    update.setup(one_controller(), faults=[
        {"match": {"cmdType": 1, "cmd": 3, "ctrl": 0}, "skip": 1, "count": 1, "status": "0x8010"}])
    folder = images({"FW1.rom": raid_image("2.0"), "FW2.rom": raid_image("2.0")})
    result = update(folder)
    assert result.returncode == 2, result
    doc = result.document()
    assert [status_of(d) for d in doc.findall("Device")] == [("false", "2")]
    assert doc.find("RebootRequired").text == "1"
    assert [e["status"] for e in world.journal(src="storelib", op="flash")] == [0, 0x8010]


def test_library_is_released_after_the_last_device(world, update, images):
    update.setup([controller(0, "A", "1.0", PCI_A, 1), controller(1, "B", "1.0", PCI_A, 2)])
    folder = images({"FW1.rom": raid_image("2.0")})
    result = update(folder)
    assert result.returncode == 0, result
    ops = [e["op"] for e in world.journal(src="storelib")]
    assert ops.count("flash") == 2
    # Both controllers flashed, then the library closed, once, as the last command.
    assert ops[-1] == "exit" and ops.count("exit") == 1
    assert ops.index("exit") > max(i for i, op in enumerate(ops) if op == "flash")
