"""Image integrity before any flash: SHA256SUMS in the image folder, its detached signature
checked with gpgv against the host's keyrings, and the host's policy in tarn.conf. Every
refusal is status 32 before anything that changes a device is sent."""

import json

import pytest
from tarn_harness import demo_images
from tarn_signing import ThrowawayKeys, write_manifest
from test_check_mode import changing_commands
from test_progress import run_with_terminal

NOT_VERIFIED = "The image files could not be verified."
BAD_LINE = "0" * 63 + "g  FW1.rom"  # 63 digits and a letter that is none


@pytest.fixture(scope="module")
def keys():
    """One of each kind of key, made for this file's tests and gone after them."""
    with ThrowawayKeys() as k:
        k.trusted = k.key("Release <release@example.invalid>")
        k.unknown = k.key("Stranger <stranger@example.invalid>")
        k.expired = k.key("Old <old@example.invalid>", expired=True)
        k.revoked = k.key("Revoked <revoked@example.invalid>", revoked=True)
        yield k


@pytest.fixture
def host(tmp_path, keys, world, run):
    """The host's settings folder (TARN_CONFIG_DIR) with every key but the unknown one trusted,
    and an update run against it with a debug log."""
    class Host:
        config = tmp_path / "etc-tarn"

        def policy(self, text):
            (self.config / "tarn.conf").write_text(text)

        def update(self, folder, *extra):
            log = tmp_path / "cwd" / "debug.log"
            if log.exists():
                log.unlink()
            world.clear_journal()
            result = run(["-u", *extra, "-s", folder, "-debug"], keep=[folder],
                         env={"TARN_CONFIG_DIR": str(self.config)})
            assert "AddressSanitizer" not in result.stderr and "runtime error" not in result.stderr, result
            result.log = log.read_text(errors="replace") if log.exists() else ""
            return result

    for fpr, name in ((keys.trusted, "release"), (keys.expired, "old"), (keys.revoked, "revoked")):
        keys.export(fpr, Host.config / "trusted.gpg.d" / (name + ".gpg"))
    return Host()


def family_folder(images, family="vireo"):
    return images(demo_images()[family], name=family)


def sign(keys, key, armor=False):
    def make(folder):
        write_manifest(folder)
        keys.sign(folder / "SHA256SUMS", getattr(keys, key), armor=armor)
    return make


def tamper(folder):
    write_manifest(folder)
    image = folder / "FW1.rom"
    data = bytearray(image.read_bytes())
    data[-1] ^= 0x01
    image.write_bytes(bytes(data))


def lines(*extra, before=()):
    """A good manifest with lines added before and after."""
    def make(folder):
        good = write_manifest(folder).read_text()
        (folder / "SHA256SUMS").write_text("".join(l + "\n" for l in before) + good + "".join(l + "\n" for l in extra))
    return make


def signed_then_changed(keys):
    def make(folder):
        sign(keys, "trusted")(folder)
        with open(folder / "SHA256SUMS", "a") as f:
            f.write("%s  other.bin\n" % ("0" * 64))
    return make


def signature_only(keys):
    def make(folder):
        sign(keys, "trusted")(folder)
        (folder / "SHA256SUMS").unlink()
    return make


def nothing(folder):
    pass


