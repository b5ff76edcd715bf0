"""Backplanes and storage enclosures end to end: their inventory records, the page-4
firmware download as the simulated devices receive it, and the per-module results."""

import pytest

BACKPLANE = {"device_id": 32, "kind": "backplane", "vendor": "SIMVEND", "product": "SAS/SATA BP",
             "backplane": "1.04", "alcove": "1.04", "start_block": 16, "not_ready_ms": 2000}
ENCLOSURE = {"device_id": 40, "kind": "enclosure", "vendor": "SIMVEND", "product": "QX2000",
             "serial": "SVC0A1B2", "tpi": "0x5000C50011223340", "emm": ["1.04", "1.04"], "not_ready_ms": 10000}


def controller(ident, devices, bus=3):
    return {"id": ident, "product_name": "Vireo SAS 6/i", "package_version": "6.1.1-0047",
            "pci_ids": {"vendor": "0x1000", "device": "0x0060", "subvendor": "0x1BEE", "subdevice": "0x1F0A"},
            "pci_location": {"bus": bus, "device": 0, "function": 0}, "components": [], "devices": devices}


def device(base, **changes):
    d = dict(base)
    d.update(changes)
    return d


@pytest.fixture
def server(world, run):
    """Sets the RAID controllers (and faults) of the world and runs the program against it."""
    class Server:
        def setup(self, controllers, faults=(), ir=()):
            def change(doc):
                doc["storelib"] = {"controllers": controllers}
                doc["storelibir"] = {"controllers": list(ir)}
                doc["faults"] = list(faults)
            world.update(change)

        def run(self, args):
            return run(args)
    return Server()


def modules(doc):
    """(display, installed version, status id) of every module record."""
    out = []
    for d in doc.findall("Device"):
        if d.get("componentID") is None:
            continue  # the controller
        app = d.find("Application")
        status = app.find("SPStatus/Message")
        out.append((d.get("display"), app.get("version"), None if status is None else status.get("id")))
    return out


def diag(world, device_id, kind=None):
    """SEND DIAGNOSTIC page-4 requests that reached one device, in order."""
    entries = [e for e in world.journal(src="storelib", op="scsi")
               if e.get("device") == device_id and e.get("cdb", "").startswith("1d")]
    return [e for e in entries if kind is None or e.get("diag") == kind]


def bp_image(version="1.05", **params):
    return {"bpflsh.bin": ("enclosure", params.pop("variant", "good"),
                           dict(version=version, start_addr=16, payload_size=130, **params))}


def qx_image(name="QX2000A05.bin", version="1.05", **params):
    return {name: ("enclosure", params.pop("variant", "good"), dict(version=version, payload_size=300, **params))}


# ---- inventory -------------------------------------------------------------------------


def test_inventory_shows_present_modules_and_one_object_per_enclosure(server):
    server.setup([
        controller(0, [device(BACKPLANE, backplane="2.0b", alcove="0.00"), ENCLOSURE,
                       device(ENCLOSURE, device_id=41, product="QX2100", serial="SVC9", tpi="0x5000C50099999900")]),
        # The same enclosure through its other module (TPI differs in the port byte only),
        # and a second one seen twice by its service tag alone.
        controller(1, [device(ENCLOSURE, device_id=44, tpi="0x5000C50011223341", serial="OTHERTAG"),
                       device(ENCLOSURE, device_id=45, product="QX2120", serial="TAG2", tpi=0)], bus=4),
        controller(2, [device(ENCLOSURE, device_id=46, product="QX2120", serial="TAG2", tpi=0),
                       device(BACKPLANE, device_id=33, alcove=None)], bus=5),
    ])
    result = server.run(["-i"])
    assert result.returncode == 0, result
    assert modules(result.document()) == [
        ("SAS/SATA Backplane 0:0 Backplane", "2.0b", None),  # no media bay: no record for it
        ("Cask QX2000-0 EMM-0", "1.04", None), ("Cask QX2000-0 EMM-1", "1.04", None),
        # controller 1: its first enclosure is the one of controller 0; the QX2100 makes none
        ("Cask QX2120-1 EMM-0", "1.04", None), ("Cask QX2120-1 EMM-1", "1.04", None),
        # backplane indexes count across controllers, enclosure indexes per controller
        ("SAS/SATA Backplane 2:1 Backplane", "1.04", None),
    ]
    components = {d.get("display"): d.get("componentID") for d in result.document().findall("Device")}
    assert components["Cask QX2000-0 EMM-0"] == "8529"
    assert components["Cask QX2120-1 EMM-0"] == "17189"
    assert components["SAS/SATA Backplane 0:0 Backplane"] == "11204"


