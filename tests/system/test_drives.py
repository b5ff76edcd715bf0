"""SAS and SATA drives end to end: identification in the inventory, .fwh updates with WRITE
BUFFER, the download's retries, and the logical-drive and kernel preconditions, run in the
sandbox against simulated worlds with images from the image builder."""

import zlib

import pytest

PCI = {"vendor": "0x1000", "device": "0x0060", "subvendor": "0x1BEE", "subdevice": "0x1F0A"}
OPTIMAL = [{"target": 0, "state": 3}, {"target": 1, "state": 3}]


def sas(device_id, drive_id="12345", revision="S527", product="SIMSAS146G", **more):
    d = {"device_id": device_id, "kind": "drive", "interface": "sas", "vendor": "SIMDISK", "product": product,
         "revision": revision}
    if drive_id is not None:
        d["drive_id"] = drive_id
    d.update(more)
    return d


def sata(device_id, drive_id="15400", revision="AA0C", product="SIMSATA500G", **more):
    d = sas(device_id, drive_id, revision, product, **more)
    d.update(interface="sata", vendor="ATA")
    return d


def raid(ident, devices, lds=OPTIMAL, **more):
    c = {"id": ident, "pci_ids": PCI, "pci_location": {"bus": 3 + ident, "device": 0, "function": 0},
         "product_name": "Vireo SAS 6/i", "package_version": "6.1.1-0047", "devices": devices}
    if lds is not None:
        c["logical_drives"] = lds
    c.update(more)
    return c


def adapter(ident, devices, lds=None):
    c = raid(ident, devices, lds, product_name="SAS HBX7IR Adapter", package_version="00.25.41.00")
    c["pci_ids"] = dict(PCI, device="0x0058")
    return c


def fwh(version="S528", min_version="S500", flags=0x09, ids=("12345",), process_time=30, variant="good", **more):
    return ("drive", variant, dict(version=version, min_version=min_version, flags=flags, process_time=process_time,
                                   devices=[[i, "SIMDRIVE"] for i in ids], **more))


@pytest.fixture
def drives(world, run):
    """Sets the world's controllers (and faults, host) and runs the program against it."""
    class Drives:
        def setup(self, storelib, storelibir=(), faults=(), host=None):
            def change(doc):
                doc["storelib"] = {"controllers": list(storelib)}
                doc["storelibir"] = {"controllers": list(storelibir)}
                doc["faults"] = list(faults)
                if host is not None:
                    doc["host"] = host
            world.update(change)

        def run(self, args, **kw):
            return run(args, **kw)
    return Drives()


def write_buffers(world):
    return [e for lib in ("storelib", "storelibir") for e in world.journal(src=lib, op="scsi")
            if e["cdb"].startswith("3b")]


def records(doc):
    """(componentID, enum, version, status id) of the drive records: those with a component ID."""
    out = []
    for d in doc.findall("Device"):
        if d.get("componentID") is None:
            continue
        app = d.find("Application")
        status = app.find("SPStatus")
        out.append((d.get("componentID"), d.get("enum"), app.get("version"),
                    None if status is None else status.find("Message").get("id")))
    return out


def error_id(doc):
    errors = doc.findall("SPStatus")
    assert len(errors) == 1, errors
    return errors[0].find("Message").get("id")


# ---- inventory -------------------------------------------------------------------------


