"""SAS host bus adapters end to end: inventory, firmware and BIOS flashing and the reset
through the MPT control driver, run in the sandbox against simulated worlds with images from
the image builder."""

import zlib

import pytest

PCI_7IRA = {"vendor": "0x1000", "device": "0x0058", "subvendor": "0x1BEE", "subdevice": "0x1F09"}
INSTALLED = "00.25.41.00.6.10.06.00"
FIRMWARE = "00.25.47.00"
BIOS = "6.12.00.00"


def adapter(ident=0, bus=5, device=0, function=0, pci=PCI_7IRA, package=INSTALLED):
    return {"id": ident, "product_name": "SAS HBX7IR Adapter", "package_version": package, "pci_ids": dict(pci),
            "pci_location": {"bus": bus, "device": device, "function": function},
            "driver_version": "3.04.07", "devices": []}


def ioc(number, bus=5, device=0, function=0, **kw):
    return dict({"number": number, "pci": {"bus": bus, "device": device, "function": function}}, **kw)


def package(fw=("good", {}), bios=("good", {}), extra=None):
    files = {"SAS1068E.FW": ("hba", fw[0], dict({"version": FIRMWARE, "product": "HBX7IRA"}, **fw[1])),
             "dllsasir.rom": ("bios", bios[0], dict({"version": BIOS}, **bios[1]))}
    files.update(extra or {})
    return files


@pytest.fixture
def hba(world, run, images, tmp_path):
    """Sets the world's adapters, MPT driver and faults, and runs the program against it."""
    class Hba:
        debug_log = tmp_path / "cwd" / "debug.log"

        def setup(self, adapters=None, iocs=None, node="present", faults=()):
            def change(doc):
                doc["storelib"] = {"controllers": []}
                doc["storelibir"] = {"controllers": adapters if adapters is not None else [adapter()]}
                doc["mpt"] = {"node": node, "iocs": iocs if iocs is not None else [ioc(0)]}
                doc["faults"] = list(faults)
            world.update(change)

        def run(self, args):
            return run(args + ["-debug", str(self.debug_log)])

        def update(self, files, args=()):
            return self.run(["-u", "-s", images(files)] + list(args))
    return Hba()


def flashes(world):
    return [(e["flash_type"], e["status"]) for e in world.journal(src="storelibir", op="flash")]


def mpt_requests(world):
    return [(e["request"], e["ioc"]) for e in world.journal(src="host", op="mpt_ioctl")]


def tools(world):
    """The MPT driver's tools started (the rollback copy after the update starts others)."""
    return [(e["tool"], e["args"]) for e in world.journal(src="host", op="exec") if e["tool"] in ("modprobe", "mknod")]


def assert_control_file_closed(world):
    opened = [e for e in world.journal(src="host", op="open", path="/dev/mptctl") if e["ok"]]
    closed = world.journal(src="host", op="close", path="/dev/mptctl")
    assert len(opened) == len(closed), (opened, closed)


def record(doc):
    (device,) = doc.findall("Device")
    status = device.find("Application/SPStatus")
    return device.find("Application/Package").get("version"), status.find("Message").get("id")


# ---- inventory -------------------------------------------------------------------------


@pytest.mark.parametrize("driver_fails", [False, True], ids=["driver-version", "driver-version-fails"])
def test_inventory_lists_the_adapter(world, hba, driver_fails):
    faults = [{"match": {"lib": "storelibir", "cmdType": 1, "cmd": 19}, "status": "0x8004"}] if driver_fails else []
    hba.setup(adapters=[adapter(bus=0x21, device=3, function=1)], faults=faults)
    result = hba.run(["-i"])
    assert result.returncode == 0, result
    doc = result.document()
    assert [(d.attrib, d.find("Application").attrib) for d in doc.findall("Device")] == [
        ({"vendorID": "1000", "deviceID": "0058", "subDeviceID": "1f09", "subVendorID": "1bee", "bus": "21",
          "device": "3", "function": "1", "display": "SAS HBX7IR Adapter Controller 0",
          "impactsTPMmeasurements": "TRUE"},
         {"componentType": "FRMW", "version": INSTALLED, "display": "SAS HBX7IR Adapter Controller 0 Firmware"})]
    assert doc.find("SPStatus") is None
    log = hba.debug_log.read_text()
    assert ("The driver version is:3.04.07" in log) != driver_fails
    assert ("SASControllerTarnDevice: Error collecting driver version" in log) == driver_fails
    # One driver-version query per adapter; nothing is flashed or reset.
    assert len(world.journal(src="storelibir", op="driver_version")) == 1
    assert flashes(world) == [] and mpt_requests(world) == []


# ---- update ----------------------------------------------------------------------------


