"""A run cut short by SIGTERM, SIGINT or SIGHUP: a flash or download in progress ends, the
walk stops as after an abort error (every later update reports 24), the rollback copy is not
started or gives back what it holds, the document is written whole, the exit code is 2, and
nothing of the run is left behind.

The simulated platform runs inside the program, so a fault's "signal" raises the signal while
the command it matches is being carried out; storage.json's "host_faults" do the same at a
sleep.
"""

import pytest

from test_drives import fwh, raid, sas, write_buffers
from test_enclosures import ENCLOSURE, controller, device, diag, modules, qx_image
from test_rollback_repository import FAILED, ID, raid_image, store  # noqa: F401 (store is a fixture)

SIGHUP, SIGINT, SIGTERM = 1, 2, 15

# What the person at a terminal is told when a signal comes: why the program goes on.
DURING_A_FLASH = ("sastarnie: a device is being flashed and is not interrupted (that could leave it without "
                  "firmware); the run stops when the flash is done.")
OTHERWISE = "sastarnie: stopping; cleaning up first."
AT_A_TERMINAL = [False, True]


def check_document_and_output(result, cwd):
    """The document went whole to the -o file; no hidden replacement stays beside it."""
    assert result.returncode == 2, result
    assert not [p.name for p in cwd.iterdir() if p.name.startswith(".out.xml")]
    return result.document((cwd / "out.xml").read_bytes())


def check_told(result, terminal, texts):
    """At a terminal, standard error shows each of the texts on a line of its own, in order;
    without one, nothing is written there."""
    if not terminal:
        assert result.stderr == "", result
        return
    # What the person sees: of a line drawn over in place (progress), what was drawn last.
    seen = [line.rsplit("\r\x1b[K", 1)[-1] for line in result.stderr.split("\n")]
    assert [line for line in seen if DURING_A_FLASH in line or OTHERWISE in line] == texts, result.stderr


# (signals that arrive during one download of enclosure 40: (signal, the chunk during which
# it arrives), counted over both modules' downloads; the chunks are sent 0 to 3, then the reset)
DOWNLOAD_SIGNALS = [
    [(SIGTERM, 1)],
    # A second, other signal while the flash goes on: held as well; the first is the one
    # the run reports.
    [(SIGTERM, 1), (SIGINT, 2)],
]


@pytest.mark.parametrize("terminal", AT_A_TERMINAL, ids=["no terminal", "terminal"])
@pytest.mark.parametrize("signals", DOWNLOAD_SIGNALS, ids=["one signal", "a second one"])
def test_signal_during_an_enclosure_download_ends_the_download_then_aborts_the_rest(world, run, images, tmp_path,
                                                                                    signals, terminal):
    second = device(ENCLOSURE, device_id=41, serial="TAG2", tpi="0x5000C50055667700")
    faults = [{"match": {"opcode": 0x1D, "device": 40}, "skip": chunk, "count": 1, "signal": signal}
              for signal, chunk in signals]
    world.update(lambda doc: doc.update(storelib={"controllers": [controller(0, [ENCLOSURE, second])]},
                                        storelibir={"controllers": []}, faults=faults))
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    result = run(["-u", "-s", images(qx_image()), "-o", "out.xml", "-debug", "dbg.log"], cwd=cwd, terminal=terminal)
    doc = check_document_and_output(result, cwd)
    # Enclosure 40 got every chunk of both modules and its reset; 41 got nothing, and each of
    # its present modules reports the abort.
    assert [e["diag"] for e in diag(world, 40)] == ["chunk"] * 4 + ["reset"]
    assert diag(world, 41) == []
    assert [m[2] for m in modules(doc)] == ["0", "0", "24", "24"]
    assert "TarnWrapper: signal %d received, stopping" % signals[0][0] in (cwd / "dbg.log").read_text()
    check_told(result, terminal, [DURING_A_FLASH] * len(signals))


# The wait of 2 s between the drives, as the program sleeps it: one sleep; at a terminal, a
# countdown of 1-s sleeps, after the one of the start-up.
WAIT_BETWEEN_DRIVES = {False: {"ns": 2000000000, "skip": 0}, True: {"ns": 1000000000, "skip": 1}}


