#!/usr/bin/python
# -*- coding: utf-8 -*-
"""Ansible module over the sastarnie program: inventory facts, updates and check runs."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: tarn_firmware
short_description: Inventory and update the firmware of a server's storage devices
description:
  - Runs C(sastarnie) on the managed host and returns its XML document as structured data.
  - With I(state=inventory) it runs C(sastarnie -i) and returns every device, its components and their
    installed firmware versions, also as the fact C(tarn_firmware).
  - With I(state=updated) it runs C(sastarnie -u -s) on the image folder I(images). Every device the images
    are for is checked and flashed when it is out of date (or always, with I(force)); the task reports
    C(changed) when a device was flashed. It fails when the update was not reached, whatever the exit code,
    that is when the document holds an error element (no recognised image, status 9; drives refused because
    an array is degraded, 25 to 30) or a device that could not be checked or updated.
  - After a controller update the program copies the applied images into the embedded flash store, so that
    the server can roll back; the copy never changes the document or the exit code, so the module reads its
    outcome from the program's debug log, returns it as C(rollback_copy) and warns when it failed.
  - In check mode the program runs every check of the update (enumeration, preconditions, image loading,
    compatibility and versions) but sends nothing to a device and never waits; the devices it would flash
    are returned in C(would_update). The version rules stay the program's own.
  - With C(--diff) the task shows, per device component, the installed version before and after the run.
  - The program is run without a shell; no option value is interpreted by one.
version_added: "1.0.0"
author:
  - Tarn developers
options:
  state:
    description:
      - C(inventory) lists the devices; C(updated) brings the devices the images are for up to date.
    type: str
    choices: [inventory, updated]
    default: inventory
  images:
    description:
      - Folder on the managed host that holds the firmware image files of one device family, with the
        package's C(package.xml) (the rollback copy is filed under its component ID).
      - Required with I(state=updated). A relative path is taken from the module's working folder.
    type: path
  executable:
    description:
      - The program to run, by name (looked up on C(PATH)) or path. A wrapper that runs the program
        elsewhere, for example in the simulated server's sandbox, takes the same arguments.
    type: str
    default: sastarnie
  chdir:
    description:
      - Folder the program runs in. The program finds its package files (the management controller's
        installer, the udev and HAL rules, storage library fallbacks) in the folder it runs in, and the
        rollback copy needs them.
      - Default is the program's own folder (that of I(executable) with links resolved), its package
        folder. The installed C(/usr/sbin/sastarnie) goes to its package folder by itself.
    type: path
  force:
    description:
      - Flash even when the same or a newer version is installed (the program's C(-f)).
    type: bool
    default: false
  debug_log:
    description:
      - Keep the program's trace in this file on the managed host (the program's C(-debug FILE)). Without
        it the trace goes to a private file that is removed after the run.
    type: path
  useid:
    description:
      - Device ID override handed to every device of the update (the program's C(-useid)).
    type: str
  verify:
    description:
      - What the image folder must prove before anything is flashed from it (the program's C(-verify)),
        on top of the host's own policy in C(/etc/tarn/tarn.conf), which it can raise but never lower.
      - C(manifest) refuses a folder without C(SHA256SUMS) listing every image with its SHA-256;
        C(signature) also needs C(SHA256SUMS.gpg) or C(SHA256SUMS.asc), a good signature by a key in
        C(/etc/tarn/trusted.gpg.d/). A manifest or signature the folder carries is always checked.
      - A refused folder fails the task with status 32 before any device is touched, in check mode too.
    type: str
    choices: [none, manifest, signature]
  history:
    description:
      - The program's update history on the managed host, read before the run (to warn of a run that
        was interrupted) and after it (to return its record). When given, the program is told to write
        it there (C(TARN_HISTORY)).
      - Default C(TARN_HISTORY) of the module's environment, else C(/var/lib/tarn/history.jsonl).
    type: path
attributes:
  check_mode:
    support: full
    description: The program's own check run; nothing is flashed, reset or waited for.
  diff_mode:
    support: full
    description: The installed version of each device component, before and after (in check mode, after
      the update the check run found due).
notes:
  - Run it as root, once per host at a time; the program releases the storage libraries at its end.
  - A firmware update may need a restart of the server (C(reboot_required)); restarting is left to the
    playbook.
  - Stage each package into a folder of its own; images of an earlier package beside the new ones make the
    folder another family's package.
requirements:
  - sastarnie on the managed host
"""