def test_inventory_identifies_sas_and_sata_drives(world, drives):
    drives.setup([raid(0, [
        sas(0),
        sata(1, drive_id="15315", product="ST3750330NS"),   # fixed table: no log page asked
        sata(2),                                            # READ LOG EXT of log 0x99
        sas(3, drive_id=None, product="SIMSAS300G"),        # no page 0xDC
        sas(4, drive_id="        ", product="SIMSAS600G"),  # page 0xDC, blank ID
        sata(5, drive_id=None, product="SIMSATA1T"),        # the log is aborted
        sas(6, drive_id="12600", product="SIMSAS900G"),     # the page 0xDC request fails
        sata(7, drive_id="15700", product="SIMSATA2T"),     # the SATA pass-through fails
        sas(8, drive_id="12800"),                           # the standard INQUIRY fails
    ])], [adapter(1, [sas(9, drive_id="12400", revision="T107", product="SIMSAS73G")])], faults=[
        {"match": {"cmdType": 6, "cmd": 0, "device": 6, "opcode": "0x12"}, "skip": 2, "count": 1,
         "scsi_status": 2},
        {"match": {"cmdType": 6, "cmd": 2, "device": 7}, "status": "0x8004"},
        {"match": {"cmdType": 6, "cmd": 0, "device": 8, "opcode": "0x12"}, "count": 1, "status": "0x8004"},
    ])
    result = drives.run(["-i"])
    assert result.returncode == 0, result
    doc = result.document()
    drive_records = [d for d in doc.findall("Device") if d.get("componentID") is not None]
    assert [(d.get("display"), d.find("Application").get("display")) for d in drive_records] == [
        (p, p + " Firmware") for p in ("SIMSAS146G", "ST3750330NS", "SIMSATA500G", "SIMSAS300G", "SIMSAS600G",
                                       "SIMSATA1T", "SIMSAS900G", "SIMSATA2T", "", "SIMSAS73G")]
    assert records(doc) == [
        ("12345", "CtrlId 0 DeviceId 0", "S527", None),
        ("15315", "CtrlId 0 DeviceId 1", "AA0C", None),
        ("15400", "CtrlId 0 DeviceId 2", "AA0C", None),
        ("00000", "CtrlId 0 DeviceId 3", "S527", None),
        ("00000", "CtrlId 0 DeviceId 4", "S527", None),
        ("00000", "CtrlId 0 DeviceId 5", "AA0C", None),
        ("00000", "CtrlId 0 DeviceId 6", "S527", None),
        ("00000", "CtrlId 0 DeviceId 7", "AA0C", None),
        ("12800", "CtrlId 0 DeviceId 8", "", None),
        ("12400", "CtrlId 1000001 DeviceId 9", "T107", None),
    ]
    assert doc.find("SPStatus") is None
    logs = world.journal(src="storelib", op="stp")
    assert [(e["device"], e["status"]) for e in logs] == [(2, 0), (5, 0), (7, 0x8004)]
    assert [(e["log"], e["ata_status"] & 1) for e in logs[:2]] == [(0x99, 0), (0x99, 1)]
    # The drive-ID page is asked only of the SAS drives that list it.
    pages = [(e["device"], int(e["cdb"][4:6], 16)) for e in world.journal(src="storelib", op="scsi")
             if e["cdb"].startswith("1201")]
    assert pages == [(0, 0x00), (0, 0xDC), (3, 0x00), (4, 0x00), (4, 0xDC), (6, 0x00), (6, 0xDC), (8, 0x00),
                     (8, 0xDC)]
    # The whole CDBs of the drives' INQUIRYs: standard data, supported pages, the drive-ID page.
    assert {e["cdb"] for e in world.journal(src="storelib", op="scsi")} == {
        "120000003800", "12010000ff00", "1201dc011e00"}


# ---- update ----------------------------------------------------------------------------