# ---- file checks -----------------------------------------------------------------------


@pytest.mark.parametrize("variant", ["bad-length", "bad-crc"])
@pytest.mark.parametrize("family", ["backplane", "enclosure"])
def test_broken_file_is_refused_before_any_command(server, world, images, family, variant):
    server.setup([controller(0, [BACKPLANE, ENCLOSURE])])
    files = bp_image(variant=variant) if family == "backplane" else qx_image(variant=variant)
    result = server.run(["-u", "-s", images(files)])
    assert result.returncode == 2, result
    assert {status for _, _, status in modules(result.document())} == {"2"}
    # Only what the enumeration reads (page 4, INQUIRY) reached the devices.
    sent = [e for e in world.journal(src="storelib", op="scsi") if e.get("device") in (32, 40)]
    assert sent and {e["cdb"][:2] for e in sent} <= {"1c", "12"}
    assert result.document().find("RebootRequired").text == "0"


@pytest.mark.parametrize("name, size, status", [
    ("bpflsh.bin", 0, "9"), ("bpflsh.bin", 10, "2"),
    ("QX2000A05.bin", 0, "9"), ("QX2000A05.bin", 27, "2"),
], ids=["empty backplane image", "short backplane image", "empty enclosure image", "short enclosure image"])
def test_empty_or_short_image_fails_every_present_module(server, world, tmp_path, name, size, status):
    server.setup([controller(0, [device(BACKPLANE, alcove="0.00"), ENCLOSURE])])
    folder = tmp_path / "short"
    folder.mkdir()
    (folder / name).write_bytes(bytes(range(size)))
    result = server.run(["-u", "-s", str(folder)])
    assert result.returncode == 2, result
    target = "Backplane" if name == "bpflsh.bin" else "EMM"
    listed = [m for m in modules(result.document()) if target in m[0]]
    assert listed and {s for _, _, s in listed} == {status}, listed
    for record in result.document().findall("Device"):
        if target in (record.get("display") or ""):
            assert record.find("Application/SPStatus").get("result") == "false"
    assert diag(world, 32) == [] and diag(world, 40) == []


# ---- backplane -------------------------------------------------------------------------


def test_backplane_download_framing_order_and_waits(server, world, images):
    server.setup([controller(0, [BACKPLANE])])
    result = server.run(["-u", "-s", images(bp_image())])
    assert result.returncode == 0, result
    assert modules(result.document()) == [("SAS/SATA Backplane 0:0 Alcove", "1.04", "0"),
                                          ("SAS/SATA Backplane 0:0 Backplane", "1.04", "0")]
    assert result.document().find("RebootRequired").text == "0"

    sent = diag(world, 32)
    # The media bay first, then the backplane, each from the same payload.
    assert [(e["diag"], e.get("module")) for e in sent if e["diag"] != "chunk"] == [
        ("enter", 5), ("leave", 6), ("enter", 2), ("leave", 3)]
    chunks = [e for e in sent if e["diag"] == "chunk"]
    assert [(e["type"], e["block"], e["n"], e["list_length"], e["xfer"]) for e in chunks] == [
        (t, b, n, n + 9, n + 7) for t in (4, 1) for b, n in ((16, 64), (17, 64), (18, 2))]
    assert [e["new_version"] for e in sent if e["diag"] == "leave"] == ["1.05", "1.05"]
    # The whole CDBs: SEND DIAGNOSTIC with PF and the list length, nothing else set.
    lists = {"enter": 9, "leave": 5}
    assert [e["cdb"] for e in sent] == ["1d1000%04x00" % lists.get(e["diag"], e.get("n", 0) + 9) for e in sent]
    assert {e["cdb"] for e in world.journal(src="storelib", op="scsi") if e["device"] == 32} == {
        "1c0104000600", "1c0104000400", "1c0104000c00", "030000001200",
        "1d1000000900", "1d1000004900", "1d1000000b00", "1d1000000500"}

    # Five seconds after entering and after leaving transfer mode, on the virtual clock.
    entries = world.journal()
    waits = [entries[i + 1] for i, e in enumerate(entries) if e.get("diag") in ("enter", "leave")]
    assert [(e["src"], e.get("op"), e.get("seconds")) for e in waits] == [("host", "sleep", 5.0)] * 4
    world.clear_journal()
    assert modules(server.run(["-i"]).document()) == [("SAS/SATA Backplane 0:0 Alcove", "1.05", None),
                                                      ("SAS/SATA Backplane 0:0 Backplane", "1.05", None)]