EXAMPLES = r"""
- name: Read the installed firmware versions
  tarn.storage.tarn_firmware:
    state: inventory

- name: Show the version of every component
  ansible.builtin.debug:
    msg: "{{ item.display }}: {{ item.components | map(attribute='version') | join(', ') }}"
  loop: "{{ ansible_facts.tarn_firmware.devices }}"

- name: Update the RAID controllers from a staged package
  tarn.storage.tarn_firmware:
    state: updated
    images: /var/lib/tarn/packages/raid-6.2.0
  register: raid_update

- name: Restart when the firmware asks for it
  ansible.builtin.reboot:
  when: raid_update.reboot_required
"""

RETURN = r"""
devices:
  description: One entry per device of the document, in its order.
  returned: always
  type: list
  elements: dict
  contains:
    display:
      description: The device's name.
      type: str
    ids:
      description: The identifying attributes of the device (PCI IDs and location of a controller;
        componentID and enum of a drive or enclosure module).
      type: dict
    components:
      description: The firmware components of the device.
      type: list
      elements: dict
      contains:
        type:
          description: The component type (C(FRMW)).
          type: str
        version:
          description: The installed version.
          type: str
        display:
          description: The component's name.
          type: str
        package_version:
          description: The version of the image (update and check runs only).
          type: str
        status:
          description: The outcome (update and check runs only), with C(code), C(text) and C(success).
          type: dict
errors:
  description: The document's error elements, each with C(code), C(text) and C(success).
  returned: always
  type: list
  elements: dict
reboot_required:
  description: Whether the server must restart for the new firmware (update runs).
  returned: when state is updated
  type: bool
would_update:
  description: The devices a check run found out of date, by display name.
  returned: in check mode with state updated
  type: list
  elements: str
flashed:
  description: The devices flashed successfully, by display name.
  returned: when state is updated
  type: list
  elements: str
rollback_copy:
  description: What became of the copy of the applied images into the embedded flash store, read from the
    program's debug log.
  returned: when state is updated
  type: dict
  contains:
    status:
      description: C(made); C(not supported) (the server has no full embedded store); C(failed); or
        C(not attempted) (no device was flashed, a check run, or a family without rollback).
      type: str
    step:
      description: The step that failed (for example C(AddNFile) or C(KAL init)).
      type: str
      returned: when status is failed
    code:
      description: The embedded storage library's error code (53 is a package.xml that is missing or
        names no component ID).
      type: int
      returned: when status is failed
    message:
      description: The debug log's lines about the failure.
      type: str
      returned: when status is failed
history:
  description: The newest record of the host's update history after the run (the program writes a
    C(started) and a C(finished) record for every update and check run; tarn(1) describes them). For an
    update or check run it is the run's C(finished) record, with each device's C(status), C(result),
    C(message) and, where the family reads the version back after the flash (a backplane and its media
    bay), C(read_back), then C(reboot_required), C(rollback_copy) and C(exit_code). Null when the history
    cannot be read; the last record of an earlier run after an inventory.
  returned: always
  type: dict
interrupted_runs:
  description: The runs on the host that started and never finished (power loss, a killed program) since
    the last run that finished, found before this run; each is also warned about. Each has C(run),
    C(mode), C(started_at) and C(devices), the devices it was flashing.
  returned: always
  type: list
  elements: dict
ansible_facts:
  description: Facts set by an inventory.
  returned: when state is inventory
  type: dict
  contains:
    tarn_firmware:
      description: The inventory's C(devices) and C(errors), as returned above.
      type: dict
rc:
  description: The program's exit code.
  returned: always
  type: int
cmd:
  description: The program's command line as it was run (without a shell).
  returned: always
  type: list
  elements: str
chdir:
  description: The folder the program ran in.
  returned: always
  type: str
stderr:
  description: What the program wrote to standard error.
  returned: always
  type: str
document:
  description: The program's XML document as it was written.
  returned: always
  type: str
"""

