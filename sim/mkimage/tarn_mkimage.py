"""Image builder of the simulated server: writes firmware image files of every kind the
update package takes, from parameters, and deliberately broken variants of them.

    build(kind, variant="good", **params) -> bytes
    mkimage KIND OUT [--variant NAME] [--set KEY=VALUE]...

Kinds and their parameters (defaults in DEFAULTS):
  raid        FW*.rom of a RAID controller: flash header (check word, name) on a 128 KiB
              page at one of the four header offsets, environment with PACKAGE= and
              Flashable= tags.
  hba         SAS*.FW of a host bus adapter: signature words, version at 74, extended
              header chain ending in the NVDATA header with vendor and product IDs, words
              summing to 0 (the checksum word at offset 0). looping-chain: the chain of
              `chain` - 1 other headers (at least one) leads back to its start and never
              reaches the NVDATA header.
  bios        dllsasir.rom: "@(#)" marker, version 12 bytes after it, ended by a blank
              (nul-ended: by a NUL).
  drive       .fwh drive image: flags, versions, process time, device entries, payload.
  enclosure   enclosure or backplane image: 28-byte header, length, CRC-32 (BZIP2),
              start address, payload.
Payloads of drive and enclosure images carry the simulated devices' firmware descriptor
("TSFW", version, length, CRC), which the simulated devices check before they run it; drive
microcode also names the image's flags and drive IDs ("TSDR"), so that a drive takes it only
in the form its image prescribes and only when its own ID is listed.
"""

import argparse
import struct
import sys

PAGE = 0x20000
FLASH_LOCS = (0x0, 0x20, 0xFF80, 0x1FF80)

DEFAULTS = {
    "raid": {"package": "6.2.0-0013", "flashable": "1000:0060:1028:1f0a", "check_word": "DOB2",
             "name": "APP ", "page": 0, "loc": 0, "env_offset": 0x100, "size": 0},
    "hba": {"version": "00.25.47.00", "vendor": "SIMVEND", "product": "HBX7IRA", "nvdata": 0x2D,
            "chain": 1, "size": 1024},
    "bios": {"version": "6.12.00.00", "size": 512},
    "drive": {"version": "S528", "min_version": "S500", "process_time": 30, "flags": 0x09,
              "devices": [["12345", "SIMDISK 300GB"]], "payload_size": 256, "device_version": None},
    "enclosure": {"version": "1.05", "vendor": "SIMVEND", "start_addr": 0, "payload_size": 300,
                  "device_version": None},
}

VARIANTS = {
    "raid": ("good", "no-header", "bad-name", "no-package", "no-flashable"),
    "hba": ("good", "bad-checksum", "odd-size", "no-signature", "no-nvdata", "bad-nvdata-signature",
            "looping-chain"),
    "bios": ("good", "no-marker", "nul-ended"),
    "drive": ("good", "short", "no-payload"),
    "enclosure": ("good", "bad-crc", "bad-length", "bad-payload"),
}


def crc32_bzip2(data, crc=0xFFFFFFFF):
    """CRC-32, polynomial 0x04C11DB7, MSB first, no reflection, complemented result."""
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc ^ 0xFFFFFFFF


def field(text, width, pad=b"\0"):
    """A fixed-width text field. A number is written as its decimal text (bytes(5) would be
    five zero bytes, not the text "5")."""
    if isinstance(text, int):
        text = str(text)
    raw = text.encode("ascii") if isinstance(text, str) else bytes(text)
    return raw[:width].ljust(width, pad)


def device_payload(version, size):
    """The simulated firmware: descriptor "TSFW", version, length, CRC, then filler."""
    size = max(int(size), 16)
    body = bytes((i * 7 + 3) & 0xFF for i in range(size - 16))
    return b"TSFW" + field(version, 4, b" ") + struct.pack(">II", size, crc32_bzip2(body)) + body


