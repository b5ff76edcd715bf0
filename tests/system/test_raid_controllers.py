"""RAID controllers end to end: inventory and update of the storage library's controllers,
run in the sandbox against simulated worlds with images from the image builder."""

import os
import zlib

import pytest

PCI_A = {"vendor": "0x1000", "device": "0x0060", "subvendor": "0x1BEE", "subdevice": "0x1F0A"}
PCI_B = {"vendor": "0x1000", "device": "0x0079", "subvendor": "0x1BEE", "subdevice": "0x1F16"}
FLASHABLE_A = "1000:0060:1bee:1f0a"
FLASHABLE_B = "1000:0079:1BEE:1F16"  # upper-case digits match as well


def controller(ident, name, package, pci, bus, components=()):
    return {"id": ident, "product_name": name, "package_version": package, "pci_ids": pci,
            "pci_location": {"bus": bus, "device": 0, "function": 0}, "components": list(components),
            "devices": []}


def two_controllers():
    return [
        controller(0, "Vireo SAS 6/i", "6.1.1-0047", PCI_A, 16),
        controller(1, "Vireo SAS 8e", "", PCI_B, 3,
                   [{"name": "BIOS", "version": "2.01.00"}, {"name": "APP", "version": "1.03.00"}]),
    ]


@pytest.fixture
def raid(world, run):
    """Sets the world's RAID controllers (and faults) and runs the program against it."""
    class Raid:
        def setup(self, controllers, faults=(), libraries=None):
            def change(doc):
                doc["storelib"] = {"controllers": controllers}
                doc["storelibir"] = {"controllers": []}
                doc["faults"] = list(faults)
                if libraries is not None:
                    doc["libraries"] = libraries
            world.update(change)

        def run(self, args):
            return run(args)
    return Raid()


def sent(world, op):
    return world.journal(src="storelib", op=op)


def records(doc):
    return [(d.attrib, d.find("Application").attrib) for d in doc.findall("Device")]


def status_of(device):
    status = device.find("Application/SPStatus")
    return status.get("result"), status.find("Message").get("id")


# ---- inventory -------------------------------------------------------------------------


def test_inventory_lists_every_controller(world, raid):
    raid.setup(two_controllers())
    result = raid.run(["-i"])
    assert result.returncode == 0, result
    doc = result.document()
    assert doc.tag == "SVMInventory"
    assert records(doc) == [
        ({"vendorID": "1000", "deviceID": "0060", "subDeviceID": "1f0a", "subVendorID": "1bee", "bus": "10",
          "device": "0", "function": "0", "display": "Vireo SAS 6/i Controller 0", "impactsTPMmeasurements": "TRUE"},
         {"componentType": "FRMW", "version": "6.1.1-0047", "display": "Vireo SAS 6/i Controller 0 Firmware"}),
        # A blank package version: the level of the APP component.
        ({"vendorID": "1000", "deviceID": "0079", "subDeviceID": "1f16", "subVendorID": "1bee", "bus": "3",
          "device": "0", "function": "0", "display": "Vireo SAS 8e Controller 1", "impactsTPMmeasurements": "TRUE"},
         {"componentType": "FRMW", "version": "1.03.00", "display": "Vireo SAS 8e Controller 1 Firmware"}),
    ]
    assert doc.find("SPStatus") is None
    assert not sent(world, "flash")


@pytest.mark.parametrize("cmd", [0, 11], ids=["information", "pci-location"])
def test_controller_whose_information_fails_is_left_out(world, raid, cmd):
    raid.setup(two_controllers(), faults=[{"match": {"cmdType": 1, "cmd": cmd, "ctrl": 0}, "status": "0x8004"}])
    result = raid.run(["-i"])
    assert result.returncode == 0, result
    doc = result.document()
    assert [d.get("display") for d in doc.findall("Device")] == ["Vireo SAS 8e Controller 1"]
    # The error element comes after the records.
    assert [child.tag for child in doc] == ["Device", "SPStatus"]
    error = doc.find("SPStatus")
    assert error.get("result") == "false" and error.find("Message").get("id") == "1"


def test_unreadable_device_list_fails_the_inventory(world, raid):
    raid.setup(two_controllers(), faults=[{"match": {"cmdType": 1, "cmd": 4, "ctrl": 0}, "status": "0x800A"}])
    result = raid.run(["-i"])
    assert result.returncode == 1, result
    doc = result.document()
    assert [child.tag for child in doc] == ["SPStatus"]
    assert doc.find("SPStatus/Message").get("id") == "4"
    # The enumeration stops at the failing controller.
    assert [e["ctrl"] for e in sent(world, "ctrl_info")] == [0]