import os
import re
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarn.storage.plugins.module_utils.tarn_documents import (
    STATUS_SUCCESS, STATUS_WOULD_UPDATE, DocumentError, devices_with_status, document_text, failure_messages,
    history_path, interruption_texts, last_record, parse_document, read_history, unreported_interruptions)

# Exit codes the program gives for a failed run.
EXIT_FAILED = {1: "the device enumeration failed", 2: "some device could not be checked or updated",
               9: "the program did not accept its command line"}


# ---- the document ----

def version_diff(parsed, check_mode):
    """Per component, the installed version before the run and after it: the image's version
    where the component was flashed (or, in a check run, would be)."""
    done = STATUS_WOULD_UPDATE if check_mode else STATUS_SUCCESS
    before, after = [], []
    for device in parsed["devices"]:
        for component in device["components"]:
            name = component["display"] or device["display"]
            was = component["version"] or ""
            now = component.get("package_version") if component.get("status", {}).get("code") == done else was
            before.append("%s: %s\n" % (name, was))
            after.append("%s: %s\n" % (name, now or was))
    return {"before": "".join(before), "after": "".join(after), "before_header": "installed firmware",
            "after_header": "firmware after the check run's updates" if check_mode else "firmware after the update"}


# ---- the rollback copy, from the debug log ----

ROLLBACK_ATTEMPT = "TarnWrapper::UpdateRollBackRepository:Attempting to update the rollback repository"
ROLLBACK_UNSUPPORTED = "TarnWrapper::UpdateRollBackRepository: System does not support system rollback"
ROLLBACK_FAILED = re.compile(r"^TarnWrapper::UpdateRollBackRepository: ?(.+?) failed rc:(\d+)")
ROLLBACK_LINE = "TarnWrapper::UpdateRollBackRepository:"


def rollback_copy(log_text):
    """The copy's outcome: the hand-off writes it only to the debug log."""
    lines = log_text.splitlines()
    if ROLLBACK_ATTEMPT not in lines:
        return {"status": "not attempted"}
    if ROLLBACK_UNSUPPORTED in lines:
        return {"status": "not supported"}
    for at, line in enumerate(lines):
        match = ROLLBACK_FAILED.match(line)
        if match:
            # The failure's line, and the words that may follow it about the reason.
            told = [line] + [l for l in lines[at + 1:at + 3] if l.startswith(ROLLBACK_LINE)]
            return {"status": "failed", "step": match.group(1), "code": int(match.group(2)),
                    "message": "\n".join(told)}
    return {"status": "made"}


# ---- running the program ----

def program_path(module, executable):
    if os.sep in executable:
        return os.path.abspath(executable)
    return module.get_bin_path(executable, required=True)


def build_command(module, program, output, debug_log):
    p = module.params
    if p["state"] == "inventory":
        cmd = [program, "-i"]
    else:
        cmd = [program, "-u", "-s", os.path.abspath(p["images"])]
        if p["force"]:
            cmd.append("-f")
        if p["useid"] is not None:
            cmd += ["-useid", p["useid"]]
        if p["verify"] is not None:
            cmd += ["-verify", p["verify"]]
        if module.check_mode:
            cmd.append("-check")
    return cmd + ["-debug", debug_log, "-o", output]


def run_program(module, cmd, output, chdir):
    """Runs the program without a shell; the document is read from the output file, or from
    standard output when the program could not open it."""
    environ = {"TARN_HISTORY": module.params["history"]} if module.params["history"] else {}
    rc, out, err = module.run_command(cmd, use_unsafe_shell=False, cwd=chdir, environ_update=environ)
    text = read_text(output)
    if not text.strip():
        text = document_text(out)
    return rc, text, out, err


