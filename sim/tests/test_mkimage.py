"""The image builder against the format tables, read back byte by byte."""

import struct

import pytest

import tarn_mkimage as mk


def test_crc_is_the_bzip2_variant():
    assert mk.crc32_bzip2(b"123456789") == 0xFC891918


@pytest.mark.parametrize("page, loc", [(0, 0x0), (0, 0x20), (1, 0xFF80), (1, 0x1FF80)])
def test_raid_header_at_each_offset_with_tags(page, loc):
    img = mk.build("raid", page=page, loc=loc, package="6.2.0-0013", flashable="1000:0060:1bee:1f0a")
    at = page * 0x20000 + loc
    assert img[at:at + 4] == b"DOB2"
    env = at + struct.unpack_from("<I", img, at + 40)[0]
    rest = img[env:]
    assert rest.startswith(b"PACKAGE=6.2.0-0013")
    pci = rest.index(b"Flashable=") + 10
    assert rest[pci:pci + 19] == b"1000:0060:1bee:1f0a"
    assert mk.build("raid", "bad-name")[0:4] == b"2108" and mk.build("raid", "bad-name")[16:20] != b"APP "
    assert b"PACKAGE=" not in mk.build("raid", "no-package")
    assert b"Flashable=" not in mk.build("raid", "no-flashable")