@pytest.mark.parametrize("flags, strip", [(0x09, True), (0x01, False)], ids=["strip-header", "whole-file"])
def test_listed_drives_get_one_write_buffer_each(world, drives, images, flags, strip):
    drives.setup([raid(0, [sas(0), sas(1), sata(2)])], [adapter(1, [sas(9, drive_id="12400")])])
    folder = images({"SIMSAS146G.fwh": fwh(flags=flags, process_time=30)})
    image = (folder / "SIMSAS146G.fwh").read_bytes()
    sent = image[64 + 48:] if strip else image
    result = drives.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    doc = result.document()
    # Drives the image does not list get no record.
    assert records(doc) == [("12345", "CtrlId 0 DeviceId 0", "S527", "0"),
                            ("12345", "CtrlId 0 DeviceId 1", "S527", "0")]
    assert [d.find("Application/Package").get("version") for d in doc.findall("Device")] == ["S528", "S528"]
    assert doc.find("RebootRequired").text == "0"
    writes = write_buffers(world)
    assert [(w["device"], w["cdb"], w["offset"], w["length"], w["data_crc32"], w["status"], w["scsi_status"])
            for w in writes] == [(d, "3b0500000000%06x00" % len(sent), 0, len(sent), zlib.crc32(sent), 0, 0)
                                 for d in (0, 1)]
    assert [w["delivery"] for w in writes] == ["microcode" if strip else "image"] * 2
    # The enumeration's pause, 2 s before the second drive, the longest process time once at
    # the end, after the library was closed.
    sleeps = world.journal(src="host", op="sleep")
    assert [s["seconds"] for s in sleeps] == [1, 2, 30]
    assert writes[0]["vtime_ms"] < sleeps[1]["vtime_ms"] <= writes[1]["vtime_ms"]
    exits = world.journal(src="storelib", op="exit")
    assert exits and exits[-1]["vtime_ms"] <= sleeps[2]["vtime_ms"]
    # The drives run the new microcode.
    world.clear_journal()
    after = drives.run(["-i"]).document()
    assert [r[2] for r in records(after)[:2]] == ["S528", "S528"]


def raw_fwh(payload_size, flags=0x09, drive_id=b"12345"):
    header = bytearray(64)
    header[8] = flags
    header[9:13] = b"S528"
    header[63] = 1
    return bytes(header) + drive_id.ljust(8, b"\0") + b"SIMDRIVE".ljust(40, b"\0") + bytes(payload_size)


@pytest.mark.parametrize("files, written", [
    ({"a.fwh": fwh(flags=0x03)}, False),                        # download method 2
    ({"a.fwh": fwh(flags=0x08)}, False),                        # no online download
    ({"a.fwh": fwh(variant="no-payload")}, False),              # 64 + 48 x N bytes
    ({"a.fwh": fwh(variant="short")}, False),
    ({"a.fwh": fwh(), "b.fwh": fwh()}, False),                  # not exactly one image
    ({"a.fwh": raw_fwh(0x1000000)}, False),                     # beyond the 24-bit length
    ({"a.fwh": raw_fwh(0xFFFFFF)}, True),                       # fits, but is no microcode
], ids=["method-2", "no-online", "no-payload", "short", "two-images", "too-long", "longest"])
def test_refused_images(world, drives, sim, tmp_path, files, written):
    drives.setup([raid(0, [sas(0), sata(1)])])
    folder = tmp_path / "img"
    folder.mkdir()
    for name, made in files.items():
        data = made if isinstance(made, bytes) else sim.tarn_mkimage.build(made[0], made[1], **made[2])
        (folder / name).write_bytes(data)
    result = drives.run(["-u", "-s", folder])
    assert result.returncode == 2, result
    doc = result.document()
    statuses = [r[3] for r in records(doc)]
    assert statuses and set(statuses) == {"2"}, records(doc)
    writes = write_buffers(world)
    if written:
        assert [(w["device"], w["length"], w["scsi_status"]) for w in writes] == [(0, 0xFFFFFF, 2)]
    else:
        assert writes == []


@pytest.mark.parametrize("minimum, revisions", [("BA05", ("BA04", "ba06")), ("ba05", ("BA04", "BA06")),
                                                ("BA05", ("BA04", "ba05"))], ids=["higher", "lower-case", "equal"])
def test_minimum_installed_version(world, drives, images, minimum, revisions):
    # Compared without regard to case: the lower revision is refused, the higher one and the
    # minimum itself pass.
    drives.setup([raid(0, [sas(0, revision=revisions[0]), sas(1, revision=revisions[1])])])
    folder = images({"a.fwh": fwh(version="BA07", min_version=minimum)})
    result = drives.run(["-u", "-s", folder])
    assert result.returncode == 2, result
    assert [(r[1], r[3]) for r in records(result.document())] == [
        ("CtrlId 0 DeviceId 0", "19"), ("CtrlId 0 DeviceId 1", "0")]
    assert [w["device"] for w in write_buffers(world)] == [1]


