"""Device enumeration and the storage library talker end to end: lists whose count says more
than the record holds, where each library is loaded from, and that the IR library is still
enumerated when StoreLib contributes nothing."""

import pytest

from test_raid_controllers import PCI_A, controller


@pytest.fixture
def inventory(world, run):
    """Sets the world's controllers of both libraries, faults and library placement, and runs
    an inventory; asserts that the program neither crashed nor tripped a sanitizer."""
    def go(raid, adapters=(), faults=(), libraries=None, cwd=None):
        def change(doc):
            doc["storelib"] = {"controllers": list(raid)}
            doc["storelibir"] = {"controllers": list(adapters)}
            doc["faults"] = list(faults)
            if libraries is not None:
                doc["libraries"] = libraries
        world.update(change)
        result = run(["-i"], cwd=cwd)
        assert result.returncode == 0, result
        return result
    return go


def adapter(ident):
    return {"id": ident, "product_name": "SAS HBX7IR Adapter", "package_version": "00.25.41.00",
            "pci_ids": {"vendor": "0x1000", "device": "0x0058", "subvendor": "0x1BEE", "subdevice": "0x1F09"},
            "devices": []}


def enumerated(world, lib):
    """Controllers whose device list the enumeration asked for, in order."""
    return [e["ctrl"] for e in world.journal(src=lib, op="pd_list")]


def test_controller_list_is_read_up_to_its_sixteen_entries(world, inventory):
    # The caller's controller list (after the talker's own initialisation) says 17.
    raid = [controller(i, "C%d" % i, "1.0", PCI_A, i) for i in range(16)]
    corrupt = {"match": {"lib": "storelib", "cmdType": 0, "cmd": 0}, "skip": 1,
               "reply": "corrupt", "offset": 0, "xor": 0x01}
    result = inventory(raid, faults=[corrupt])
    assert len(result.document().findall("Device")) == 16
    assert enumerated(world, "storelib") == list(range(16))


def test_device_list_is_read_up_to_its_256_entries(world, inventory):
    # One tape, and a count of 257: the entries after the tape are zero (disks with ID 0,
    # which the controller does not know), the one after the record's end does not exist.
    raid = [dict(controller(0, "A", "1.0", PCI_A, 1), devices=[{"device_id": 7, "kind": "other", "scsi_type": 1}])]
    corrupt = {"match": {"cmdType": 1, "cmd": 4}, "reply": "corrupt", "offset": 5, "xor": 0x01}
    result = inventory(raid, faults=[corrupt])
    assert [d.get("display") for d in result.document().findall("Device")] == ["A Controller 0"]
    looked_up = [e["device"] for e in world.journal(src="storelib", op="pd_info")]
    assert len(looked_up) <= 255 and set(looked_up) <= {0}


def test_system_library_folder_is_searched_before_the_current_folder(world, inventory, build_dir, tmp_path):
    # A file of each library's name in the current folder that is the other library, so it
    # lacks the entry point: loading it instead of the one in /lib loses that library.
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    libs = build_dir / "sim" / "storelib"
    (cwd / "libstorelib.so").symlink_to(libs / "libstorelibir.so")
    (cwd / "libstorelibir.so").symlink_to(libs / "libstorelib.so")
    result = inventory([controller(0, "A", "1.0", PCI_A, 1)], adapters=[adapter(0)],
                       libraries={"storelib": "lib", "storelibir": "lib"}, cwd=cwd)
    assert "A Controller 0" in [d.get("display") for d in result.document().findall("Device")]
    assert enumerated(world, "storelib") == [0]
    assert enumerated(world, "storelibir") == [0x1000000]


@pytest.mark.parametrize("storelib", [
    {"libraries": {"storelib": "absent", "storelibir": "lib"}},
    {"faults": [{"match": {"lib": "storelib", "cmdType": 0, "cmd": 0}, "status": "0x8005"}]},
    {"raid": []},
], ids=["library-missing", "initialisation-fails", "no-controller"])
def test_ir_library_is_enumerated_whatever_storelib_gives(world, inventory, storelib):
    inventory(storelib.get("raid", [controller(0, "A", "1.0", PCI_A, 1)]), adapters=[adapter(0)],
              faults=storelib.get("faults", ()), libraries=storelib.get("libraries"))
    assert enumerated(world, "storelib") == []
    assert enumerated(world, "storelibir") == [0x1000000]