def test_no_storage_library_gives_the_empty_inventory(world, raid):
    raid.setup(two_controllers(), libraries={"storelib": "absent", "storelibir": "absent"})
    result = raid.run(["-i"])
    assert (result.stdout, result.returncode) == (
        '<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"></SVMInventory>', 0), result
    assert world.journal(src="storelib") == []


# ---- update ----------------------------------------------------------------------------


def raid_image(package, flashable=FLASHABLE_A, **params):
    return ("raid", "good", dict(package=package, flashable=flashable, **params))


def flash_order(folder):
    """The image set's order: the folder listing's, of the FW*.rom entries."""
    names = [n for n in os.listdir(folder) if n.lower().startswith("fw") and n.lower().endswith(".rom")]
    return [(n, (folder / n).read_bytes()) for n in names]


def test_out_of_date_controller_is_flashed_with_every_image(world, raid, images):
    raid.setup(two_controllers()[:1])
    folder = images({"FW1.rom": raid_image("6.2.0-0013", page=1, loc=0x1FF80),
                     "FW2.rom": raid_image("6.2.0-0099", size=5000),
                     "FW3.rom": raid_image("6.2.0-0077", check_word="1078")})
    result = raid.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    doc = result.document()
    assert doc.tag == "SVMExecution"
    device = doc.find("Device")
    assert device.get("display") == "Vireo SAS 6/i Controller 0"
    assert device.find("Application").get("version") == "6.1.1-0047"
    assert device.find("Application/Package").get("version") == "6.2.0-0013"  # from FW1.rom
    assert status_of(device) == ("true", "0")
    assert doc.find("RebootRequired").text == "1"

    flashes = sent(world, "flash")
    expected = flash_order(folder)
    assert [(e["ctrl"], e["flash_type"], e["image_len"], e["image_crc32"]) for e in flashes] == [
        (0, 0, len(data), zlib.crc32(data)) for _, data in expected]
    # The controller runs the new package after the restart.
    world.clear_journal()
    after = raid.run(["-i"]).document()
    assert after.find("Device/Application").get("version") == {
        "FW1.rom": "6.2.0-0013", "FW2.rom": "6.2.0-0099", "FW3.rom": "6.2.0-0077"}[expected[-1][0]]


def test_current_controller_is_not_flashed_unless_forced(world, raid, images):
    raid.setup(two_controllers()[:1])
    folder = images({"FW1.rom": raid_image("6.1.1-0047")})
    result = raid.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    device = result.document().find("Device")
    assert status_of(device) == ("true", "15")
    assert result.document().find("RebootRequired").text == "0"
    assert not sent(world, "flash")

    # Forced, even an older image goes in.
    older = images({"FW1.rom": raid_image("6.0.0-0001")}, name="older")
    forced = raid.run(["-u", "-f", "-s", older])
    assert forced.returncode == 0, forced
    assert status_of(forced.document().find("Device")) == ("true", "0")
    assert [e["image_version"] for e in sent(world, "flash")] == ["6.0.0-0001"]


def test_only_controllers_the_image_names_are_reported(world, raid, images):
    raid.setup(two_controllers())
    folder = images({"FW1.rom": raid_image("9.0.0-0001", flashable=FLASHABLE_B)})
    result = raid.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    doc = result.document()
    assert [d.get("display") for d in doc.findall("Device")] == ["Vireo SAS 8e Controller 1"]
    assert [e["ctrl"] for e in sent(world, "flash")] == [1]


def test_version_5_controller_refuses_a_two_file_package(world, raid, images):
    raid.setup([controller(0, "Vireo SAS 5/i", "5.2.1-0066", PCI_A, 1)])
    folder = images({"FW1.rom": raid_image("6.2.0-0013"), "FW2.rom": raid_image("6.2.0-0013")})
    result = raid.run(["-u", "-s", folder])
    assert result.returncode == 2, result
    assert status_of(result.document().find("Device")) == ("false", "2")
    assert not sent(world, "flash")

    single = images({"FW1.rom": raid_image("6.2.0-0013")}, name="single")
    ok = raid.run(["-u", "-s", single])
    assert ok.returncode == 0, ok
    assert status_of(ok.document().find("Device")) == ("true", "0")