def test_current_drive_is_not_updated_unless_forced(world, drives, images):
    drives.setup([raid(0, [sas(0, revision="s528")])])
    folder = images({"a.fwh": fwh(version="S528")})
    result = drives.run(["-u", "-s", folder])
    assert result.returncode == 0, result
    assert [r[3] for r in records(result.document())] == ["15"]
    assert write_buffers(world) == []
    forced = drives.run(["-u", "-f", "-s", folder])
    assert [r[3] for r in records(forced.document())] == ["0"]
    assert len(write_buffers(world)) == 1


WRITE_BUFFER_TO_0 = {"cmdType": 6, "cmd": 0, "device": 0, "opcode": "0x3B"}


@pytest.mark.parametrize("faults, status, attempts", [
    ([{"status": "0x8017"}], "2", 4),
    ([{"status": "0x8009"}], "18", 4),
    ([{"status": "0x8017", "count": 2}], "0", 3),
    ([{"status": "0x8004"}], "2", 1),
    ([{"status": 46}], "18", 1),
    ([{"scsi_status": 2, "sense": {"key": 5, "asc": "0x26", "ascq": 2}}], "2", 1),
    ([{"status": "0x8017", "count": 1}, {"scsi_status": 2}], "2", 2),
], ids=["busy", "write-failed", "busy-twice", "other-status", "buffer-write-failed", "check-condition",
        "busy-then-check"])
def test_download_retries_and_statuses(world, drives, images, faults, status, attempts):
    drives.setup([raid(0, [sas(0)])], faults=[dict(f, match=WRITE_BUFFER_TO_0) for f in faults])
    result = drives.run(["-u", "-s", images({"a.fwh": fwh(process_time=45)})])
    assert result.returncode == (0 if status == "0" else 2), result
    assert [r[3] for r in records(result.document())] == [status]
    assert len(write_buffers(world)) == attempts
    # One second before each retry; the process time only after a successful download.
    assert world.slept() == [1] + [1] * (attempts - 1) + ([45] if status == "0" else [])


def test_useid_names_a_drive_without_an_id(world, drives, images):
    drives.setup([raid(0, [sas(0, drive_id=None, firmware_id="15999"), sas(1)])])
    folder = images({"a.fwh": fwh(ids=("15999",))})
    plain = drives.run(["-u", "-s", folder])
    assert plain.returncode == 0, plain
    assert records(plain.document()) == []
    given = drives.run(["-u", "-s", folder, "-useid", "15999"])
    assert given.returncode == 0, given
    # The drive with its own ID keeps it and is not a target.
    assert records(given.document()) == [("15999", "CtrlId 0 DeviceId 0", "S527", "0")]
    assert [w["device"] for w in write_buffers(world)] == [0]


# ---- preconditions ---------------------------------------------------------------------


@pytest.mark.parametrize("lds, faults, status", [
    ([{"target": 0, "state": 3}, {"target": 1, "state": 2}], [], "25"),
    ([{"target": 0, "state": 0}], [], "26"),
    ([{"target": 0, "state": 3}, {"target": 4, "state": 1, "reconstruct": True}], [], "27"),
    (OPTIMAL, [{"match": {"cmdType": 1, "cmd": 13}, "status": "0x8004"}], "28"),
    (OPTIMAL, [{"match": {"cmdType": 3, "cmd": 0}, "status": "0x800D"}], "28"),
    (OPTIMAL, [{"match": {"cmdType": 0, "cmd": 3, "lib": "storelibir"}, "status": "0x8005"}], "28"),
], ids=["degraded", "offline", "reconstructing", "ld-list", "ld-info", "ctrl-list"])
def test_logical_drives_at_risk_stop_every_drive_update(world, drives, images, lds, faults, status):
    drives.setup([raid(0, [sas(0)], lds=lds)], faults=faults)
    result = drives.run(["-u", "-s", images({"a.fwh": fwh()})])
    # Reported in the document only; no drive is touched.
    assert result.returncode == 0, result
    doc = result.document()
    assert [child.tag for child in doc] == ["SPStatus", "RebootRequired"]
    assert error_id(doc) == status
    assert doc.find("RebootRequired").text == "0"
    assert write_buffers(world) == []


