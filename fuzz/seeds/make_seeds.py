"""Seed corpora of the fuzz harnesses: accepted inputs of each parser, made by the image
builder or built here by offset, so that fuzzing starts from the accepting paths.

    python3 fuzz/seeds/make_seeds.py OUT_DIR      # OUT_DIR/<harness>/<seed>
"""

import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim", "mkimage"))
import tarn_mkimage  # noqa: E402

CTRL_INFO_SIZE = 2048


def controller_info(package, product, components=()):
    rec = bytearray(CTRL_INFO_SIZE)
    struct.pack_into("<HHHH", rec, 0, 0x1000, 0x0060, 0x1BEE, 0x1F0A)
    struct.pack_into("<I", rec, 180, len(components))
    for i, (name, version) in enumerate(components):
        rec[184 + 72 * i:184 + 72 * i + len(name)] = name.encode()
        rec[184 + 72 * i + 8:184 + 72 * i + 8 + len(version)] = version.encode()
    rec[1344:1344 + len(product)] = product.encode()
    rec[1600:1600 + len(package)] = package.encode()
    return bytes(rec)


def image(kind, variant="good", **params):
    path = os.path.join(OUT, ".tmp-image")
    tarn_mkimage.write(path, kind, variant, **params)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def seeds():
    return {
        "vireo_image_fuzz": {
            "page0": image("raid", package="6.2.0-0013", flashable="1000:0060:1bee:1f0a"),
            "page1": image("raid", package="6.2.0-0099", flashable="1000:0079:1BEE:1F16", page=1),
        },
        "drive_image_fuzz": {
            "strip": image("drive", version="S528", min_version="S500", process_time=30, flags=9,
                           devices=[["12345", "SIMSAS146G"]]),
            "whole": image("drive", version="S528", flags=1, devices=[["12345", "SIMSAS146G"], ["15400", "X"]]),
        },
        "enclosure_firmware_fuzz": {
            "backplane": image("enclosure", version="1.05", start_addr=16, payload_size=1000),
            "enclosure": image("enclosure", version="1.05", payload_size=2000),
        },
        "sas_image_fuzz": {
            "firmware": image("hba", version="00.25.47.00", product="HBX7IRA"),
            "bios": image("bios", version="6.12.00.00"),
        },
        "package_xml_fuzz": {
            "package": open(os.path.join(ROOT, "package", "package.xml"), "rb").read(),
            "one-device": b'<?xml version="1.0"?><SoftwareComponent><SupportedDevices><Device componentID="0A91"/>'
                          b'</SupportedDevices></SoftwareComponent>',
        },
        "controller_info_fuzz": {
            "package": controller_info("6.1.1-0047", "Vireo SAS 6/i"),
            "app-component": controller_info("", "Vireo SAS 8e", [("BIOS", "2.01.00"), ("APP", "1.03.00")]),
        },
        # NUL-separated arguments.
        "command_line_fuzz": {
            "update": b"-u\0-s\0/tmp/images\0-f\0-o\0out.xml\0-debug\0my.log",
            "inventory": b"-i\0-o\0inv.xml",
            "useid": b"-u\0-useid\x0012345\0-check",
        },
        # A template, a NUL, a file name.
        "template_match_fuzz": {
            "wildcard": b"FW*.rom\0fw1.ROM",
            "suffix": b"*.fwh\0SIMSAS146G.fwh",
            "plain": b"bpflsh.bin\0bpflsh.bin",
        },
    }


def main():
    global OUT
    OUT = sys.argv[1]
    os.makedirs(OUT, exist_ok=True)
    for harness, files in seeds().items():
        folder = os.path.join(OUT, harness)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