def test_good_package_flashes_firmware_then_bios_and_resets_the_matching_ioc(world, hba, images):
    hba.setup(iocs=[ioc(0, bus=4), ioc(1, bus=5)])
    files = package()
    folder = images(files)
    result = hba.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    doc = result.document()
    assert record(doc) == (FIRMWARE + "." + BIOS, "0")
    assert doc.find("Device/Application").get("version") == INSTALLED
    assert doc.find("RebootRequired").text == "1"
    # Whole files, firmware first.
    sent = [(e["flash_type"], e["image_len"], e["image_crc32"]) for e in world.journal(src="storelibir", op="flash")]
    fw, bios = (folder / "SAS1068E.FW").read_bytes(), (folder / "dllsasir.rom").read_bytes()
    assert sent == [(0, len(fw), zlib.crc32(fw)), (1, len(bios), zlib.crc32(bios))]
    # Only the IOC at the adapter's PCI location is reset.
    assert mpt_requests(world) == [("eventquery", 0), ("iocinfo", 0), ("eventquery", 1), ("iocinfo", 1),
                                   ("diag_reset", 1)]
    assert world.state("host")["mpt_resets"] == {"1": 1}
    assert_control_file_closed(world)
    assert "SASControllerTarnDevice::updateDevice: Controller reset successful" in hba.debug_log.read_text()

    # The adapter runs the new firmware from the next run on.
    world.clear_journal()
    after = hba.run(["-i"]).document()
    assert after.find("Device/Application").get("version") == FIRMWARE + "." + BIOS
    again = hba.run(["-u", "-s", folder])
    assert record(again.document()) == (FIRMWARE + "." + BIOS, "15")
    assert flashes(world) == []


@pytest.mark.parametrize("faults, mpt, status, sent, reboot, reset", [
    # A refused firmware: no BIOS, no reset.
    ([{"cmd": 3, "status": "0x810B"}], {}, "22", [(0, 0x810B)], "0", False),
    ([{"cmd": 3, "status": "0x8111"}], {}, "1", [(0, 0x8111)], "0", False),
    ([{"cmd": 3, "status": "0x8010"}], {}, "2", [(0, 0x8010)], "0", False),
    # A refused BIOS after a good firmware: no reboot flag, no reset.
    ([{"cmd": 3, "skip": 1, "status": "0x8010"}], {}, "2", [(0, 0), (1, 0x8010)], "0", False),
    ([{"cmd": 3, "skip": 1, "status": "0x810F"}], {}, "22", [(0, 0), (1, 0x810F)], "0", False),
    # A reset that fails, or no driver at all, changes nothing in the report.
    ([], {"reset": False}, "0", [(0, 0), (1, 0)], "1", True),
    ([], {"node": "absent"}, "0", [(0, 0), (1, 0)], "1", False),
], ids=["fw-downgrade", "fw-other", "fw-invalid", "bios-invalid", "bios-downgrade", "reset-refused", "no-driver"])
def test_flash_and_reset_results(world, hba, faults, mpt, status, sent, reboot, reset):
    hba.setup(iocs=[ioc(0, **{k: v for k, v in mpt.items() if k != "node"})], node=mpt.get("node", "present"),
              faults=[dict({"match": {"lib": "storelibir", "cmdType": 1, "cmd": f["cmd"]}},
                           **{k: v for k, v in f.items() if k != "cmd"}) for f in faults])
    result = hba.update(package())
    assert result.returncode == (0 if status == "0" else 2), result
    doc = result.document()
    assert record(doc)[1] == status
    assert doc.find("RebootRequired").text == reboot
    assert flashes(world) == sent
    assert ("diag_reset", 0) in mpt_requests(world) if reset else ("diag_reset", 0) not in mpt_requests(world)
    if status != "0":
        assert mpt_requests(world) == [], "no reset after a failed flash"
    assert_control_file_closed(world)


@pytest.mark.parametrize("files, status, version", [
    # The board name matches in any letter case.
    (package(fw=("good", {"product": "hbx7ira"})), "0", FIRMWARE + "." + BIOS),
    (package(fw=("odd-size", {})), "2", FIRMWARE + "." + BIOS),
    (package(fw=("bad-checksum", {"chain": 3})), "2", FIRMWARE + "." + BIOS),
    (package(extra={"SAS2.FW": ("hba", "good", {})}), "2", FIRMWARE + "." + BIOS),
    # A BIOS version that ends at a NUL adds nothing after the point.
    (package(bios=("nul-ended", {})), "0", FIRMWARE + "."),
    (package(bios=("no-marker", {})), "16", FIRMWARE + "."),
], ids=["lower-case-board", "odd-size", "bad-checksum", "third-file", "bios-version-at-nul", "no-bios-marker"])
def test_package_checks(world, hba, files, status, version):
    hba.setup()
    result = hba.update(files)
    assert result.returncode == (0 if status == "0" else 2), result
    assert record(result.document()) == (version, status)
    assert [t for t, _ in flashes(world)] == ([0, 1] if status == "0" else [])


