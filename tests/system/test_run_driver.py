"""The program's command line, its documents' frames, the debug log and the exit codes,
on a server without storage libraries (run in the sandbox like every system test)."""
import re
import xml.etree.ElementTree as ET

import pytest

CLI_ERROR = ('<SPStatus result = "false"><Message id="6">'
             'The operation failed due to invalid CLI arguments.</Message></SPStatus>')
USAGE_START = "=" * 72 + "\nFirmware Download Program\n"
USAGE_END = "=" * 75 + "\n"
INVENTORY_EMPTY = '<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"></SVMInventory>'


@pytest.fixture
def run(world, sim, build_dir):
    """(stdout, exit code) of the program run in the given working folder."""
    world.write("storage.json", {"libraries": {"storelib": "absent", "storelibir": "absent"}})

    def go(args, cwd):
        result = sim.run(args, world, cwd=cwd, build=build_dir)
        return result.stdout, result.returncode
    return go


@pytest.fixture
def cwd(tmp_path):
    folder = tmp_path / "cwd"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("args, before, after, code", [
    ([], "usage", CLI_ERROR, 9),
    (["-v"], "banner", CLI_ERROR, 9),
    (["-h"], "usage", "", 0),
    (["-f"], "", "", 0),
    (["-u", "-s"], "usage", CLI_ERROR, 9),
    (["-I"], "usage", CLI_ERROR, 9),
])
def test_command_line_outcomes(run, cwd, args, before, after, code):
    out, rc = run(args, cwd)
    assert rc == code
    if before == "usage":
        assert out.startswith(USAGE_START)
        head, sep, tail = out.partition(USAGE_END)
        assert sep and tail == after
    elif before == "banner":
        lines = out.split("\n")
        assert lines[0] == "Firmware Download Program v.6.0"
        assert "\n".join(lines[2:]) == after
        assert len(lines) == 3
    else:
        assert out == after
    assert list(cwd.iterdir()) == []


def test_inventory_of_an_empty_server(run, cwd):
    out, rc = run(["-i"], cwd)
    assert (out, rc) == (INVENTORY_EMPTY, 0)
    assert ET.fromstring(out).tag == "SVMInventory"


def test_inventory_to_a_file_keeps_standard_output_empty(run, cwd):
    target = cwd / "inv.xml"
    target.write_text("stale")
    out, rc = run(["-i", "-o", str(target)], cwd)
    assert (out, rc) == ("", 0)
    assert target.read_text() == INVENTORY_EMPTY


def test_update_writes_the_execution_frame(run, cwd):
    out, rc = run(["-u", "-s", str(cwd)], cwd)
    assert rc == 0
    assert out.startswith('<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">')
    assert out.endswith("<RebootRequired>0</RebootRequired></SVMExecution>")
    root = ET.fromstring(out)
    assert root.find("RebootRequired").text == "0"


def test_debug_log_frames_the_run(run, cwd):
    out, rc = run(["-i", "-debug"], cwd)
    assert (out, rc) == (INVENTORY_EMPTY, 0)
    lines = (cwd / "debug.log").read_text().split("\n")
    assert lines[0] == "=" * 47
    assert re.fullmatch(r"\d\d/\d\d/\d\d, \d\d:\d\d:\d\d [AP]M", lines[1]), lines[1]
    assert lines[2] == "TarnWrapper: Logging enabled"
    assert lines[-1] == ""
    assert lines[-2] == "TarnWrapper:~ finished"


def test_debug_log_with_a_named_file_and_no_mode(run, cwd):
    (cwd / "trace.txt").write_text("previous run\n")
    out, rc = run(["-debug", "trace.txt", "-f"], cwd)
    assert (out, rc) == ("", 0)
    text = (cwd / "trace.txt").read_text()
    assert "previous run" not in text
    assert "TarnWrapper: Logging enabled\n" in text
    assert text.endswith("TarnWrapper:~ finished\n")


def test_debug_log_in_a_missing_folder_is_reported_and_the_run_completes(run, cwd):
    out, rc = run(["-i", "-debug", str(cwd / "no" / "such.log")], cwd)
    assert out == "Error opening debug log file.\n" + INVENTORY_EMPTY
    assert rc == 0
    assert list(cwd.iterdir()) == []