def test_backplane_module_without_firmware_is_never_flashed(server, world, images):
    # The backplane reports no firmware of its own, the media bay does: only the media bay
    # enters transfer mode and takes the image.
    server.setup([controller(0, [device(BACKPLANE, backplane="0.00")])])
    result = server.run(["-u", "-s", images(bp_image())])
    assert result.returncode == 0, result
    assert modules(result.document()) == [("SAS/SATA Backplane 0:0 Alcove", "1.04", "0")]
    assert [(e["diag"], e.get("module")) for e in diag(world, 32) if e["diag"] != "chunk"] == [
        ("enter", 5), ("leave", 6)]


@pytest.mark.parametrize("installed, revision", [("2.0a", "2.0b"), ("2.0a", "2.0B"), ("1.04", "1.05")])
def test_version_check_compares_the_inventory_form(server, world, images, installed, revision):
    server.setup([controller(0, [device(BACKPLANE, backplane=installed, alcove=None)])])
    result = server.run(["-u", "-s", images(bp_image(version=revision))])
    assert result.returncode == 0, result
    assert modules(result.document()) == [("SAS/SATA Backplane 0:0 Backplane", installed, "0")]
    # The media bay is absent: it never enters transfer mode.
    assert [e.get("module") for e in diag(world, 32, "enter")] == [2]


# page 4 answered as it stands: the device shows these versions whatever it receives
def page4(backplane, alcove):
    return "04 00 00 08 01 %02x %02x 01 %02x %02x 00 00" % (backplane + alcove)


@pytest.mark.parametrize("world_device, expected", [
    # the payload runs 1.04 although the header says 1.05: the backplane (0x1000004) ...
    (device(BACKPLANE, alcove=None), [("Backplane", "14")]),
    # ... and the media bay too (0x100000C)
    (BACKPLANE, [("Alcove", "14"), ("Backplane", "14")]),
], ids=["backplane", "both"])
def test_version_mismatch_after_the_download(server, images, world_device, expected):
    server.setup([controller(0, [world_device])])
    result = server.run(["-u", "-s", images(bp_image(device_version="1.04"))])
    assert result.returncode == 2, result
    assert [(d.rsplit(" ", 1)[1], s) for d, _, s in modules(result.document())] == expected


def test_media_bay_alone_disagreeing_leaves_the_backplane_good(server, images):
    # Only the media bay keeps its old version (0x1000008): it is the one reported failed.
    server.setup([controller(0, [device(BACKPLANE, page4=page4((1, 5), (1, 4)))])])
    result = server.run(["-u", "-s", images(bp_image())])
    assert result.returncode == 2, result
    assert modules(result.document()) == [("SAS/SATA Backplane 0:0 Alcove", "1.04", "14"),
                                          ("SAS/SATA Backplane 0:0 Backplane", "1.05", "0")]


def test_failed_media_bay_download_still_flashes_the_backplane(server, world, images):
    # The media bay's first chunk is refused (ILLEGAL REQUEST 26/00): its sense code gives 1.
    server.setup([controller(0, [BACKPLANE])], faults=[
        {"match": {"device": 32, "opcode": "0x1D"}, "skip": 1, "count": 1, "scsi_status": 2,
         "sense": {"key": 5, "asc": "0x26", "ascq": 0}}])
    result = server.run(["-u", "-s", images(bp_image())])
    assert result.returncode == 2, result
    assert modules(result.document()) == [("SAS/SATA Backplane 0:0 Alcove", "1.04", "1"),
                                          ("SAS/SATA Backplane 0:0 Backplane", "1.04", "1")]
    # The media bay stays in transfer mode, so the backplane cannot enter it either.
    assert [e.get("module") for e in diag(world, 32, "enter")] == [5, 2]


# ---- enclosure -------------------------------------------------------------------------