@pytest.mark.parametrize("fw", [("good", {"product": "HBX7IR"}), ("good", {"product": "HBX8IRA"}),
                                ("no-nvdata", {}), ("looping-chain", {"chain": 3})],
                         ids=["unknown-board", "other-board", "no-nvdata", "looping-chain"])
@pytest.mark.parametrize("subdevice", ["0x1F09", "0x0000"])
def test_image_for_another_board_skips_the_adapter_without_a_record(world, hba, fw, subdevice):
    # An unknown board stands for no adapter, also not for one whose subsystem device ID is 0.
    hba.setup(adapters=[adapter(pci=dict(PCI_7IRA, subdevice=subdevice))])
    result = hba.update(package(fw=fw))
    assert result.returncode == 0, result
    doc = result.document()
    assert doc.findall("Device") == [] and doc.find("SPStatus") is None
    assert doc.find("RebootRequired").text == "0"
    assert flashes(world) == []


def test_package_without_the_bios_image_is_not_loaded(world, hba, images):
    hba.setup()
    files = package()
    del files["dllsasir.rom"]
    result = hba.update(files)
    assert result.returncode == 2, result
    doc = result.document()
    assert doc.find("SPStatus/Message").get("id") == "9" and doc.findall("Device") == []
    assert flashes(world) == []


# ---- MPT port access -------------------------------------------------------------------


@pytest.mark.parametrize("node, execs, reset", [
    ("present", [], True),
    ("modprobe", [], True),  # the enumeration's modprobe already loaded the driver
    ("mknod", [("modprobe", ["mptctl"]), ("mknod", ["/dev/mptctl", "c", "10", "220"])], True),
    ("absent", [("modprobe", ["mptctl"]), ("mknod", ["/dev/mptctl", "c", "10", "220"])], False),
])
def test_control_node_is_loaded_or_made_when_missing(world, hba, node, execs, reset):
    hba.setup(node=node)
    result = hba.update(package())
    assert result.returncode == 0, result
    assert record(result.document())[1] == "0"
    # The enumeration loads the driver once; the reset tries again only when the node is missing.
    assert tools(world) == [("modprobe", ["mptctl"])] + execs
    assert {e["fn"] for e in world.journal(src="host", op="run") if e["args"][0] in ("modprobe", "mknod")} == \
        {"posix_spawn"}, "no fork of the image-holding program"
    assert (("diag_reset", 0) in mpt_requests(world)) == reset
    assert_control_file_closed(world)


@pytest.mark.parametrize("adapter_at, iocs, requests", [
    # IOC numbers 0 to 31 only.
    ({}, [ioc(32)], []),
    ({}, [ioc(31, bus=4), ioc(32)], [("eventquery", 31), ("iocinfo", 31)]),
    # An IOC that does not answer the event query is passed over without an information request.
    ({}, [ioc(0, event_query=False), ioc(1, bus=4)], [("eventquery", 0), ("eventquery", 1), ("iocinfo", 1)]),
    # An IOC that gives only the short information has no PCI location and is never reset,
    # not even for an adapter at bus 0, device 0, function 0.
    ({"bus": 0}, [ioc(0, bus=0, iocinfo="short")], [("eventquery", 0), ("iocinfo", 0), ("iocinfo_rev1", 0)]),
    ({"bus": 0}, [ioc(0, bus=0, iocinfo="fail")], [("eventquery", 0), ("iocinfo", 0), ("iocinfo_rev1", 0)]),
    # bus 3, device 0, function 0 is the location word 0x00000300.
    ({"bus": 3}, [ioc(0, bus=3, device=1), ioc(1, bus=3, function=1), ioc(2, bus=3)],
     [("eventquery", 0), ("iocinfo", 0), ("eventquery", 1), ("iocinfo", 1), ("eventquery", 2), ("iocinfo", 2),
      ("diag_reset", 2)]),
], ids=["ioc-32", "ioc-31-and-32", "event-query-refused", "short-information", "no-information", "location-word"])
def test_only_the_identified_ioc_is_reset(world, hba, adapter_at, iocs, requests):
    hba.setup(adapters=[adapter(**adapter_at)], iocs=iocs)
    result = hba.update(package())
    assert result.returncode == 0, result
    assert record(result.document())[1] == "0"
    assert mpt_requests(world) == requests
    assert_control_file_closed(world)
