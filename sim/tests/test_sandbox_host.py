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
