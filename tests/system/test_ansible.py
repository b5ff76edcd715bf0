"""The Ansible collection in contrib/ansible, run by ansible-playbook against the real sastarnie
in the sandbox: each managed host is localhost with a world of its own (the demo world with a
full embedded store) and a wrapper around the sandbox as the module's executable."""

import json
import os
import shutil
import subprocess

import pytest

COLLECTION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "ansible")
EXAMPLE = os.path.join(COLLECTION, "examples", "rolling_update.yml")
DEMO_CONTROLLER = "Vireo SAS 6/i Integrated Controller 0"
CONTROLLER_FIRMWARE = DEMO_CONTROLLER + " Firmware"
ID = "0A91"  # the lowest component ID of package/package.xml
REDHAT5 = {"/etc/redhat-release": "Red Hat Enterprise Linux Server release 5.3 (Tikanga)\n"}


class Host:
    """One simulated server: a world with a full embedded store and the program's package
    folder (without an example package.xml: each package brings its own)."""

    def __init__(self, sim, build_dir, root, name):
        self.name = name
        self.world = sim.demo_world(root / name / "world")
        self.world.write("management.json", sim.demo_management())
        self.world.write("sandbox-os.json", {"files": REDHAT5})
        self.pkg = root / name / "pkg"
        shutil.copytree(build_dir / "package", self.pkg)
        (self.pkg / "package.xml").unlink()
        self.wrapper = root / name / "sastarnie"
        command = sim.sandbox_command([], self.world, cwd=self.pkg, build=build_dir, keep=[root.parent])
        self.wrapper.write_text("#!/bin/sh\nexec %s \"$@\"\n" % " ".join("'%s'" % c for c in command))
        self.wrapper.chmod(0o755)

    def flashes(self):
        return len(self.world.journal(src="storelib", op="flash"))

    def drive_downloads(self):
        return len([e for e in self.world.journal(src="storelib", op="scsi") if e["cdb"].startswith("3b")])

    def stored(self):
        folder = self.world.path / "partitions" / "KRS022" / ID / "current"
        return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


@pytest.fixture
def ansible(tmp_path, build_dir, sim, images):
    """Runs ansible-playbook with the collection on hosts made by ansible.host(name)."""
    collections = tmp_path / "collections" / "ansible_collections" / "tarn"
    collections.mkdir(parents=True)
    (collections / "storage").symlink_to(os.path.abspath(COLLECTION))
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=str(tmp_path / "collections"),
               ANSIBLE_HOME=str(tmp_path / "ansible-home"), ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-local"),
               ANSIBLE_REMOTE_TEMP=str(tmp_path / "ansible-remote"), ANSIBLE_NOCOLOR="1",
               ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3",
               ANSIBLE_HOST_KEY_CHECKING="0", ANSIBLE_FORKS="5")

    class Ansible:
        hosts = {}

        def host(self, name="host01"):
            self.hosts[name] = Host(sim, build_dir, tmp_path / "hosts", name)
            return self.hosts[name]

        def package(self, family, name, package_xml=True, files=None):
            folder = images(files or sim.demo_images()[family], name=name)
            if package_xml:
                shutil.copy(build_dir / "package" / "package.xml", folder / "package.xml")
            return folder

        def playbook(self, path, *args, expect_rc=0):
            lines = ["[storage_servers]"] + [
                "%s ansible_connection=local tarn_executable=%s tarn_stage_root=%s"
                % (h.name, h.wrapper, h.wrapper.parent / "staged") for h in self.hosts.values()]
            (tmp_path / "fleet.ini").write_text("\n".join(lines) + "\n")
            proc = subprocess.run(["ansible-playbook", "-i", str(tmp_path / "fleet.ini"), str(path)] + list(args),
                                  capture_output=True, text=True, env=env, timeout=900)
            assert proc.returncode == expect_rc, proc.stdout[-6000:] + proc.stderr[-3000:]
            return proc.stdout

        def tasks(self, tasks, diff=False):
            """Runs (name, module options, task keywords) on the first host; each registered
            result comes back by name."""
            host = next(iter(self.hosts.values()))
            results = tmp_path / "results"
            results.mkdir(exist_ok=True)
            body = []
            for name, task, options in tasks:
                entry = {"name": name, "tarn.storage.tarn_firmware": dict(executable=str(host.wrapper), **task),
                         "register": name, "ignore_errors": True}
                entry.update(options)
                body += [entry, {"ansible.builtin.copy": {"content": "{{ %s | to_json }}" % name,
                                                          "dest": str(results / (name + ".json"))}}]
            play = [{"hosts": "storage_servers", "gather_facts": False, "tasks": body}]
            (tmp_path / "play.yml").write_text(json.dumps(play))
            self.playbook(tmp_path / "play.yml", *(["--diff"] if diff else []))
            return {name: json.loads((results / (name + ".json")).read_text()) for name, _, _ in tasks}

    return Ansible()


