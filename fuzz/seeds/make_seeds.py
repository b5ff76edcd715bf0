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


def padded(data, size):
    return bytes(data) + bytes(size - len(data))


def at(size, fields):
    """A zero-filled record of size bytes with each (offset, bytes) written in."""
    rec = bytearray(size)
    for offset, value in fields:
        rec[offset:offset + len(value)] = value
    return bytes(rec)


def pick(selector, record):
    """Harnesses over several records take the record's number in their first byte."""
    return bytes([selector]) + record


def pd_list(entries):
    body = b"".join(struct.pack("<H4xB17x", device_id, kind) for device_id, kind in entries)
    return padded(struct.pack("<II", 6152, len(entries)) + body, 6152)


def ld_list(entries):
    body = b"".join(struct.pack("<B3xB11x", target, state) for target, state in entries)
    return padded(struct.pack("<II", len(entries), 0) + body, 1032)


def inquiry(vendor, product, revision, serial=b""):
    return at(56, [(8, vendor), (16, product.ljust(16)), (32, revision), (36, serial)])


def record_seeds():
    return {
        "device_list_fuzz": {
            "controllers": pick(0, struct.pack("<HH16I", 2, 0, 0, 1, *([0] * 14))),
            "devices": pick(1, pd_list([(8, 0x00), (9, 0x00), (32, 0x0D), (33, 0x03)])),
            "logical-drives": pick(2, ld_list([(0, 3), (1, 3)])),
        },
        "device_info_fuzz": {
            "enclosure-info": pick(0, at(512, [(4 + 8, b"SIM     "), (4 + 16, b"QX2020 EMM      "), (189, b"\x20")])),
            "backplane-info": pick(0, at(512, [(4 + 16, b"SAS/SATA BP"), (189, b"\x20")])),
            "drive-inquiry": pick(1, inquiry(b"SEAGATE ", b"SIMSAS146G", b"S527", b"GT12345A")),
            "vpd-pages": pick(2, at(256, [(0, bytes([0, 0, 0, 3, 0x00, 0x83, 0xDC]))])),
            "drive-id-page": pick(3, at(0x11E, [(1, b"\xdc"), (84, b"12345   ")])),
            "vpd83": pick(4, at(48, [(1, b"\x83"), (20, bytes([0x50, 0, 0x11, 0x22, 0x33, 0x12, 0x34, 0x7D]))])),
        },
        "pci_location_fuzz": {
            "location": pick(0, at(112, [(0, struct.pack("<I", 3)), (4, b"\x00\x00")])),
            "driver-version": pick(1, at(112, [(60, b"00.00.05.34-rh")])),
        },
        "passthrough_reply_fuzz": {
            # Check condition with sense 70 00 05 ... 24 00 (invalid field in CDB).
            "check-condition": pick(0, at(64 + 18, [(10, b"\x02"), (11, b"\x06"),
                                                     (28, bytes([0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24]))])),
            "sata-drive-id": pick(1, at(315, [(32, struct.pack("<II", 20, 16)), (40 + 2, b"\x50"),
                                              (40 + 20 + 4, b"15400 ")])),
            "sense": pick(2, at(18, [(0, bytes([0x70, 0, 6])), (7, b"\x0a"), (12, b"\x29")])),
        },
        "diagnostic_page_fuzz": {
            "header": pick(0, bytes([0x04, 0, 0, 0x1C])),
            "enclosure-page": pick(1, at(32, [(0, bytes([4, 0, 0, 28])), (16, b"A04 A05 ")])),
            "backplane-page": pick(2, bytes([4, 0, 0, 6, 0, 1, 5, 0, 1, 2])),
        },
        "pci_id_text_fuzz": {
            "lower": b"1000:0060:1bee:1f0a",
            "upper": b"1000:0079:1BEE:1F16",
        },
    }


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
        "partition_label_fuzz": {"static": b"KRS022", "lower-case": b"krs001"},
        # The reader in the first byte: SHA256SUMS, tarn.conf, gpgv's exit status and status lines.
        "image_manifest_fuzz": {
            "manifest": b"\x00" + b"a" * 64 + b"  FW1.rom\n" + b"0123456789abcdef" * 4 + b" *SAS1.FW\r\n",
            "config": b"\x01# strict\nverify = signature\n",
            "gpgv-good": b"\x02\x00[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG DDD7D48D7ED35078 Tarn Test\n"
                         b"[GNUPG:] VALIDSIG 20BFA0A23231A0E23EAF1C2EDDD7D48D7ED35078 2026-12-21 1797836117 0 4 0"
                         b" 22 8 00 20BFA0A23231A0E23EAF1C2EDDD7D48D7ED35078\n",
        },
        # The exchange flag and sub-command, then the record as the driver library fills it:
        # driver status 0 and status byte 0 in the data area.
        "ipmi_reply_fuzz": {
            "success": bytes([(3 << 1) | 1]) + bytes(12) + struct.pack("<iIBB2xII", 0, 11, 0x20, 0, 4, 6)
                       + bytes([0x30, 0xA2, 0x00]) + bytes(37),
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
    for harness, files in {**seeds(), **record_seeds()}.items():
        folder = os.path.join(OUT, harness)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