def drive_microcode(version, size, flags, ids):
    """Drive microcode: the descriptor, then "TSDR", the image's flags byte, the number of
    drive IDs and the IDs (8 bytes each), which the simulated drive checks before it runs it."""
    block = b"TSDR" + bytes([flags & 0xFF, len(ids)]) + b"".join(field(i, 8) for i in ids)
    size = max(int(size), 16 + len(block))
    body = block + bytes((i * 7 + 3) & 0xFF for i in range(size - 16 - len(block)))
    return b"TSFW" + field(version, 4, b" ") + struct.pack(">II", size, crc32_bzip2(body)) + body


def raid(p, variant):
    page, loc = int(p["page"]), int(p["loc"])
    if loc not in FLASH_LOCS:
        raise ValueError("loc must be one of %s" % (FLASH_LOCS,))
    header_at = page * PAGE + loc
    env_at = header_at + int(p["env_offset"])
    env = b""
    if variant != "no-package":
        env += b"PACKAGE=" + field(p["package"], 10) + b"\0"
    if variant != "no-flashable":
        env += b"Flashable=" + field(p["flashable"], 19) + b"\0"
    size = max(int(p["size"]), env_at + len(env) + 16, header_at + 48)
    img = bytearray(size)
    if variant != "no-header":
        check, name = p["check_word"], p["name"]
        if variant == "bad-name":
            check, name = "2108", "BOOT"
        hdr = field(check, 4) + struct.pack("<III", 0, len(img), 0) + field(name, 4)
        hdr += struct.pack("<IIIIIII", 0, len(img), 0, 0, 0, int(p["env_offset"]), 0)
        img[header_at:header_at + 48] = hdr
    img[env_at:env_at + len(env)] = env
    return bytes(img)