def test_enclosure_download_chunks_reset_and_reboot(server, world, images):
    server.setup([controller(0, [ENCLOSURE])])
    result = server.run(["-u", "-s", images(qx_image())])
    assert result.returncode == 0, result
    doc = result.document()
    assert modules(doc) == [("Cask QX2000-0 EMM-0", "1.04", "0"), ("Cask QX2000-0 EMM-1", "1.04", "0")]
    assert doc.find("RebootRequired").text == "1"
    sent = diag(world, 40)
    # 28 + 300 bytes: chunks of 256 and 72 at offsets 0 and 256, for each module in turn.
    assert [(e["diag"], e.get("type"), e.get("offset"), e.get("n"), e["list_length"], e["xfer"]) for e in sent] == [
        ("chunk", t, o, n, n + 9, (n + 9 + 3) // 4 * 4) for t in (1, 0x32) for o, n in ((0, 256), (256, 72))
    ] + [("reset", None, None, None, 5, 8)]
    assert [e["cdb"] for e in sent] == ["1d1000%04x00" % (n + 9)
                                        for n in (256, 72, 256, 72)] + ["1d1000000500"]
    # Every command to the enclosure, whole: its INQUIRYs, page reads, the readiness polls.
    assert {e["cdb"] for e in world.journal(src="storelib", op="scsi") if e["device"] == 40} == {
        "120000003000", "120183003000", "1c0104000600", "1c0104001c00", "1d1000010900", "1d1000005100",
        "1d1000000500", "000000000000"}
    # After the reset: 3 s, then TEST UNIT READY once a second until the enclosure is ready.
    reset_at = sent[-1]["vtime_ms"]
    sleeps = [e["seconds"] for e in world.journal(src="host", op="sleep") if e["vtime_ms"] >= reset_at]
    assert sleeps[0] == 3.0 and set(sleeps[1:]) == {1.0}
    world.clear_journal()
    assert modules(server.run(["-i"]).document()) == [("Cask QX2000-0 EMM-0", "1.05", None),
                                                      ("Cask QX2000-0 EMM-1", "1.05", None)]


def test_image_generation_decides_which_enclosures_are_targets(server, world, images):
    server.setup([controller(0, [ENCLOSURE, device(ENCLOSURE, device_id=41, product="QX2120", serial="TAG2",
                                                   tpi="0x5000C50055667700")])])
    result = server.run(["-u", "-s", images(qx_image())])
    assert result.returncode == 0, result
    # The QX2120 takes Wallaby images only: left out of the report, nothing sent to it.
    assert [d for d, _, _ in modules(result.document())] == ["Cask QX2000-0 EMM-0", "Cask QX2000-0 EMM-1"]
    assert diag(world, 41) == [] and len(diag(world, 40, "reset")) == 1


def test_second_module_alone_takes_the_first_download_set(server, world, images):
    server.setup([controller(0, [device(ENCLOSURE, emm=["0.00", "1.04"])])])
    result = server.run(["-u", "-s", images(qx_image())])
    assert result.returncode == 0, result
    assert modules(result.document()) == [("Cask QX2000-0 EMM-1", "1.04", "0")]
    assert {(e["type"], e["emm"]) for e in diag(world, 40, "chunk")} == {(1, 1)}


def test_failed_module_means_no_reset_but_a_reboot(server, world, images):
    # EMM-1's first chunk is refused; EMM-0 took its image.
    server.setup([controller(0, [ENCLOSURE])], faults=[
        {"match": {"device": 40, "opcode": "0x1D"}, "skip": 2, "count": 1, "scsi_status": 2,
         "sense": {"key": 5, "asc": "0x26", "ascq": 0}}])
    result = server.run(["-u", "-s", images(qx_image())])
    assert result.returncode == 2, result
    doc = result.document()
    assert modules(doc) == [("Cask QX2000-0 EMM-0", "1.04", "0"), ("Cask QX2000-0 EMM-1", "1.04", "1")]
    assert doc.find("RebootRequired").text == "1"
    assert diag(world, 40, "reset") == []


def test_enclosure_that_never_becomes_ready(server, world, images):
    server.setup([controller(0, [device(ENCLOSURE, not_ready_ms=10 ** 9)])])
    result = server.run(["-u", "-s", images(qx_image())])
    assert result.returncode == 2, result
    assert modules(result.document()) == [("Cask QX2000-0 EMM-0", "1.04", "8"), ("Cask QX2000-0 EMM-1", "1.04", "8")]
    polls = [e for e in world.journal(src="storelib", op="scsi") if e.get("cdb") == "000000000000"]
    assert len(polls) == 301 and all(e["scsi_status"] == 2 for e in polls)
    # The modules took their images: the reboot is still asked for.
    assert result.document().find("RebootRequired").text == "1"


@pytest.mark.parametrize("family, files", [
    ("backplane", {**bp_image(), "BPFLSH.BIN": bp_image()["bpflsh.bin"]}),
    ("enclosure", {**qx_image(), **qx_image(name="QX2000A06.bin", version="1.06")}),
], ids=["backplane", "enclosure"])
def test_more_than_one_image_is_refused(server, world, images, family, files):
    server.setup([controller(0, [BACKPLANE, ENCLOSURE])])
    result = server.run(["-u", "-s", images(files)])
    assert result.returncode == 2, result
    assert {s for _, _, s in modules(result.document())} == {"2"}
    assert len(modules(result.document())) == 2
    assert diag(world, 32) == [] and diag(world, 40) == []


def test_unreadable_status_page_leaves_both_modules_out(server, world, images):
    # Every page-4 read fails: no module is present, nothing is listed.
    server.setup([controller(0, [BACKPLANE, ENCLOSURE])],
                 faults=[{"match": {"device": [32, 40], "opcode": "0x1C"}, "status": "0x8004"}])
    result = server.run(["-i"])
    assert result.returncode == 0, result
    assert modules(result.document()) == []
    # The enclosure asks three times, the backplane once.
    reads = world.journal(src="storelib", op="scsi")
    assert [e["device"] for e in reads if e.get("cdb", "").startswith("1c")] == [32, 40, 40, 40]


@pytest.mark.parametrize("page, listed", [
    ("040000050101040101", [("SAS/SATA Backplane 0:0 Backplane", "1.04", None)]),  # cut in the media bay's bytes
    ("04000006010104010105", [("SAS/SATA Backplane 0:0 Alcove", "1.05", None),
                              ("SAS/SATA Backplane 0:0 Backplane", "1.04", None)]),
    ("040000020101", []),  # not even the backplane's bytes
], ids=["9 bytes", "10 bytes", "6 bytes"])
def test_status_page_gives_every_version_its_bytes_hold(server, page, listed):
    server.setup([controller(0, [device(BACKPLANE, page4=page)])])
    result = server.run(["-i"])
    assert result.returncode == 0, result
    assert modules(result.document()) == listed


def test_hot_plug_flag_comes_from_the_raid_controller(server, tmp_path):
    # The system maker's own RAID controller makes its enclosures hot-pluggable; enclosures
    # behind a host bus adapter never are.
    own = controller(0, [ENCLOSURE])
    own["pci_ids"]["subvendor"] = "0x1000"
    adapter = dict(controller(0, [device(ENCLOSURE, device_id=7, serial="TAG7", tpi="0x5000C50077777700")]),
                   product_name="SAS HBX7IR Adapter")
    server.setup([own, controller(1, [device(ENCLOSURE, device_id=8, serial="TAG8", tpi=0)], bus=4)], ir=[adapter])
    result = server.run(["-i", "-debug"])
    assert result.returncode == 0, result
    assert [d for d, _, _ in modules(result.document())] == [
        "Cask QX2000-0 EMM-0", "Cask QX2000-0 EMM-1"] * 3
    log = (tmp_path / "cwd" / "debug.log").read_text(errors="replace")
    assert [line for line in log.splitlines() if "hot-plug" in line] == [
        "QuokkaTarnDevice: hot-plug 1", "QuokkaTarnDevice: hot-plug 0", "QuokkaTarnDevice: hot-plug 0"]


@pytest.mark.parametrize("family", ["backplane", "enclosure"])
def test_payload_the_device_refuses(server, world, images, family):
    # The header's length and CRC fit, so the program sends it; the module's own check
    # refuses it (the backplane when leaving transfer mode, the enclosure at its last chunk).
    server.setup([controller(0, [BACKPLANE, ENCLOSURE])])
    files = bp_image(variant="bad-payload") if family == "backplane" else qx_image(variant="bad-payload")
    result = server.run(["-u", "-s", images(files)])
    assert result.returncode == 2, result
    assert {s for _, _, s in modules(result.document())} == {"1"}
    assert result.document().find("RebootRequired").text == "0"
    assert diag(world, 40, "reset") == []
    world.clear_journal()
    assert {v for _, v, _ in modules(server.run(["-i"]).document())} == {"1.04"}


def test_backplane_that_shows_no_firmware_is_read_eleven_times(server, world, images):
    # After the download the backplane never reports firmware again: the status page is
    # read once and re-read 10 times, 2 s apart, and the version check fails (0x1000004).
    server.setup([controller(0, [device(BACKPLANE, alcove=None, restart_ms=10 ** 9)])])
    result = server.run(["-u", "-s", images(bp_image())])
    assert result.returncode == 2, result
    assert modules(result.document()) == [("SAS/SATA Backplane 0:0 Backplane", "1.04", "14")]
    entries = world.journal()
    leave = max(i for i, e in enumerate(entries) if e.get("diag") == "leave")
    after = entries[leave + 1:]
    reads = [e for e in after if e.get("cdb", "").startswith("1c0104")]
    assert [e["alloc"] for e in reads] == [4] + [12] * 11
    assert [e["seconds"] for e in after if e.get("op") == "sleep"].count(2.0) == 10


def test_refused_reset_is_a_failure(server, world, images):
    # The enclosure refuses the reset (the fifth SEND DIAGNOSTIC, after two chunks per
    # module): it still runs its old firmware, however ready it answers.
    server.setup([controller(0, [ENCLOSURE])], faults=[
        {"match": {"device": 40, "opcode": "0x1D"}, "skip": 4, "count": 1, "scsi_status": 2,
         "sense": {"key": 5, "asc": "0x24", "ascq": 0}}])
    result = server.run(["-u", "-s", images(qx_image())])
    assert result.returncode == 2, result
    assert modules(result.document()) == [("Cask QX2000-0 EMM-0", "1.04", "8"), ("Cask QX2000-0 EMM-1", "1.04", "8")]
    assert [e for e in world.journal(src="storelib", op="scsi") if e.get("cdb") == "000000000000"] == []


def test_forced_update_of_an_enclosure_without_modules_sends_nothing(server, world, images):
    server.setup([controller(0, [device(ENCLOSURE, emm=["0.00", "NONE"])])])
    result = server.run(["-u", "-f", "-s", images(qx_image())])
    assert result.returncode == 0, result
    assert modules(result.document()) == []
    assert result.document().find("RebootRequired").text == "0"
    assert diag(world, 40) == []


def test_repeated_enclosures_are_listed_once_among_many(server):
    """Many enclosures through three controllers, each known by a TPI and service tag of its
    own, among them: the first enclosure of controller 0 again through controller 1 (same
    TPI, another tag); the second again through controller 2 by its tag alone (TPI 0); one
    with a blank tag whose TPI is listed; and enclosures with TPI 0 and a blank tag, which
    are never compared. Every other enclosure gets its object, in the enumeration's order."""
    per_controller = 30
    blank = "        "

    def enclosure(ctrl, i, **changes):
        own = dict(device_id=40 + i, serial="T%d%04d" % (ctrl, i), tpi="0x5000C5%02X%04X00" % (ctrl, i))
        own.update(changes)
        return device(ENCLOSURE, **own)

    layout = {c: [enclosure(c, i) for i in range(per_controller)] for c in range(3)}
    first_tpi, second_tag = layout[0][0]["tpi"], layout[0][1]["serial"]
    layout[1][5] = enclosure(1, 5, tpi=first_tpi)                      # duplicate by TPI
    layout[2][7] = enclosure(2, 7, tpi=0, serial=second_tag)           # duplicate by tag
    layout[2][8] = enclosure(2, 8, serial=blank, tpi=layout[1][3]["tpi"])  # duplicate by TPI, blank tag
    for c, i in ((0, 10), (1, 10), (2, 10)):
        layout[c][i] = enclosure(c, i, tpi=0, serial=blank)             # nothing to compare: kept
    layout[1][11] = enclosure(1, 11, serial=blank)                     # a TPI of its own: kept
    dropped = {(1, 5), (2, 7), (2, 8)}
    server.setup([controller(c, layout[c], bus=3 + c) for c in range(3)])
    result = server.run(["-i"])
    assert result.returncode == 0, result
    expected = [("Cask QX2000-%d EMM-%d" % (i, m), "1.04", None)
                for c in range(3) for i in range(per_controller) if (c, i) not in dropped for m in (0, 1)]
    assert modules(result.document()) == expected
