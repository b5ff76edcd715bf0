# -*- coding: utf-8 -*-
"""Readers of what sastarnie leaves behind: its XML documents (the inventory and the
execution report) and the host's update history (history.jsonl).

One reader for every caller: the Ansible module tarn_firmware and the front command tarn
both use it, so that they see the same devices, outcomes and runs. Standard library only.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import xml.etree.ElementTree as ET

# Status codes with a meaning of their own to a caller.
STATUS_SUCCESS = 0
STATUS_NOT_UPDATED = 15
STATUS_WOULD_UPDATE = 31

DEFAULT_HISTORY = "/var/lib/tarn/history.jsonl"


class DocumentError(ValueError):
    """The text is not a document of the program (empty, cut short, not XML)."""


def document_text(output):
    """The document in what the program wrote to its standard output: from the XML
    declaration on, or the error element that follows the usage text of a command-line
    failure."""
    start = output.find("<?xml")
    if start < 0:
        start = output.rfind("<SPStatus")
    return output[start:] if start >= 0 else ""


def parse_status(element):
    """An SPStatus element as code, text and success."""
    message = element.find("Message")
    code = int(message.get("id")) if message is not None and message.get("id", "").isdigit() else None
    return {"code": code, "text": (message.text or "") if message is not None else "",
            "success": element.get("result") == "true"}


def parse_component(application):
    """An Application element: the component, its installed version and, in an execution
    report, the image's version and the outcome."""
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
    """The program's one-line document as its root tag, devices, errors and reboot flag.

    A command-line failure is a bare SPStatus element: it comes back as a document whose
    root is "SPStatus", with that one error. Raises DocumentError for anything else that is
    not a document."""
    if isinstance(text, bytes):
        data = text
    else:
        data = (text or "").encode("utf-8")
    if not data.strip():
        raise DocumentError("the program wrote no document")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise DocumentError("the program's document cannot be read (%s)" % e)
    result = {"root": root.tag, "devices": [], "errors": [], "reboot_required": False}
    if root.tag == "SPStatus":
        result["errors"].append(parse_status(root))
        return result
    if root.tag not in ("SVMInventory", "SVMExecution"):
        raise DocumentError("the document's root is <%s>, not an inventory or execution report" % root.tag)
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


def component_of(device):
    """The device's firmware component (every record of the program has exactly one)."""
    return device["components"][0] if device["components"] else {}


def devices_with_status(parsed, code):
    """Display names of the devices whose outcome has this status code."""
    return [d["display"] for d in parsed["devices"]
            if any(c.get("status", {}).get("code") == code for c in d["components"])]


def failure_messages(parsed):
    """The texts of the failed records and error elements, one line each."""
    out = []
    for device in parsed["devices"]:
        for component in device["components"]:
            status = component.get("status")
            if status and not status["success"]:
                out.append("%s: %s (status %s)" % (component["display"], status["text"], status["code"]))
    out.extend("%s (status %s)" % (e["text"], e["code"]) for e in parsed["errors"] if not e["success"])
    return out


# ---- the update history ------------------------------------------------------------------


def history_path(environ=None):
    """The history file the program writes: TARN_HISTORY when set, else the host's."""
    environ = os.environ if environ is None else environ
    return environ.get("TARN_HISTORY") or DEFAULT_HISTORY


def parse_history(text):
    """The records of a history text, in order. Lines that are not a record (one cut short
    by a full disk, another program's line) are passed over, as the program passes them."""
    records = []
    for line in text.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict) and isinstance(record.get("run"), str) and "event" in record:
            records.append(record)
    return records


def read_history(path=None):
    """The records of the history file; [] when there is none yet. Raises OSError when it
    exists but cannot be read."""
    path = path or history_path()
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        if e.errno == 2:  # ENOENT: no run has been recorded
            return []
        raise
    return parse_history(data.decode("utf-8", "replace"))


def runs(records):
    """The runs of the records, in the order they started: each with its run ID, mode,
    "started" and "finished" records (None when missing) and "interrupted", which is true
    for a run that started and never finished."""
    order = []
    by_id = {}
    for record in records:
        run_id = record["run"]
        if run_id not in by_id:
            by_id[run_id] = {"run": run_id, "mode": record.get("mode"), "started": None, "finished": None}
            order.append(by_id[run_id])
        run = by_id[run_id]
        if record.get("event") == "started" and run["started"] is None:
            run["started"] = record
        elif record.get("event") == "finished":
            run["finished"] = record
    for run in order:
        run["interrupted"] = run["started"] is not None and run["finished"] is None
    return order


def unreported_interruptions(records):
    """The interrupted runs since the last run that finished: those the program names."""
    all_runs = runs(records)
    last = max([i for i, r in enumerate(all_runs) if r["finished"] is not None] or [-1])
    return [r for r in all_runs[last + 1:] if r["interrupted"]]


def last_record(records):
    """The newest record of the history, or None."""
    return records[-1] if records else None


def interruption_texts(run):
    """What the program says of an interrupted run: one line per device it was flashing."""
    started = run["started"] or {}
    when = started.get("time", "an unknown time")
    names = [d.get("display") for d in started.get("devices") or [] if isinstance(d, dict) and d.get("display")]
    if started.get("mode") == "update" and names:
        return ["the update of %s started at %s did not finish; check the device" % (n, when) for n in names]
    return ["the %s run started at %s did not finish" % (started.get("mode") or "update", when)]
