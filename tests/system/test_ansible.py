"""The Ansible collection in contrib/ansible, run by ansible-playbook on localhost against the
real sastarnie in the sandbox on the demo world."""

import json
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

COLLECTION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "ansible")
DEMO_CONTROLLER = "Vireo SAS 6/i Integrated Controller 0"


@pytest.fixture
def playbook(tmp_path, world, images, build_dir, sim):
    """Runs a list of tasks in a playbook on localhost; each registered result is written to
    results/NAME.json. The module's executable is a wrapper around the sandbox."""
    collections = tmp_path / "collections" / "ansible_collections" / "tarn"
    collections.mkdir(parents=True)
    (collections / "storage").symlink_to(os.path.abspath(COLLECTION))
    (tmp_path / "cwd").mkdir(exist_ok=True)
    results = tmp_path / "results"
    results.mkdir()
    folder = images(sim.demo_images()["vireo"], name="vireo")
    wrapper = tmp_path / "sastarnie"
    command = sim.sandbox_command([], world, cwd=tmp_path / "cwd", build=build_dir, keep=[tmp_path])
    wrapper.write_text("#!/bin/sh\nexec %s \"$@\"\n" % " ".join("'%s'" % c for c in command))
    wrapper.chmod(0o755)

    def go(tasks):
        body = []
        for name, task, options in tasks:
            entry = {"name": name, "tarn.storage.tarn_firmware": dict(executable=str(wrapper), **task),
                     "register": name, "ignore_errors": True}
            entry.update(options)
            body.append(entry)
            body.append({"ansible.builtin.copy": {"content": "{{ %s | to_json }}" % name,
                                                  "dest": str(results / (name + ".json"))}})
        play = [{"hosts": "localhost", "connection": "local", "gather_facts": False, "tasks": body}]
        (tmp_path / "play.yml").write_text(json.dumps(play))
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=str(tmp_path / "collections"),
                   ANSIBLE_HOME=str(tmp_path / "ansible-home"), ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-local"),
                   ANSIBLE_REMOTE_TEMP=str(tmp_path / "ansible-remote"), ANSIBLE_NOCOLOR="1",
                   ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3")
        proc = subprocess.run(["ansible-playbook", "-i", "localhost,", str(tmp_path / "play.yml")],
                              capture_output=True, text=True, env=env, timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return {name: json.loads((results / (name + ".json")).read_text()) for name, _, _ in tasks}
    go.images = folder
    return go


def test_inventory_check_update_and_a_second_run(world, run, playbook):
    document = run(["-i"]).document()
    out = playbook([
        ("inventory", {"state": "inventory"}, {}),
        ("check", {"state": "updated", "images": str(playbook.images)}, {"check_mode": True}),
        ("update", {"state": "updated", "images": str(playbook.images)}, {}),
        ("again", {"state": "updated", "images": str(playbook.images)}, {}),
    ])

    # The facts are the document: every device with its installed versions.
    expected = [(d.get("display"), [a.get("version") for a in d.findall("Application")]) for d in document]
    facts = out["inventory"]["ansible_facts"]["tarn_firmware"]
    assert [(d["display"], [c["version"] for c in d["components"]]) for d in facts["devices"]] == expected
    assert facts["errors"] == [] and not out["inventory"]["changed"]

    check = out["check"]
    assert check["would_update"] == [DEMO_CONTROLLER] and check["changed"], check
    assert check["devices"][0]["components"][0]["status"] == {
        "code": 31, "text": "The device would be updated.", "success": True}
    assert not check["reboot_required"]

    update = out["update"]
    assert update["changed"] and update["reboot_required"] and update["flashed"] == [DEMO_CONTROLLER], update
    assert not update.get("failed")
    # The check run sent no flash: the update's is the only one.
    assert len(world.journal(src="storelib", op="flash")) == 1

    again = out["again"]
    assert not again["changed"] and not again.get("failed"), again
    assert again["devices"][0]["components"][0]["status"]["code"] == 15


def test_failing_device_fails_the_task_with_its_message(world, playbook):
    world.update(lambda doc: doc.setdefault("faults", []).append(
        {"match": {"cmdType": 1, "cmd": 3}, "status": "0x8010"}))
    out = playbook([("update", {"state": "updated", "images": str(playbook.images)}, {})])
    update = out["update"]
    assert update["failed"] and update["rc"] == 2, update
    assert update["msg"] == (DEMO_CONTROLLER + " Firmware: The operation failed due to an invalid image file."
                             " (status 2)")
    assert not update["changed"]


def test_module_documentation_reads_in_ansible_doc():
    proc = subprocess.run(["ansible-doc", "-M", os.path.join(COLLECTION, "plugins", "modules"), "--json",
                           "tarn_firmware"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)["tarn_firmware"]
    assert set(doc["doc"]["options"]) == {"state", "images", "executable", "force", "debug_log", "useid"}
    assert doc["return"]["would_update"] and doc["examples"]