def hba(p, variant):
    size = int(p["size"])
    if size < 256:
        raise ValueError("an HBA image needs at least 256 bytes")
    size -= size % 4
    img = bytearray(size)
    if variant != "no-signature":
        img[4:16] = struct.pack("<III", 0x5AEAA55A, 0xA55AEAA5, 0x5AA55AEA)
    img[74:85] = field(p["version"], 11)
    if variant != "no-nvdata":
        first = 96
        nv = first
        chain = int(p["chain"])
        if chain > 1:
            # Other extended images first, each pointing at the next.
            for i in range(chain - 1):
                at = first + i * 16
                img[at] = 1
                img[at + 12:at + 16] = struct.pack("<I", first + (i + 1) * 16)
            nv = first + (chain - 1) * 16
        img[48:52] = struct.pack("<I", first)
        if variant == "looping-chain":
            # The NVDATA header is taken out of the chain: the last other header points back
            # to the first one.
            last = first + (max(chain, 2) - 2) * 16
            img[last] = 1
            img[last + 12:last + 16] = struct.pack("<I", first)
            nv = first + max(chain - 1, 1) * 16
        img[nv] = 3
        sig = 0x4E69636B if variant != "bad-nvdata-signature" else 0x12345678
        img[nv + 24:nv + 28] = struct.pack("<I", sig)
        img[nv + 32:nv + 34] = struct.pack("<H", int(p["nvdata"]))
        img[nv + 60:nv + 64] = struct.pack("<I", 0x4672617A)
        img[nv + 64:nv + 72] = field(p["vendor"], 8)
        img[nv + 72:nv + 88] = field(p["product"], 16)
        if nv + 88 > size:
            raise ValueError("image too small for its headers")
    # The checksum word at offset 0 makes all words sum to 0.
    total = sum(struct.unpack("<%dI" % (size // 4), bytes(img))) & 0xFFFFFFFF
    img[0:4] = struct.pack("<I", (-total) & 0xFFFFFFFF)
    if variant == "bad-checksum":
        # The checksum word itself: no header or NVDATA field moves, whatever the chain.
        img[0] ^= 0x01
    if variant == "odd-size":
        img += b"\0"
    return bytes(img)


def bios(p, variant):
    img = bytearray(max(int(p["size"]), 64))
    version = str(p["version"])
    text = b"SIMBIOS " + field(version, len(version)) + b" (build)\0"
    if variant == "nul-ended":
        # No blank after the version: it ends at the NUL.
        text = b"@(#)SIMBIOS " + field(version, len(version)) + b"\0"
    elif variant == "no-marker":
        text = b"@(x)" + text
    else:
        text = b"@(#)" + text
    img[16:16 + len(text)] = text
    return bytes(img)


def drive(p, variant):
    if variant == "short":
        return b"\0" * 67
    devices = p["devices"]
    hdr = bytearray(64)
    hdr[0:8] = b"SIMFWH\0\0"
    hdr[8] = int(p["flags"]) & 0xFF
    hdr[9:13] = field(p["version"], 4)
    hdr[13:17] = field(p["min_version"], 4)
    hdr[17] = int(p["process_time"]) & 0xFF
    hdr[63] = len(devices)
    entries = b"".join(field(d[0], 8) + field(d[1], 40) for d in devices)
    if variant == "no-payload":
        return bytes(hdr) + entries
    dv = p["device_version"] or p["version"]
    return bytes(hdr) + entries + drive_microcode(dv, p["payload_size"], int(p["flags"]), [d[0] for d in devices])


def enclosure(p, variant):
    dv = p["device_version"] or p["version"]
    payload = device_payload(dv, p["payload_size"])
    if variant == "bad-payload":
        payload = payload[:8] + b"\xff\xff\xff\xff" + payload[12:]
    length = len(payload)
    crc = crc32_bzip2(payload)
    if variant == "bad-crc":
        crc ^= 0x00000100
    if variant == "bad-length":
        length += 1
    hdr = field(p["vendor"], 8) + bytes([1, 1, 0, 0]) + field(p["version"], 4)
    hdr += struct.pack(">III", length, crc, int(p["start_addr"]))
    return hdr + payload


BUILDERS = {"raid": raid, "hba": hba, "bios": bios, "drive": drive, "enclosure": enclosure}


def build(kind, variant="good", **params):
    if kind not in BUILDERS:
        raise ValueError("unknown kind %r (one of %s)" % (kind, ", ".join(BUILDERS)))
    if variant not in VARIANTS[kind]:
        raise ValueError("unknown variant %r of %s (one of %s)" % (variant, kind, ", ".join(VARIANTS[kind])))
    unknown = set(params) - set(DEFAULTS[kind])
    if unknown:
        raise ValueError("unknown parameters of %s: %s" % (kind, ", ".join(sorted(unknown))))
    p = dict(DEFAULTS[kind])
    p.update(params)
    return BUILDERS[kind](p, variant)


def write(path, kind, variant="good", **params):
    data = build(kind, variant, **params)
    with open(path, "wb") as f:
        f.write(data)
    return data


def _value(kind, key, text):
    """A --set value as the parameter's type: numbers for numeric parameters (decimal or
    0x hexadecimal), text for text parameters even when all digits ("0105")."""
    default = DEFAULTS.get(kind, {}).get(key)
    if isinstance(default, int) and not isinstance(default, bool):
        try:
            return int(text, 16) if text.lower().startswith("0x") else int(text, 10)
        except ValueError:
            raise ValueError("parameter %s of %s needs a number, not %r" % (key, kind, text))
    return text


def main(argv=None):
    ap = argparse.ArgumentParser(prog="mkimage", description="Write a firmware image for the simulated server.")
    ap.add_argument("kind", choices=sorted(BUILDERS))
    ap.add_argument("out")
    ap.add_argument("--variant", default="good")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="parameter; drive devices as ID:NAME,ID:NAME")
    args = ap.parse_args(argv)
    params = {}
    sets = []
    for item in args.set:
        key, sep, val = item.partition("=")
        if not sep:
            ap.error("--set needs KEY=VALUE")
        sets.append((key, val))
    try:
        for key, val in sets:
            if key == "devices":
                params[key] = [d.split(":", 1) for d in val.split(",") if d]
            else:
                params[key] = _value(args.kind, key, val)
        write(args.out, args.kind, args.variant, **params)
    except ValueError as e:
        ap.error(str(e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