ABSENT = "%s  not-in-this-folder.rom" % ("ab" * 32)
# (case, family, prepare the folder, tarn.conf, verified as, or the reason in the debug log)
CASES = [
    ("good manifest", "vireo", write_manifest, None, "manifest"),
    ("names listed but absent", "vireo", lines(ABSENT), None, "manifest"),
    ("CRLF line ends", "vireo", lambda f: write_manifest(f, crlf=True), None, "manifest"),
    ("binary marker", "vireo", lambda f: write_manifest(f, binary=True), None, "manifest"),
    ("upper-case digest", "vireo", lambda f: (f / "SHA256SUMS").write_text(
        write_manifest(f).read_text().upper().replace("FW1.ROM", "FW1.rom")), None, "manifest"),
    ("tampered image", "vireo", tamper, None, "FW1.rom: SHA-256 "),
    ("image not listed", "sas", lambda f: write_manifest(f, names=["SAS1068E.FW"]), None,
     "dllsasir.rom: not listed in SHA256SUMS"),
    ("not listed in another case", "vireo", lambda f: write_manifest(f).write_text(
        write_manifest(f).read_text().replace("FW1.rom", "fw1.rom")), None, "FW1.rom: not listed"),
    ("malformed line", "vireo", lines(BAD_LINE), None, "SHA256SUMS: invalid: line 2: "),
    ("one space only", "vireo", lines("%s FW9.rom" % ("0" * 64)), None, "invalid: line 2: "),
    ("../ name", "vireo", lines("%s  ../FW1.rom" % ("0" * 64), before=[]), None, "path separator"),
    ("repeated name", "vireo", lines("%s  FW1.rom" % ("0" * 64)), None, "FW1.rom is listed twice"),
    ("good signature", "vireo", None, None, "signature"),
    ("good armored signature", "vireo", None, None, "signature"),
    ("bad signature", "vireo", None, None, "SHA256SUMS.gpg: bad signature"),
    ("unknown key", "vireo", None, None, "SHA256SUMS.gpg: signed with a key that is not in the trusted keyrings"),
    ("expired key", "vireo", None, None, "SHA256SUMS.gpg: the signing key has expired"),
    ("revoked key", "vireo", None, None, "SHA256SUMS.gpg: the signing key is revoked"),
    ("signature without manifest", "vireo", None, None, "SHA256SUMS.gpg: a signature without SHA256SUMS"),
    ("policy none, no files", "vireo", nothing, "verify = none\n", "none"),
    ("policy manifest, no files", "vireo", nothing, "verify = manifest\n", "SHA256SUMS: missing"),
    ("policy manifest, manifest", "vireo", write_manifest, "# staged packages\nverify = manifest\n", "manifest"),
    ("policy signature, manifest only", "vireo", write_manifest, "verify=signature\n", "SHA256SUMS.gpg: missing"),
    ("policy signature, signed", "vireo", None, "verify = signature\n", "signature"),
    ("policy not understood", "vireo", write_manifest, "verify = sha256\n", "tarn.conf: line 1: verify is"),
]
SIGNED = {
    "good signature": ("trusted", False), "good armored signature": ("trusted", True),
    "unknown key": ("unknown", False), "expired key": ("expired", False), "revoked key": ("revoked", False),
    "policy signature, signed": ("trusted", False),
}


def preparation(case, prepare, keys):
    if case in SIGNED:
        return sign(keys, *SIGNED[case])
    if case == "bad signature":
        return signed_then_changed(keys)
    if case == "signature without manifest":
        return signature_only(keys)
    return prepare


def flashed(world):
    return [e for e in changing_commands(world)]


@pytest.mark.parametrize("case,family,prepare,policy,expected", CASES, ids=[c[0] for c in CASES])
def test_verification(host, keys, world, images, case, family, prepare, policy, expected):
    folder = family_folder(images, family)
    preparation(case, prepare, keys)(folder)
    if policy is not None:
        host.policy(policy)
    result = host.update(folder)
    doc = result.document()
    if expected in ("none", "manifest", "signature"):
        assert result.returncode == 0, result
        assert "TarnWrapper: image files verified: %s\n" % expected in result.log
        assert [d for d in doc.iter("Device")], result
        assert flashed(world), "the verified images are flashed"
        return
    assert result.returncode == 2, result
    errors = doc.findall("SPStatus")
    assert [(e.get("result"), e.find("Message").get("id"), e.find("Message").text) for e in errors] == [
        ("false", "32", NOT_VERIFIED)], result
    assert doc.find("Device") is None and doc.find("RebootRequired").text == "0"
    assert "TarnWrapper: The image files could not be verified: " in result.log
    assert expected in result.log, result.log[-3000:]
    assert not flashed(world), "nothing is flashed from a folder that failed its check"
    assert result.stderr == "", "without a terminal nothing is shown"


def test_check_run_verifies_the_same(host, keys, world, images):
    folder = family_folder(images)
    tamper(folder)
    refused = host.update(folder, "-check")
    assert refused.returncode == 2, refused
    assert refused.document().find("SPStatus/Message").get("id") == "32"
    assert "FW1.rom: SHA-256 " in refused.log

    write_manifest(folder)
    keys.sign(folder / "SHA256SUMS", keys.trusted)
    host.policy("verify = signature\n")
    checked = host.update(folder, "-check")
    assert checked.returncode == 0, checked
    assert [d.find("Application/SPStatus/Message").get("id") for d in checked.document().iter("Device")] == ["31"]
    assert not changing_commands(world)