def test_partially_degraded_drive_counts_only_by_its_reconstruction(world, drives, images):
    drives.setup([raid(0, [sas(0)], lds=[{"target": 3, "state": 1}])])
    result = drives.run(["-u", "-s", images({"a.fwh": fwh()})])
    assert [r[3] for r in records(result.document())] == ["0"]
    assert [e["target"] for e in world.journal(src="storelib", op="ld_info")] == [3]


@pytest.mark.parametrize("ir_lds, status", [([{"target": 0, "state": 2}], "25"), (OPTIMAL, None)],
                         ids=["ir-degraded", "ir-optimal"])
def test_logical_drives_of_the_ir_library_are_asked_there(world, drives, images, ir_lds, status):
    # Controller IDs differ between the libraries, so a request sent to the wrong one fails.
    drives.setup([raid(0, [sas(0)])], [adapter(3, [sas(9, drive_id="12400")], lds=ir_lds)])
    result = drives.run(["-u", "-s", images({"a.fwh": fwh()})])
    doc = result.document()
    if status:
        assert error_id(doc) == status
        assert write_buffers(world) == []
    else:
        assert [r[3] for r in records(doc)] == ["0"]
    assert [e["ctrl"] for e in world.journal(src="storelibir", op="ld_list")] == [0x1000003]
    assert [e["ctrl"] for e in world.journal(src="storelib", op="ld_list")] == [0]
    if not status:
        assert [(e["ctrl"], e["target"]) for e in world.journal(src="storelibir", op="ld_info")] == [
            (0x1000003, 0), (0x1000003, 1)]


def test_no_raid_controller_at_all_passes(world, drives, images):
    drives.setup([], [adapter(0, [sas(9)])])
    result = drives.run(["-u", "-s", images({"a.fwh": fwh()})])
    assert result.returncode == 0, result
    assert records(result.document()) == [("12345", "CtrlId 1000000 DeviceId 9", "S527", "0")]
    assert [e["status"] for e in world.journal(src="storelib", op="ctrl_list")] == [0x801A]
    assert [e["status"] for e in world.journal(src="storelibir", op="ld_list")] == [0x800E]


@pytest.mark.parametrize("host, status", [
    ({"kernel_release": "2.6.18-53.ESX"}, "30"),
    ({"kernel_release": "2.4.21-47.0.1.ELvmnix"}, "30"),
    ({"kernel_release": "2.6.18-92.ESX"}, None),
    ({"kernel_release": "2.6.9-42.ELsmp"}, None),
    ({"uname_fails": True}, "29"),
], ids=["esx-53", "vmnix", "esx-92", "not-vmware", "unreadable"])
def test_vmware_kernel_check(world, drives, images, tmp_path, host, status):
    drives.setup([raid(0, [sas(0)])], host=host)
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    result = drives.run(["-u", "-s", images({"a.fwh": fwh()})], cwd=cwd)
    assert result.returncode == 0, result
    doc = result.document()
    if status:
        assert error_id(doc) == status
        assert write_buffers(world) == []
    else:
        assert [r[3] for r in records(doc)] == ["0"]
    # Asked of the kernel itself: no uname tool, no file in the working folder.
    assert [e["ok"] for e in world.journal(src="host", op="uname")] == [status != "29"]
    assert world.journal(src="host", op="exec", tool="uname") == []
    assert list(cwd.iterdir()) == []
