"""tarn-sim capture against the simulated libraries: a capture of the demo world describes a
world whose inventory is the original's, captures itself unchanged, and sent nothing but
reading commands."""

import json
import os
from pathlib import Path

import pytest
import tarn_harness

BUILD = Path(os.environ.get("TARN_BUILD_DIR", ""))
CAPTURE = BUILD / "sim" / "tarn-sim-capture"

# What the capture may send: queries only, and of SCSI commands INQUIRY and RECEIVE
# DIAGNOSTIC RESULTS.
READING = {"init", "ctrl_list", "exit", "ctrl_info", "pd_list", "pci_info", "ld_list", "driver_version",
           "pd_info", "ld_info", "scsi", "stp"}
READING_CDBS = {"12", "1c"}


def capture(world, out):
    result = tarn_harness.run(["--out", out], world, cwd=world.path, program=CAPTURE, build=BUILD)
    assert result.returncode == 0, result
    with open(Path(out) / "storage.json") as f:
        return json.load(f)


def inventory(world, cwd):
    result = tarn_harness.run(["-i"], world, cwd=cwd, build=BUILD)
    return result.returncode, result.stdout


@pytest.fixture
def demo(tmp_path):
    if not CAPTURE.exists():
        pytest.skip("no tarn-sim-capture in %s" % BUILD)
    return tarn_harness.demo_world(tmp_path / "demo")


def test_captured_world_has_the_inventory_of_the_original(demo, tmp_path):
    captured = capture(demo, tmp_path / "captured")
    sent = demo.journal()
    assert sent, "the capture reached the simulated libraries"
    assert {e["op"] for e in sent if e["src"].startswith("storelib")} <= READING
    assert {e["cdb"][:2] for e in sent if e.get("op") == "scsi"} <= READING_CDBS
    assert all(e.get("ata_command") == 0x2F for e in sent if e.get("op") == "stp")
    kinds = {d["kind"] for lib in ("storelib", "storelibir") for c in captured[lib]["controllers"]
             for d in c["devices"]}
    assert kinds == {"drive", "backplane", "enclosure"}, captured

    cwd = tmp_path / "cwd"
    cwd.mkdir()
    original = inventory(tarn_harness.demo_world(tmp_path / "fresh"), cwd)
    again = inventory(tarn_harness.World(tmp_path / "captured"), cwd)
    assert original[0] == 0 and '<Device ' in original[1], original
    assert again == original


def test_a_captured_world_captures_as_itself(demo, tmp_path):
    first = capture(demo, tmp_path / "first")
    second = capture(tarn_harness.World(tmp_path / "first"), tmp_path / "second")
    assert second == first


def test_an_existing_world_is_kept_unless_forced(demo, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "storage.json").write_text("{}")
    result = tarn_harness.run(["--out", out], demo, cwd=demo.path, program=CAPTURE, build=BUILD)
    assert result.returncode == 1 and "exists" in result.stderr, result
    assert (out / "storage.json").read_text() == "{}"
    result = tarn_harness.run(["--out", out, "--force"], demo, cwd=demo.path, program=CAPTURE, build=BUILD)
    assert result.returncode == 0, result
    assert json.loads((out / "storage.json").read_text())["storelib"]["controllers"]


@pytest.mark.parametrize("force", [False, True], ids=["new", "forced"])
@pytest.mark.parametrize("plant", ["dangling link", "link to a file", "hard link"])
def test_world_file_is_never_written_through_a_planted_name(demo, tmp_path, plant, force):
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim"
    if plant == "dangling link":
        (out / "storage.json").symlink_to(victim)
    else:
        victim.write_text("precious\n")
        if plant == "hard link":
            os.link(victim, out / "storage.json")
        else:
            (out / "storage.json").symlink_to(victim)
    args = ["--out", out] + (["--force"] if force else [])
    result = tarn_harness.run(args, demo, cwd=demo.path, program=CAPTURE, build=BUILD)
    assert result.returncode == 1, result
    if plant == "dangling link":
        assert not victim.exists() and not victim.is_symlink()
    else:
        assert victim.read_text() == "precious\n"


