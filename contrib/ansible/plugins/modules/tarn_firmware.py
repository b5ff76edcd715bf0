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
    C(changed) when a device was flashed and fails when the program's exit code says the update failed.
  - In check mode the program runs every check of the update (enumeration, preconditions, image loading,
    compatibility and versions) but sends nothing to a device and never waits; the devices it would flash
    are returned in C(would_update). The version rules stay the program's own.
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
      - Folder on the managed host that holds the firmware image files of one device family.
      - Required with I(state=updated).
    type: path
  executable:
    description:
      - The program to run, by name (looked up on C(PATH)) or path. A wrapper that runs the program
        elsewhere, for example in the simulated server's sandbox, takes the same arguments.
    type: str
    default: sastarnie
  force:
    description:
      - Flash even when the same or a newer version is installed (the program's C(-f)).
    type: bool
    default: false
  debug_log:
    description:
      - Write the program's trace to this file on the managed host (the program's C(-debug FILE)).
    type: path
  useid:
    description:
      - Device ID override handed to every device of the update (the program's C(-useid)).
    type: str
attributes:
  check_mode:
    support: full
    description: The program's own check run; nothing is flashed, reset or waited for.
notes:
  - Run it as root, once per host at a time; the program releases the storage libraries at its end.
  - A firmware update may need a restart of the server (C(reboot_required)); restarting is left to the
    playbook.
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
    images: /var/lib/firmware/raid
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
rc:
  description: The program's exit code.
  returned: always
  type: int
document:
  description: The program's XML document as it was written.
  returned: always
  type: str
"""

import os
import tempfile
import xml.etree.ElementTree as ET

from ansible.module_utils.basic import AnsibleModule

STATUS_SUCCESS = 0
STATUS_WOULD_UPDATE = 31
# Exit codes the program gives for a failed run.
EXIT_FAILED = {1: "the device enumeration failed", 2: "some device could not be checked or updated",
               9: "the program did not accept its command line"}


def parse_status(element):
    """An SPStatus element as code, text and success."""
    message = element.find("Message")
    code = int(message.get("id")) if message is not None and message.get("id", "").isdigit() else None
    return {"code": code, "text": (message.text or "") if message is not None else "",
            "success": element.get("result") == "true"}


def parse_component(application):
    component = {"type": application.get("componentType"), "version": application.get("version"),
                 "display": application.get("display")}
    package = application.find("Package")
    if package is not None:
        component["package_version"] = package.get("version")
    status = application.find("SPStatus")
    if status is not None:
        component["status"] = parse_status(status)
    return component


def parse_document(text):
    """The program's one-line document as devices, errors and the reboot flag."""
    root = ET.fromstring(text.encode("utf-8"))
    result = {"root": root.tag, "devices": [], "errors": [], "reboot_required": False}
    for child in root:
        if child.tag == "Device":
            ids = dict((k, v) for k, v in child.attrib.items() if k != "display")
            result["devices"].append({"display": child.get("display"), "ids": ids,
                                      "components": [parse_component(a) for a in child.findall("Application")]})
        elif child.tag == "SPStatus":
            result["errors"].append(parse_status(child))
        elif child.tag == "RebootRequired":
            result["reboot_required"] = (child.text or "").strip() == "1"
    return result


def devices_with_status(parsed, code):
    return [d["display"] for d in parsed["devices"]
            if any(c.get("status", {}).get("code") == code for c in d["components"])]


def failure_messages(parsed):
    """The texts of the failed records and error elements, for the task's message."""
    out = []
    for device in parsed["devices"]:
        for component in device["components"]:
            status = component.get("status")
            if status and not status["success"]:
                out.append("%s: %s (status %s)" % (component["display"], status["text"], status["code"]))
    out.extend("%s (status %s)" % (e["text"], e["code"]) for e in parsed["errors"] if not e["success"])
    return out


def program_path(module, executable):
    if os.sep in executable:
        return executable
    return module.get_bin_path(executable, required=True)


def build_command(module, program, output):
    p = module.params
    if p["state"] == "inventory":
        cmd = [program, "-i"]
    else:
        cmd = [program, "-u", "-s", p["images"]]
        if p["force"]:
            cmd.append("-f")
        if p["useid"] is not None:
            cmd += ["-useid", p["useid"]]
        if module.check_mode:
            cmd.append("-check")
    if p["debug_log"]:
        cmd += ["-debug", p["debug_log"]]
    return cmd + ["-o", output]


def run_program(module, cmd, output):
    """Runs the program without a shell; the document is read from the output file, or from
    standard output when the program could not open it."""
    rc, out, err = module.run_command(cmd, use_unsafe_shell=False)
    text = ""
    if os.path.exists(output):
        with open(output, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    if not text.strip():
        start = out.find("<?xml")
        text = out[start:] if start >= 0 else ""
    return rc, text, out, err


def check_params(module):
    p = module.params
    if p["state"] == "updated" and not p["images"]:
        module.fail_json(msg="images is required with state=updated")
    if p["state"] == "updated" and not os.path.isdir(p["images"]):
        module.fail_json(msg="images %s is not a folder" % p["images"])
    # The program would take a value that starts with "-" as its next option.
    if p["debug_log"] and p["debug_log"].startswith("-"):
        module.fail_json(msg="debug_log must not start with '-'; give a path such as ./%s" % p["debug_log"])


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", default="inventory", choices=["inventory", "updated"]),
            images=dict(type="path"),
            executable=dict(type="str", default="sastarnie"),
            force=dict(type="bool", default=False),
            debug_log=dict(type="path"),
            useid=dict(type="str"),
        ),
        supports_check_mode=True,
    )
    check_params(module)
    program = program_path(module, module.params["executable"])
    workdir = tempfile.mkdtemp(prefix="tarn-", dir=module.tmpdir)
    output = os.path.join(workdir, "document.xml")
    cmd = build_command(module, program, output)
    rc, text, out, err = run_program(module, cmd, output)

    result = dict(changed=False, rc=rc, cmd=cmd, document=text, stderr=err)
    try:
        parsed = parse_document(text)
    except ET.ParseError as e:
        module.fail_json(msg="the program wrote no readable document (%s)" % e, stdout=out, **result)
    result.update(devices=parsed["devices"], errors=parsed["errors"])

    if module.params["state"] == "inventory":
        result["ansible_facts"] = {"tarn_firmware": {"devices": parsed["devices"], "errors": parsed["errors"]}}
    else:
        result["reboot_required"] = parsed["reboot_required"]
        result["flashed"] = devices_with_status(parsed, STATUS_SUCCESS)
        if module.check_mode:
            result["would_update"] = devices_with_status(parsed, STATUS_WOULD_UPDATE)
            result["changed"] = bool(result["would_update"])
        else:
            result["changed"] = bool(result["flashed"]) or parsed["reboot_required"]

    if rc != 0:
        messages = failure_messages(parsed)
        reason = EXIT_FAILED.get(rc, "the program ended with exit code %d" % rc)
        module.fail_json(msg="; ".join(messages) if messages else reason, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
