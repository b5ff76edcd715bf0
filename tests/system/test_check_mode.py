"""Check runs (-u -check): every check of an update, no command that changes a device, no wait."""

import pytest
from tarn_harness import demo_images
from test_raid_controllers import PCI_A, controller, raid, raid_image, sent, status_of  # noqa: F401

# SCSI operation codes that change a device: WRITE BUFFER, SEND DIAGNOSTIC.
CHANGING_SCSI = {"3b", "1d"}


def changing_commands(world):
    """Flashes, microcode and diagnostic downloads, resets and controller restarts sent."""
    def changes(e):
        if e.get("op") == "flash":
            return True
        if e.get("op") in ("scsi", "stp") and str(e.get("cdb", ""))[:2].lower() in CHANGING_SCSI:
            return True
        return e.get("op") == "mpt_ioctl" and e.get("request") == "diag_reset"
    return [e for e in world.journal() if changes(e)]


def test_check_run_names_the_out_of_date_controllers_and_sends_nothing(world, raid, images):
    raid.setup([controller(0, "A", "1.0", PCI_A, 1), controller(1, "B", "2.0", PCI_A, 2)])
    folder = images({"FW1.rom": raid_image("2.0")})
    result = raid.run(["-u", "-check", "-s", folder])
    assert result.returncode == 0, result
    doc = result.document()
    devices = doc.findall("Device")
    assert [(d.get("display"), status_of(d)) for d in devices] == [
        ("A Controller 0", ("true", "31")), ("B Controller 1", ("true", "15"))]
    assert devices[0].find("Application/SPStatus/Message").text == "The device would be updated."
    assert devices[0].find("Application/Package").get("version") == "2.0"
    assert doc.find("RebootRequired").text == "0"
    assert not changing_commands(world)
    # The enumeration's pause only.
    assert world.slept() == [1.0]

    # The same package, forced: the current controller would be flashed as well.
    forced = raid.run(["-u", "-check", "-f", "-s", folder])
    assert [status_of(d) for d in forced.document().findall("Device")] == [("true", "31"), ("true", "31")]
    assert not changing_commands(world)


def test_check_run_exits_as_the_checks_it_ran(world, raid, images):
    # A version 5 controller refuses a two-file package in its compatibility check.
    raid.setup([controller(0, "Vireo SAS 5/i", "5.2.1-0066", PCI_A, 1)])
    folder = images({"FW1.rom": raid_image("6.2.0-0013"), "FW2.rom": raid_image("6.2.0-0013")})
    result = raid.run(["-u", "-check", "-s", folder])
    assert result.returncode == 2, result
    assert status_of(result.document().find("Device")) == ("false", "2")
    assert not changing_commands(world)


@pytest.mark.parametrize("family", sorted(demo_images()))
def test_check_run_names_exactly_what_the_update_then_flashes(world, run, images, family):
    folder = images(demo_images()[family], name=family)
    check = run(["-u", "-check", "-s", folder])
    assert check.returncode == 0, check
    would = [(d.get("display"), status_of(d)) for d in check.document().findall("Device")]
    assert any(s == ("true", "31") for _, s in would), would
    assert check.document().find("RebootRequired").text == "0"
    assert not changing_commands(world)
    assert world.slept() == [1.0]

    update = run(["-u", "-s", folder])
    assert update.returncode == 0, update
    done = [(d.get("display"), status_of(d)) for d in update.document().findall("Device")]
    # Each device the check named was flashed, and no other.
    assert [(n, s == ("true", "31")) for n, s in would] == [(n, s == ("true", "0")) for n, s in done]