def test_refused_flashes(world, raid, images):
    # Two controllers of the same model, so that one image fits both.
    raid.setup([controller(0, "A", "1.0", PCI_A, 1), controller(1, "B", "1.0", PCI_A, 2)], faults=[
        {"match": {"cmdType": 1, "cmd": 3, "ctrl": 0}, "status": "0x8010"},
        {"match": {"cmdType": 1, "cmd": 3, "ctrl": 1}, "status": "0x8020"},
    ])
    folder = images({"FW1.rom": raid_image("2.0"), "FW2.rom": raid_image("2.0")})
    result = raid.run(["-u", "-s", folder])
    assert result.returncode == 2, result
    doc = result.document()
    assert [(d.get("display"), status_of(d)) for d in doc.findall("Device")] == [
        ("A Controller 0", ("false", "2")), ("B Controller 1", ("false", "1"))]
    assert doc.find("RebootRequired").text == "0"
    # A refused file ends the controller's update: one flash command each.
    assert [e["ctrl"] for e in sent(world, "flash")] == [0, 1]


def test_folder_without_a_recognised_image(world, raid, images):
    raid.setup(two_controllers())
    folder = images({"FW1.bin": raid_image("9.0")})
    result = raid.run(["-u", "-s", folder])
    assert (result.stdout, result.returncode) == (
        '<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><SPStatus result = "false">'
        '<Message id="9">The operation failed since the image file was not found.</Message></SPStatus>'
        '<RebootRequired>0</RebootRequired></SVMExecution>', 0), result
    assert not sent(world, "flash")


def test_image_folder_entry_that_is_no_file(world, raid, images, tmp_path):
    raid.setup(two_controllers())
    folder = images({"FW1.rom": raid_image("9.0")})
    (folder / "FW2.rom").mkdir()
    result = raid.run(["-u", "-s", folder])
    assert result.returncode == 2, result
    doc = result.document()
    assert doc.find("SPStatus/Message").get("id") == "10"
    assert doc.find("Device") is None
    assert not sent(world, "flash")


def test_waits_of_an_update(world, raid, images):
    raid.setup([controller(0, "A", "1.0", PCI_A, 1), controller(1, "B", "1.0", PCI_A, 2)])
    # A host none of whose release files the rollback hand-off knows: it restarts no
    # daemons, so the waits are the update's own.
    world.write("sandbox-os.json", {"files": {}})
    folder = images({"FW1.rom": raid_image("2.0")})
    result = raid.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    assert [status_of(d) for d in result.document().findall("Device")] == [("true", "0"), ("true", "0")]
    # The enumeration's pause only: no wait before the first update, none between the two
    # (the family's delay is 0) and no processing time after them.
    sleeps = world.journal(src="host", op="sleep")
    assert [e["seconds"] for e in sleeps] == [1.0]
    flashes = sent(world, "flash")
    assert len(flashes) == 2
    assert sleeps[0]["vtime_ms"] <= flashes[0]["vtime_ms"]


def test_inventory_lists_every_family_of_the_demo_world(world, raid):
    # The demo world: drives, a backplane and an enclosure behind the RAID controller, and a
    # SAS adapter with a drive on the IR library.
    result = raid.run(["-i"])
    assert result.returncode == 0, result
    doc = result.document()
    # Each library's controllers with the devices behind them; the backplane and the enclosure
    # list one record per present module.
    assert [d.get("display") for d in doc.findall("Device")] == [
        "Vireo SAS 6/i Integrated Controller 0", "SIMSAS146G", "SIMSAS146G", "SIMSATA500G",
        "SAS/SATA Backplane 0:0 Alcove", "SAS/SATA Backplane 0:0 Backplane", "Cask QX2000-0 EMM-0",
        "Cask QX2000-0 EMM-1", "SAS HBX7IR Adapter Controller 0", "SIMSAS73G"]
    assert doc.find("SPStatus") is None
    # Every attached device was classified from its device information.
    assert [e["device"] for e in sent(world, "pd_info")] == [0, 1, 2, 32, 40]
    assert [e["ctrl"] for e in world.journal(src="storelibir", op="pd_list")] == [0x1000000]
    assert [e["device"] for e in world.journal(src="storelibir", op="pd_info")] == [9]
    # The enumeration loads the MPT control driver and pauses once.
    assert [e["tool"] for e in world.journal(src="host", op="exec")] == ["modprobe"]
    assert world.slept() == [1.0]


@pytest.mark.parametrize("library_status, status", [
    (0x800E, "1"), (0x800F, "2"), (0x8014, "2"), (0x8015, "1"),
], ids=lambda v: hex(v) if isinstance(v, int) else v)
def test_edges_of_the_refusal_range(world, raid, images, library_status, status):
    raid.setup([controller(0, "A", "1.0", PCI_A, 1)],
               faults=[{"match": {"cmdType": 1, "cmd": 3}, "status": hex(library_status)}])
    result = raid.run(["-u", "-s", images({"FW1.rom": raid_image("2.0")})])
    assert result.returncode == 2, result
    assert status_of(result.document().find("Device")) == ("false", status)
