"""The harness itself: it runs the real program in the sandbox, and it fails on a wrong
document (a harness that cannot fail proves nothing)."""

import pytest


def test_runs_the_program_in_the_sandbox_against_the_world(world, run, tmp_path):
    result = run(["-h"])
    assert result.returncode == 0, result
    # What the program finds around it: the world, its working folder, the libraries.
    probe = run(["-c", 'echo "$TARN_SIM_WORLD"; pwd; ls /lib/libstorelib.so /lib/libstorelibir.so; exit 3'],
                program="/bin/sh")
    assert probe.returncode == 3, probe
    lines = probe.stdout.split()
    assert lines[0] == str(world.path)
    assert lines[1] == str(tmp_path / "cwd")
    assert lines[2:] == ["/lib/libstorelib.so", "/lib/libstorelibir.so"]


def test_wrong_document_is_reported_as_failure(sim):
    doc = sim.parse_document('<SVMInventory><Device componentID="11204" version="1.04"/></SVMInventory>')
    sim.assert_document(doc, "SVMInventory", [("Device", {"componentID": "11204", "version": "1.04"})])
    wrong = [
        ("SVMExecution", [("Device", {"componentID": "11204"})]),
        ("SVMInventory", [("Device", {"componentID": "11204", "version": "1.05"})]),
        ("SVMInventory", [("Application", {})]),
    ]
    for tag, expected in wrong:
        with pytest.raises(AssertionError):
            sim.assert_document(doc, tag, expected)
    for text in ["", "<SVMInventory>", "not xml"]:
        with pytest.raises(AssertionError):
            sim.parse_document(text)