def words(img):
    return sum(struct.unpack("<%dI" % (len(img) // 4), img)) & 0xFFFFFFFF


@pytest.mark.parametrize("chain", [1, 3])
def test_hba_signatures_version_nvdata_chain_and_word_sum(chain):
    img = mk.build("hba", version="00.25.47.00", vendor="SIMV", product="HBX8IRA", nvdata=0x2D, chain=chain)
    assert struct.unpack_from("<III", img, 4) == (0x5AEAA55A, 0xA55AEAA5, 0x5AA55AEA)
    assert img[74:85] == b"00.25.47.00"
    at = struct.unpack_from("<I", img, 48)[0]
    hops = 0
    while img[at] != 3:
        at = struct.unpack_from("<I", img, at + 12)[0]
        hops += 1
    assert hops == chain - 1
    assert struct.unpack_from("<I", img, at + 24)[0] == 0x4E69636B
    assert struct.unpack_from("<H", img, at + 32)[0] == 0x2D
    assert struct.unpack_from("<I", img, at + 60)[0] == 0x4672617A
    assert img[at + 64:at + 72].rstrip(b"\0") == b"SIMV"
    assert img[at + 72:at + 88].rstrip(b"\0") == b"HBX8IRA"
    assert words(img) == 0
    assert words(mk.build("hba", "bad-checksum")) != 0
    assert len(mk.build("hba", "odd-size")) % 4 == 1
    assert struct.unpack_from("<I", mk.build("hba", "no-nvdata"), 48)[0] == 0


def test_bios_version_twelve_bytes_after_the_marker():
    img = mk.build("bios", version="6.12.00.00")
    m = img.index(b"@(#)")
    assert img[m + 12:].split(b" ")[0] == b"6.12.00.00"
    assert b"@(#)" not in mk.build("bios", "no-marker")


def test_drive_image_layout():
    img = mk.build("drive", version="S528", min_version="S500", process_time=45, flags=0x09,
                   devices=[["12345", "SIMSAS146G"], ["1234 5", "OTHER"]], payload_size=100)
    assert img[8] == 0x09 and img[9:13] == b"S528" and img[13:17] == b"S500" and img[17] == 45
    assert img[63] == 2
    assert img[64:72] == b"12345\0\0\0" and img[72:82] == b"SIMSAS146G"
    assert img[112:118] == b"1234 5"
    assert img[160:164] == b"TSFW" and len(img) == 160 + 100
    # The microcode names the image's flags and drive IDs for the drive to check.
    assert img[176:182] == b"TSDR\x09\x02" and img[182:190] == b"12345\0\0\0" and img[190:198] == b"1234 5\0\0"
    assert struct.unpack_from(">I", img, 172)[0] == mk.crc32_bzip2(img[176:])
    assert len(mk.build("drive", "short")) < 68
    assert len(mk.build("drive", "no-payload")) == 64 + 48


def test_enclosure_header_length_crc_start():
    img = mk.build("enclosure", version="1.05", start_addr=16, payload_size=300)
    length, crc, start = struct.unpack_from(">III", img, 16)
    assert img[12:16] == b"1.05" and start == 16
    assert len(img) == 28 + length == 328
    assert crc == mk.crc32_bzip2(img[28:])
    bad = mk.build("enclosure", "bad-crc")
    assert struct.unpack_from(">I", bad, 20)[0] != mk.crc32_bzip2(bad[28:])
    short = mk.build("enclosure", "bad-length")
    assert struct.unpack_from(">I", short, 16)[0] != len(short) - 28
    mismatch = mk.build("enclosure", version="1.05", device_version="1.04")
    assert mismatch[12:16] == b"1.05" and mismatch[32:36] == b"1.04"


def test_unknown_kinds_variants_and_parameters_are_refused():
    for args, kw in [(("disk",), {}), (("drive", "bad-crc"), {}), (("bios",), {"colour": 1})]:
        with pytest.raises(ValueError):
            mk.build(*args, **kw)


def nvdata_fields(img):
    """The NVDATA header's fields, found by walking the chain (at most 64 headers)."""
    at, seen = struct.unpack_from("<I", img, 48)[0], set()
    while at and at not in seen and len(seen) < 64 and img[at] != 3:
        seen.add(at)
        at = struct.unpack_from("<I", img, at + 12)[0]
    if not at or img[at] != 3:
        return None
    return img[at:at + 88]


@pytest.mark.parametrize("args, offset, text", [
    (["--set", "version=0105"], 74, b"0105"),
    (["--set", "version=20"], 74, b"20"),
    (["--set", "product=1234", "--set", "chain=2"], None, b"1234"),
])
def test_all_digit_text_parameters_are_written_as_text(tmp_path, args, offset, text):
    out = tmp_path / "SAS.FW"
    assert mk.main(["hba", str(out)] + args) == 0
    img = out.read_bytes()
    assert len(img) == 1024, "numeric parameters (size) keep their defaults"
    field = img[offset:offset + 11] if offset is not None else nvdata_fields(img)[72:88]
    assert field.rstrip(b"\0") == text
    assert words(img) == 0


def test_numeric_parameters_take_decimal_and_hex_and_refuse_text(tmp_path):
    out = tmp_path / "SAS.FW"
    assert mk.main(["hba", str(out), "--set", "size=0x800", "--set", "nvdata=45"]) == 0
    img = out.read_bytes()
    assert len(img) == 0x800 and struct.unpack_from("<H", nvdata_fields(img), 32)[0] == 45
    with pytest.raises(SystemExit):
        mk.main(["hba", str(out), "--set", "size=big"])


@pytest.mark.parametrize("chain", [1, 2, 3, 4, 6])
def test_bad_checksum_changes_only_the_word_sum(chain):
    good, bad = mk.build("hba", chain=chain), mk.build("hba", "bad-checksum", chain=chain)
    assert words(bad) != 0
    assert nvdata_fields(bad) == nvdata_fields(good)
    assert bad[4:] == good[4:], "only the checksum word differs"


@pytest.mark.parametrize("chain", [1, 2, 3])
def test_looping_chain_never_reaches_the_nvdata(chain):
    img = mk.build("hba", "looping-chain", chain=chain)
    assert nvdata_fields(img) is None
    assert b"HBX7IRA" in img, "the NVDATA header is there, only out of the chain"
    assert words(img) == 0


def test_nul_ended_bios_version_has_no_blank_after_it():
    img = mk.build("bios", "nul-ended", version="6.13.00.00")
    m = img.index(b"@(#)")
    assert img[m + 12:m + 23] == b"6.13.00.00\0"