@pytest.mark.parametrize("folder_mode, library_mode, reason", [
    (0o777, 0o755, "./libstorelibir.so: its folder . is writable by others"),
    (0o1777, 0o755, "./libstorelibir.so: its folder . is writable by others"),
    (0o755, 0o666, "./libstorelibir.so is writable by others"),
], ids=["folder 0777", "folder 1777", "library 0666"])
def test_library_others_could_have_planted_is_not_loaded(demo, tmp_path, folder_mode, library_mode, reason):
    # The demo world places the IR library in the working folder, which is the world's.
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    library = cwd / "libstorelibir.so"
    library.write_bytes((BUILD / "sim" / "storelib" / "libstorelibir.so").read_bytes())
    library.chmod(library_mode)
    demo.update(lambda doc: doc.update(libraries={"storelib": "lib", "storelibir": "absent"}))
    cwd.chmod(folder_mode)
    try:
        result = tarn_harness.run(["--out", tmp_path / "out"], demo, cwd=cwd, program=CAPTURE, build=BUILD)
    finally:
        cwd.chmod(0o755)
    assert result.returncode == 0, result
    assert "tarn-sim capture: not loading " + reason + "\n" in result.stderr, result
    captured = json.loads((tmp_path / "out" / "storage.json").read_text())
    assert captured["storelibir"]["controllers"] == []
    assert captured["storelib"]["controllers"], "the library in /lib/ is still used"
    assert not demo.journal(src="storelibir")


def test_captured_devices_agree_with_the_described_ones(demo, tmp_path):
    described = demo.topology()
    captured = capture(demo, tmp_path / "captured")
    for lib in ("storelib", "storelibir"):
        pairs = list(zip(described[lib]["controllers"], captured[lib]["controllers"]))
        assert len(pairs) == len(described[lib]["controllers"]) == len(captured[lib]["controllers"])
        for want, got in pairs:
            for key in ("id", "product_name", "package_version", "components", "driver_version", "pci_location"):
                if key in want:
                    assert got[key] == want[key], (lib, key)
            assert {k: int(v, 16) for k, v in got["pci_ids"].items()} == \
                {k: int(v, 16) for k, v in want["pci_ids"].items()}
            for ld_want, ld_got in zip(want.get("logical_drives", []), got.get("logical_drives", [])):
                assert ld_got == {"target": ld_want["target"], "state": ld_want["state"],
                                  "reconstruct": ld_want.get("reconstruct", False)}
            assert len(got.get("logical_drives", [])) == len(want.get("logical_drives", []))
            assert [d["device_id"] for d in got["devices"]] == [d["device_id"] for d in want["devices"]]
            for dw, dg in zip(want["devices"], got["devices"]):
                for key in ("kind", "interface", "vendor", "product", "revision", "serial", "drive_id",
                            "backplane", "alcove", "emm"):
                    if key in dw:
                        assert dg.get(key) == dw[key], (lib, dw["device_id"], key)
                if "tpi" in dw:
                    assert int(dg["vpd_83"][40:56], 16) == int(dw["tpi"], 16), (lib, dw["device_id"])


def test_device_texts_that_are_no_utf8_are_captured(demo, tmp_path):
    # The first drive's INQUIRY answers a product byte with the high bits set.
    demo.update(lambda doc: doc.__setitem__("faults", [
        {"match": {"cmdType": 6, "cmd": 0, "device": 0, "opcode": "0x12"}, "reply": "corrupt", "offset": 16,
         "xor": 0xC0}]))
    captured = capture(demo, tmp_path / "captured")
    product = captured["storelib"]["controllers"][0]["devices"][0]["product"]
    assert "\ufffd" in product and product.endswith("IMSAS146G"), product


@pytest.mark.parametrize("libraries, faults", [
    ({"storelib": "absent", "storelibir": "absent"}, []),
    ({}, [{"match": {"cmdType": 0, "cmd": 0}, "status": "0x8001"}]),
], ids=["no-library", "no-library-starts"])
def test_no_world_without_a_library_that_answers(demo, tmp_path, libraries, faults):
    demo.update(lambda doc: doc.update(libraries=libraries, faults=faults))
    out = tmp_path / "out"
    result = tarn_harness.run(["--out", out], demo, cwd=demo.path, program=CAPTURE, build=BUILD)
    assert result.returncode == 1 and "no storage library answered" in result.stderr, result
    assert not (out / "storage.json").exists()