def test_gpgv_runs_without_a_shell_on_the_bytes_read(host, keys, world, images):
    folder = family_folder(images)
    sign(keys, "trusted")(folder)
    result = host.update(folder)
    assert result.returncode == 0, result
    runs = [e for e in world.journal(src="host", op="run") if "gpgv" in e.get("path", "")]
    assert len(runs) == 1, world.journal(src="host", op="run")
    args = runs[0]["args"]
    assert runs[0]["path"] == "/usr/bin/gpgv" and args[0] == "/usr/bin/gpgv"
    assert args[1:5] == ["--homedir", args[2], "--status-fd", "1"]
    # The keyrings of trusted.gpg.d in name order, then the private copies of what was read.
    keyrings = [args[i + 1] for i, a in enumerate(args) if a == "--keyring"]
    assert keyrings == [str(host.config / "trusted.gpg.d" / n) for n in ("old.gpg", "release.gpg", "revoked.gpg")]
    assert args[-2:] == [args[2] + "/signature", args[2] + "/data"]
    assert not args[2].startswith(str(folder))


def test_policy_from_the_hosts_own_folder(world, run, images):
    # /etc/tarn/tarn.conf of the installed host, without TARN_CONFIG_DIR.
    world.write("sandbox-tarn.json", {"files": {"/etc/tarn/tarn.conf": "verify = manifest\n"}})
    folder = family_folder(images)
    refused = run(["-u", "-s", folder], keep=[folder])
    assert refused.returncode == 2, refused
    assert refused.document().find("SPStatus/Message").get("id") == "32"
    assert not changing_commands(world)
    write_manifest(folder)
    accepted = run(["-u", "-s", folder], keep=[folder])
    assert accepted.returncode == 0, accepted
    assert changing_commands(world)


def test_refusal_is_shown_on_a_terminal(sim, world, tmp_path, images, build_dir):
    folder = family_folder(images)
    tamper(folder)
    work = tmp_path / "cwd"
    work.mkdir(exist_ok=True)
    cmd = sim.sandbox_command(["-u", "-s", folder], world, cwd=work, build=build_dir, keep=[folder])
    rc, out, shown = run_with_terminal(cmd)
    assert rc == 2
    assert "sastarnie: The image files could not be verified: FW1.rom: SHA-256 " in shown, shown


def test_history_records_the_verification(host, keys, world, images):
    from test_history import history
    folder = family_folder(images)
    sign(keys, "trusted")(folder)
    assert host.update(folder).returncode == 0
    started = history(world)[0]
    assert started["event"] == "started" and started["verification"] == {"verified": True, "level": "signature"}

    tamper(folder)
    keys.sign(folder / "SHA256SUMS", keys.trusted)
    (world.path / "history.jsonl").unlink()
    assert host.update(folder).returncode == 2
    started, finished = history(world)
    v = started["verification"]
    assert (v["verified"], v["level"], v["file"]) == (False, "manifest", "FW1.rom"), v
    assert v["reason"].startswith("SHA-256 "), v
    # The digest of the image refused, as it was read.
    assert [(i["name"], i["sha256"]) for i in started["images"]] == [("FW1.rom", v["reason"].split()[1].rstrip(","))]
    assert started["devices"] == []
    assert (finished["errors"][0]["id"], finished["exit_code"]) == (32, 2)


@pytest.mark.parametrize("policy,asked,expected", [
    (None, "manifest", "SHA256SUMS: missing, and the command line asks for verify = manifest"),
    ("verify = manifest\n", "none", "SHA256SUMS: missing, and tarn.conf asks for verify = manifest"),
    ("verify = manifest\n", "signature", "SHA256SUMS: missing, and the command line asks for verify = signature"),
])
def test_a_caller_raises_the_policy_but_never_lowers_it(host, world, images, policy, asked, expected):
    folder = family_folder(images)
    if policy:
        host.policy(policy)
    result = host.update(folder, "-verify", asked)
    assert result.returncode == 2, result
    assert expected in result.log
    assert not changing_commands(world)


def test_a_signature_that_cannot_be_checked_fails(host, keys, world, images):
    folder = family_folder(images)
    sign(keys, "trusted")(folder)
    # No gpgv on the host: refused, not waved through.
    world.write("sandbox-nogpgv.json", {"remove": ["/usr/bin/gpgv"]})
    refused = host.update(folder)
    assert refused.returncode == 2, refused
    assert "SHA256SUMS.gpg: /usr/bin/gpgv could not be run" in refused.log
    assert not changing_commands(world)
    (world.path / "sandbox-nogpgv.json").unlink()
    # No keyring to check it against.
    for keyring in (host.config / "trusted.gpg.d").iterdir():
        keyring.unlink()
    refused = host.update(folder)
    assert refused.returncode == 2, refused
    assert "SHA256SUMS.gpg: no trusted keyring (*.gpg) in " in refused.log
    assert not changing_commands(world)