def read_text(path):
    if not os.path.isfile(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def check_params(module):
    p = module.params
    if p["state"] == "updated" and not os.path.isdir(p["images"]):
        module.fail_json(msg="images %s is not a folder" % p["images"])
    if p["chdir"] and not os.path.isdir(p["chdir"]):
        module.fail_json(msg="chdir %s is not a folder" % p["chdir"])


# ---- the host's update history ----

def history_records(module, path):
    """The records of the host's history; None (with a warning) when it cannot be read."""
    try:
        return read_history(path)
    except (IOError, OSError) as e:
        module.warn("the update history %s cannot be read: %s" % (path, e))
        return None


def warn_of_interruptions(module, records):
    """Runs that started and never finished since the last one that did: the devices they
    were flashing may be left without working firmware."""
    interrupted = unreported_interruptions(records or [])
    for run in interrupted:
        module.warn("the previous run on this host was interrupted: %s" % "; ".join(interruption_texts(run)))
    return [{"run": r["run"], "mode": r["mode"], "started_at": (r["started"] or {}).get("time"),
             "devices": [d.get("display") for d in (r["started"] or {}).get("devices") or []]}
            for r in interrupted]


# ---- the task's outcome ----

def update_result(module, parsed, log_text, result):
    """The fields of an update or check run; the messages that fail the task, if any."""
    result["reboot_required"] = parsed["reboot_required"]
    result["flashed"] = devices_with_status(parsed, STATUS_SUCCESS)
    if module.check_mode:
        result["would_update"] = devices_with_status(parsed, STATUS_WOULD_UPDATE)
        result["changed"] = bool(result["would_update"])
    else:
        result["changed"] = bool(result["flashed"]) or parsed["reboot_required"]
    if module._diff:
        result["diff"] = version_diff(parsed, module.check_mode)
    copy = rollback_copy(log_text)
    result["rollback_copy"] = copy
    if copy["status"] == "failed":
        module.warn("the rollback copy into the embedded flash store failed at %s with error code %d: %s"
                    % (copy["step"], copy["code"], copy["message"]))
    # An error element or a failed device means the devices were not brought up to date, also
    # when the exit code is 0 (no recognised image, a refused drive update).
    return failure_messages(parsed)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", default="inventory", choices=["inventory", "updated"]),
            images=dict(type="path"),
            executable=dict(type="str", default="sastarnie"),
            chdir=dict(type="path"),
            force=dict(type="bool", default=False),
            debug_log=dict(type="path"),
            useid=dict(type="str"),
            verify=dict(type="str", choices=["none", "manifest", "signature"]),
            history=dict(type="path"),
        ),
        required_if=[("state", "updated", ["images"])],
        supports_check_mode=True,
    )
    check_params(module)
    p = module.params
    program = program_path(module, p["executable"])
    chdir = p["chdir"] or os.path.dirname(os.path.realpath(program))
    workdir = tempfile.mkdtemp(prefix="tarn-", dir=module.tmpdir)
    output = os.path.join(workdir, "document.xml")
    # A path that starts with "-" would be taken as the program's next option.
    debug_log = os.path.abspath(p["debug_log"]) if p["debug_log"] else os.path.join(workdir, "debug.log")
    cmd = build_command(module, program, output, debug_log)
    history = p["history"] or history_path()
    # Read before the run: the run's own records would hide an interruption of the one before.
    interrupted = warn_of_interruptions(module, history_records(module, history))
    rc, text, out, err = run_program(module, cmd, output, chdir)
    after = history_records(module, history)
    log_text = read_text(debug_log)
    shutil.rmtree(workdir, ignore_errors=True)

    result = dict(changed=False, rc=rc, cmd=cmd, chdir=chdir, document=text, stderr=err,
                  history=last_record(after) if after is not None else None, interrupted_runs=interrupted)
    try:
        parsed = parse_document(text)
    except DocumentError as e:
        module.fail_json(msg="the program wrote no readable document (%s)" % e, stdout=out, **result)
    result.update(devices=parsed["devices"], errors=parsed["errors"])

    messages = []
    if p["state"] == "inventory":
        result["ansible_facts"] = {"tarn_firmware": {"devices": parsed["devices"], "errors": parsed["errors"]}}
        for e in parsed["errors"]:
            module.warn("the inventory holds an error element: %s (status %s)" % (e["text"], e["code"]))
    else:
        messages = update_result(module, parsed, log_text, result)

    if rc != 0 or messages:
        reason = EXIT_FAILED.get(rc, "the program ended with exit code %d" % rc)
        module.fail_json(msg="; ".join(messages or failure_messages(parsed)) or reason, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