@pytest.mark.parametrize("terminal", AT_A_TERMINAL, ids=["no terminal", "terminal"])
def test_signal_in_the_wait_between_drives_leaves_the_next_drive_alone(world, run, images, tmp_path, terminal):
    wait = WAIT_BETWEEN_DRIVES[terminal]
    world.update(lambda doc: doc.update(storelib={"controllers": [raid(0, [sas(0), sas(1)])]},
                                        storelibir={"controllers": []}, faults=[],
                                        host_faults=[{"match": {"op": "sleep", "ns": wait["ns"]}, "skip": wait["skip"],
                                                      "count": 1, "signal": SIGINT}]))
    cwd = tmp_path / "cwd"
    cwd.mkdir(exist_ok=True)
    result = run(["-u", "-s", images({"SIMSAS146G.fwh": fwh()}), "-o", "out.xml"], cwd=cwd, terminal=terminal)
    doc = check_document_and_output(result, cwd)
    assert [w["device"] for w in write_buffers(world)] == [0]
    assert [d.find("Application/SPStatus/Message").get("id") for d in doc.findall("Device")] == ["0", "24"]
    check_told(result, terminal, [OTHERWISE])


# (signal, the store command during which it arrives, how many of them pass first, whether
# the secure copy still reaches the store: only when the signal comes once it has started)
STORE_STEPS = [
    (SIGHUP, "GETKARSTTYPE", 0, False),        # the library's start-up
    (SIGTERM, "BEGINKARSTSESS", 0, False),
    (SIGHUP, "ATTACHPART", 0, False),          # the repository partition, for its layout
    (SIGINT, "CREATEDYNPART", 0, False),
    (SIGTERM, "ATTACHPART", 1, False),         # the drop box
    (SIGHUP, "DETACHPART", 1, False),          # the drop box, filled
    (SIGINT, "SECKARSTUP_HASHDATA", 3, True),  # the secure copy itself
    (SIGHUP, "GETKARSTSTATUS", 2, True),       # the copy's result, polled
    (SIGTERM, "DELETEDYNPART", 0, True),
    (SIGINT, "ATTACHPART", 2, True),           # the repository partition, for the verification
    (SIGHUP, "ENDKARSTSESS", 0, True),
]


@pytest.mark.parametrize("signal, command, skip, copied", STORE_STEPS,
                         ids=["%d-%s-%d" % row[:3] for row in STORE_STEPS])
def test_signal_in_a_store_step_gives_everything_back(store, world, signal, command, skip, copied):
    store.update(version="6.2.0-0013")
    verified = {n: (store.part / ID / "current" / n).read_bytes() for n in store.files(ID + "/current")}
    world.clear_journal()
    store.management(faults=[{"command": command, "skip": skip, "times": 1, "signal": signal}])
    result, debug, kal, _ = store.update(version="6.2.0-0014", args=["-o", "out.xml"])
    cwd = world.path.parent / "pkg"
    doc = check_document_and_output(result, cwd)
    assert doc.find("Device/Application/SPStatus").get("result") == "true", "the flash itself was done"
    assert "TarnWrapper: signal %d received, stopping" % signal in debug
    store.assert_left_clean(kal)
    # The copy stops at its next step after the signal.
    assert bool(store.updates()) == copied, kal[-3000:]
    assert "tarnmosaicinstall.sh uninstall exit status 0" in kal, "driver library removed"
    # Whatever the copy had done, the verified set is still in the store.
    for name, data in verified.items():
        held = [f / name for f in (store.part / ID / "previous", store.part / ID / "current") if (f / name).exists()]
        assert any(p.read_bytes() == data for p in held), name

    # The next run's copy succeeds at once: no session or drop box of the last run in the way.
    world.clear_journal()
    store.management(faults=[])
    result, debug, kal, _ = store.update(version="6.2.0-0015")
    assert result.returncode == 0 and FAILED not in debug, kal[-3000:]
    outcome = lambda c: [e.get("final_status", e.get("status_byte")) for e in world.journal(src="ipmi", command=c)]
    assert outcome("BEGINKARSTSESS") == [0] and outcome("CREATEDYNPART") == [0]