def test_inventory_check_update_and_a_second_run(sim, ansible):
    host = ansible.host()
    vireo = ansible.package("vireo", "vireo")
    document = sim.run(["-i"], host.world, cwd=host.pkg).document()
    out = ansible.tasks([
        ("inventory", {"state": "inventory"}, {}),
        ("check", {"state": "updated", "images": str(vireo)}, {"check_mode": True}),
        ("update", {"state": "updated", "images": str(vireo)}, {}),
        ("again", {"state": "updated", "images": str(vireo)}, {}),
    ], diff=True)

    # The facts are the document: every device with its installed versions.
    expected = [(d.get("display"), [a.get("version") for a in d.findall("Application")]) for d in document]
    facts = out["inventory"]["ansible_facts"]["tarn_firmware"]
    assert [(d["display"], [c["version"] for c in d["components"]]) for d in facts["devices"]] == expected
    assert facts["errors"] == [] and not out["inventory"]["changed"]

    check = out["check"]
    assert check["would_update"] == [DEMO_CONTROLLER] and check["changed"], check
    assert check["devices"][0]["components"][0]["status"] == {
        "code": 31, "text": "The device would be updated.", "success": True}
    assert not check["reboot_required"] and check["rollback_copy"] == {"status": "not attempted"}

    update = out["update"]
    assert update["changed"] and update["reboot_required"] and update["flashed"] == [DEMO_CONTROLLER], update
    assert not update.get("failed") and not update.get("warnings")
    # The check run sent no flash: the update's is the only one. Its copy is in the store,
    # filed under the component ID of the package's own package.xml.
    assert host.flashes() == 1
    assert update["rollback_copy"] == {"status": "made"}
    assert host.stored() == ["FW1.rom", "package.xml"]
    installed = check["devices"][0]["components"][0]["version"]
    for result in (check, update):
        assert "%s: %s\n" % (CONTROLLER_FIRMWARE, installed) in result["diff"]["before"]
        assert "%s: 6.2.0-0013\n" % CONTROLLER_FIRMWARE in result["diff"]["after"]

    again = out["again"]
    assert not again["changed"] and not again.get("failed"), again
    assert again["devices"][0]["components"][0]["status"]["code"] == 15
    assert again["diff"]["before"] == again["diff"]["after"]


@pytest.mark.parametrize("family, files, change, message", [
    # Nothing the program recognises: exit code 0, one error element.
    ("vireo", {"README.rom": ("raid", "good", {"package": "6.2.0-0013"})}, None,
     "The operation failed since the image file was not found. (status 9)"),
    # Drives refused while an array is degraded: exit code 0, one error element.
    ("drives", None, lambda doc: doc["storelib"]["controllers"][0]["logical_drives"][1].update(state=2),
     "The operation was aborted because one or more logical drives are in a degraded state. (status 25)"),
    # A refused flash: exit code 2 and the device's record.
    ("vireo", None, lambda doc: doc.setdefault("faults", []).append({"match": {"cmdType": 1, "cmd": 3},
                                                                      "status": "0x8010"}),
     CONTROLLER_FIRMWARE + ": The operation failed due to an invalid image file. (status 2)"),
], ids=["no-image", "degraded-array", "refused-flash"])
def test_an_update_not_reached_fails_the_task_with_the_documents_text(ansible, family, files, change, message):
    host = ansible.host()
    if change:
        host.world.update(change)
    folder = ansible.package(family, "pkg", files=files)
    update = ansible.tasks([("update", {"state": "updated", "images": str(folder)}, {})])["update"]
    assert update["failed"] and update["msg"] == message, update
    assert not update["changed"] and host.drive_downloads() == 0 and host.stored() == []


def test_verify_refuses_a_package_without_its_manifest_and_takes_one_with_it(ansible):
    from tarn_signing import write_manifest
    host = ansible.host()
    folder = ansible.package("vireo", "vireo")
    task = {"state": "updated", "images": str(folder), "verify": "manifest"}
    results = ansible.tasks([("check", task, {"check_mode": True}), ("update", task, {})])
    for name in ("check", "update"):
        assert results[name]["failed"], results[name]
        assert results[name]["msg"] == "The image files could not be verified. (status 32)", results[name]
    assert host.flashes() == 0 and host.stored() == []

    write_manifest(folder, names=["FW1.rom"])
    update = ansible.tasks([("update", task, {})])["update"]
    assert update["changed"] and not update.get("failed"), update
    assert "-verify" in update["cmd"] and host.flashes() == 1


def test_a_failed_rollback_copy_is_returned_and_warned_about(ansible):
    host = ansible.host()
    folder = ansible.package("vireo", "vireo", package_xml=False)
    update = ansible.tasks([("update", {"state": "updated", "images": str(folder)}, {})])["update"]
    # The devices are up to date: the task is good, but says the copy is missing.
    assert update["changed"] and not update.get("failed"), update
    copy = update["rollback_copy"]
    assert (copy["status"], copy["step"], copy["code"]) == ("failed", "AddNFile", 53), copy
    assert "no package.xml in the image folder or the current folder" in copy["message"]
    assert any("rollback copy" in w and "53" in w for w in update["warnings"]), update
    assert host.stored() == []


