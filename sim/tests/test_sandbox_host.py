"""What the sandbox isolates and journals for the embedded store's host side: its own PID
namespace, the daemon stand-ins, every program started, and the host OS the world says."""

import os

import tarn_harness as sim


def shell(world, script, tmp_path):
    return sim.run(["-c", script], world, program="/bin/sh", cwd=tmp_path)


def test_run_has_its_own_pid_namespace(tmp_path):
    world = sim.World(tmp_path / "world")
    # Our own process is out of reach, and the run sees only its own processes.
    result = shell(world, "echo $$; kill -0 %d && echo reached; ls /proc | grep -c '^[0-9]'" % os.getpid(), tmp_path)
    lines = result.stdout.split()
    assert lines[0] == "2", result
    assert "reached" not in lines
    assert int(lines[-1]) <= 4, "process 1, the shell, ls and grep"


def test_daemon_tools_are_journalled_stand_ins(tmp_path):
    world = sim.World(tmp_path / "world")
    result = shell(world, "command -v killall; killall -9 udevd; /usr/bin/killall -9 hald; udevd; "
                          "/sbin/udevstart; /etc/init.d/haldaemon start", tmp_path)
    assert result.returncode == 0, result
    assert result.stdout.split()[0] == "/usr/lib/tarn-sim/bin/killall", "first on PATH"
    used = [(e["tool"], e["args"]) for e in world.journal(src="host", op="exec")]
    assert used == [("killall", ["-9", "udevd"]), ("killall", ["-9", "hald"]), ("udevd", []), ("udevstart", []),
                    ("haldaemon", ["start"])]
    assert world.state("host")["daemons"] == {"udevd": True, "hald": True}


def test_udevd_runs_from_the_exec_that_starts_it(tmp_path):
    # A program that starts udevd without waiting ("udevd &") goes on as soon as the exec has
    # happened, and must find udevd running however late the daemon's own code runs. The
    # stand-in here gets no world, as one that has not run yet: the start is the starter's.
    world = sim.World(tmp_path / "world")
    script = ("import os, subprocess; subprocess.run(['killall', '-9', 'udevd'], check=True); "
              "env = {k: v for k, v in os.environ.items() if k != 'TARN_SIM_WORLD'}; "
              "subprocess.Popen(['udevd'], env=env).wait()")
    result = sim.run(["-c", script], world, program="/usr/bin/python3", cwd=tmp_path)
    assert result.returncode == 0, result
    assert [(e["tool"], e["args"]) for e in world.journal(src="host", op="exec")] == [("killall", ["-9", "udevd"])]
    assert world.state("host")["daemons"] == {"udevd": True}


def test_every_started_program_is_journalled_with_its_arguments(tmp_path):
    world = sim.World(tmp_path / "world")
    shell(world, "/bin/true one 'two words'", tmp_path)
    runs = [(e["fn"], e["path"], e["args"]) for e in world.journal(src="host", op="run")]
    assert ("execve", "/bin/true", ["/bin/true", "one", "two words"]) in runs, runs


def test_the_world_says_which_system_the_run_sees(tmp_path):
    world = sim.World(tmp_path / "world", sandbox={
        "files": {"/VERSION": "BZK_MAJOR_VERSION=1\n", "/etc/SuSE-release": "SUSE Linux Enterprise Server 10\n",
                  "/opt/tarn-should-not-exist": "x"},
        "remove": ["/etc/udev/rules.d"]})
    result = shell(world, "cat /VERSION; test -e /VERSION && echo found; cat /etc/SuSE-release; "
                          "test -e /etc/redhat-release || echo no-redhat; test -d /etc/udev/rules.d || echo no-rules; "
                          "test -e /VER_INFO || echo no-wmu", tmp_path)
    assert result.stdout.split("\n")[:6] == ["BZK_MAJOR_VERSION=1", "found", "SUSE Linux Enterprise Server 10",
                                             "no-redhat", "no-rules", "no-wmu"], result
    assert "outside the sandbox's private folders" in result.stderr
    assert not os.path.exists("/opt/tarn-should-not-exist")
    assert not os.path.exists("/VERSION") or open("/VERSION").read() != "BZK_MAJOR_VERSION=1\n"


def test_writes_anywhere_but_the_given_paths_stay_in_the_run(tmp_path):
    world = sim.World(tmp_path / "world")
    kept = tmp_path / "kept"
    kept.mkdir()
    token = "tarn-sandbox-%d" % os.getpid()
    places = ["/var/tmp", "/root", "/home", "/srv", "/opt", "/mnt", "/media"]
    places = [p for p in places if os.path.isdir(p)]
    script = "; ".join("echo x > %s/%s" % (p, token) for p in places)
    # The run itself sees what it wrote; the world and a --keep folder are written for real.
    script += "; cat %s/%s; echo y > %s/out" % (places[0], token, kept)
    result = sim.run(["-c", script], world, program="/bin/sh", cwd=tmp_path, keep=[kept])
    assert result.returncode == 0 and result.stdout == "x\n", result
    for p in places:
        assert not os.path.exists(os.path.join(p, token)), p
    assert (kept / "out").read_text() == "y\n"
    # A write the kernel would apply to the machine is refused.
    # (The value written is the one there, so a leak would change nothing.)
    result = shell(world, "v=$(cat /sys/kernel/mm/ksm/run); echo $v 2>/dev/null > /sys/kernel/mm/ksm/run "
                          "|| echo refused", tmp_path)
    assert "refused" in result.stdout, result


def test_a_world_file_replaces_the_sandboxs_link_instead_of_writing_through_it(tmp_path):
    stub = sim.build_dir() / "sim" / "tarn-sim-stub"
    before = stub.read_bytes()
    world = sim.World(tmp_path / "world", sandbox={"files": {
        "/usr/bin/killall": "#!/bin/sh\necho world killall\n", "/usr/lib/tarn-sim/bin/udevd": "world udevd\n"}})
    result = shell(world, "cat /usr/bin/killall /usr/lib/tarn-sim/bin/udevd", tmp_path)
    assert result.stdout == "#!/bin/sh\necho world killall\nworld udevd\n", result
    assert stub.read_bytes() == before
    # And the next run's stand-ins still work.
    again = shell(sim.World(tmp_path / "other"), "udevd", tmp_path)
    assert again.returncode == 0, again


def test_an_argument_under_tmp_that_the_fresh_tmp_hides_is_warned_about(tmp_path):
    import tempfile
    world = sim.World(tmp_path / "world")
    with tempfile.TemporaryDirectory(dir="/tmp") as hidden:
        result = sim.run(["-c", "test -d %s || echo hidden" % hidden, hidden], world, program="/bin/sh",
                         cwd=tmp_path)
        assert result.stdout == "hidden\n"
        assert "tarn-sandbox: %s is hidden by the run's fresh /tmp; give --keep %s" % (hidden, hidden) \
            in result.stderr, result
        kept = sim.run(["-c", "test -d %s && echo seen" % hidden, hidden], world, program="/bin/sh",
                       cwd=tmp_path, keep=[hidden])
        assert kept.stdout == "seen\n" and "hidden by" not in kept.stderr, kept