def test_the_last_history_record_is_returned_and_an_interrupted_run_warned_about(ansible):
    host = ansible.host()
    history = host.world.path / "history.jsonl"
    # A run that died in the controller's flash: its started record and nothing after.
    history.write_text(json.dumps({"event": "started", "run": "d" * 32, "time": "2026-12-20T10:00:00Z",
                                   "mode": "update", "devices": [{"display": DEMO_CONTROLLER}]}) + "\n")
    folder = ansible.package("vireo", "vireo")
    task = {"state": "updated", "images": str(folder), "history": str(history)}
    out = ansible.tasks([("update", task, {}), ("again", task, {}), ("inventory", {"state": "inventory"}, {})])

    update = out["update"]
    assert update["changed"] and not update.get("failed"), update
    named = ("the previous run on this host was interrupted: the update of %s started at 2026-12-20T10:00:00Z "
             "did not finish; check the device" % DEMO_CONTROLLER)
    assert named in update["warnings"], update.get("warnings")
    assert update["interrupted_runs"] == [{"run": "d" * 32, "mode": "update", "started_at": "2026-12-20T10:00:00Z",
                                           "devices": [DEMO_CONTROLLER]}]
    record = update["history"]
    assert (record["event"], record["mode"], record["exit_code"], record["reboot_required"]) == (
        "finished", "update", 0, True), record
    assert [(d["display"], d["status"]) for d in record["devices"]] == [(DEMO_CONTROLLER, 0)]

    # The update finished: the next run has nothing to warn of, and gets its own record.
    again = out["again"]
    assert again["interrupted_runs"] == [] and not again.get("warnings"), again
    assert again["history"]["run"] != record["run"]
    assert [d["status"] for d in again["history"]["devices"]] == [15]
    # Without the option the module reads the host's own history, which this machine has none of.
    assert out["inventory"]["history"] is None or out["inventory"]["history"]["run"] not in (record["run"],)


def test_example_playbook_check_on_a_fresh_host_names_what_would_be_updated(ansible):
    host = ansible.host()
    out = ansible.playbook(EXAMPLE, "--check", "-e", "package=%s" % ansible.package("vireo", "raid-6.2.0"))
    assert "host01 would update: %s" % DEMO_CONTROLLER in out, out
    assert host.flashes() == 0 and host.stored() == []


def test_example_playbook_stages_each_package_apart_and_flashes_its_family(ansible):
    host = ansible.host()
    ansible.playbook(EXAMPLE, "-e", "package=%s" % ansible.package("vireo", "raid"))
    assert (host.flashes(), host.drive_downloads()) == (1, 0)
    ansible.playbook(EXAMPLE, "-e", "package=%s" % ansible.package("drives", "drives"))
    # The drives package is not taken for a RAID package because of the earlier FW1.rom.
    assert host.flashes() == 1 and host.drive_downloads() > 0
    staged = sorted(sorted(p.name for p in d.iterdir()) for d in (host.wrapper.parent / "staged").iterdir())
    assert staged == [["FW1.rom", "package.xml"], ["SIMSAS146G.fwh", "package.xml"]]


def test_example_playbook_rolls_out_in_batches_and_stops_past_the_failure_limit(ansible):
    hosts = [ansible.host("host%02d" % n) for n in range(1, 21)]
    refused = {"host06", "host15"}
    for host in hosts:
        if host.name in refused:
            host.world.update(lambda doc: doc.setdefault("faults", []).append(
                {"match": {"cmdType": 1, "cmd": 3}, "status": "0x8010"}))
    # serial 20% makes batches of four; one failure in four is past 10%: the batch of
    # host06 is the last one.
    out = ansible.playbook(EXAMPLE, "-e", "package=%s" % ansible.package("vireo", "raid"), expect_rc=2)
    assert out.count("PLAY [Storage firmware, a batch at a time]") == 2, out
    for n, host in enumerate(hosts, start=1):
        if n > 8:
            assert host.flashes() == 0 and host.world.journal() == [], host.name
        elif host.name in refused:
            assert host.flashes() == 1 and host.stored() == [], host.name
        else:
            assert host.flashes() == 1 and host.stored() == ["FW1.rom", "package.xml"], host.name


def test_module_documentation_reads_in_ansible_doc():
    proc = subprocess.run(["ansible-doc", "-M", os.path.join(COLLECTION, "plugins", "modules"), "--json",
                           "tarn_firmware"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)["tarn_firmware"]
    assert set(doc["doc"]["options"]) == {"state", "images", "executable", "chdir", "force", "debug_log", "useid",
                                          "verify", "history"}
    assert {"cmd", "stderr", "rc", "rollback_copy", "ansible_facts", "would_update", "history",
            "interrupted_runs"} <= set(doc["return"])
    assert doc["examples"]
