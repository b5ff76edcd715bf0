"""Signed image folders for tests: SHA256SUMS as sha256sum writes it, and detached OpenPGP
signatures made with throw-away keys.

The keys are made when a test asks for them, with Debian's gpg in a temporary GNUPGHOME
that close() removes (its gpg-agent is stopped first); no key is ever kept.

    with ThrowawayKeys() as keys:
        good = keys.key("Release <release@example.invalid>")
        write_manifest(folder)
        keys.sign(folder / "SHA256SUMS", good)                 # SHA256SUMS.gpg
        keys.export(good, config / "trusted.gpg.d" / "release.gpg")
"""

import hashlib
import shutil
import subprocess
import tempfile
from pathlib import Path


def write_manifest(folder, names=None, binary=False, crlf=False, digests=None):
    """Writes FOLDER/SHA256SUMS over the named files (default: every file of the folder but
    the manifest and its signatures), one "DIGEST  NAME" line each ("DIGEST *NAME" with
    binary), in name order, with CR LF line ends when asked. `digests` overrides the digest
    of some names. Returns the path."""
    folder = Path(folder)
    if names is None:
        names = sorted(p.name for p in folder.iterdir()
                       if p.is_file() and not p.name.startswith("SHA256SUMS"))
    lines = []
    for name in names:
        digest = (digests or {}).get(name) or hashlib.sha256((folder / name).read_bytes()).hexdigest()
        lines.append("%s %s%s" % (digest, "*" if binary else " ", name))
    end = "\r\n" if crlf else "\n"
    path = folder / "SHA256SUMS"
    path.write_bytes("".join(line + end for line in lines).encode())
    return path


class ThrowawayKeys:
    """Signing keys for one test session, in a temporary GNUPGHOME (under /tmp: the agent's
    socket path must stay short)."""

    def __init__(self):
        self.home = Path(tempfile.mkdtemp(prefix="tarn-gnupg-"))
        self.home.chmod(0o700)
        self.expired = set()  # fingerprints of the keys that sign in the past
        self.revoked = set()  # fingerprints of the keys exported with their revocation

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.home is None:
            return
        subprocess.run(["gpgconf", "--homedir", str(self.home), "--kill", "gpg-agent"],
                       capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)
        self.home = None

    def gpg(self, *args, faked_time=None, **kw):
        cmd = ["gpg", "--homedir", str(self.home), "--batch", "--yes", "--no-tty",
               "--pinentry-mode", "loopback", "--passphrase", ""]
        if faked_time:
            cmd += ["--faked-system-time", faked_time]
        return subprocess.run(cmd + [str(a) for a in args], check=True, capture_output=True, **kw)

    def key(self, uid, expired=False, revoked=False):
        """Makes an Ed25519 signing key and returns its fingerprint. An expired key was made
        (and signs) in 2020 and expired a day later; a revoked key still signs here (gpg signs
        with no revoked key), and the keyring export() writes carries its revocation."""
        when = "20200101T000000" if expired else None
        self.gpg("--quick-gen-key", uid, "ed25519", "sign", "1d" if expired else "never", faked_time=when)
        listing = self.gpg("--with-colons", "--list-keys", uid).stdout.decode()
        fpr = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        if expired:
            self.expired.add(fpr)
        if revoked:
            self.revoked.add(fpr)
        return fpr

    def sign(self, path, fpr, armor=False, out=None):
        """A detached signature of path by the key: PATH.gpg (binary) or PATH.asc (armored)."""
        path = Path(path)
        out = Path(out) if out else path.with_name(path.name + (".asc" if armor else ".gpg"))
        when = "20200101T010000" if fpr in self.expired else None
        self.gpg("--local-user", fpr, "--armor" if armor else "--no-armor", "--output", out,
                 "--detach-sign", path, faked_time=when)
        return out

    def export(self, fpr, path):
        """Writes the key (binary, as a trusted.gpg.d keyring) to path."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        public = self.gpg("--export", fpr).stdout
        if fpr in self.revoked:
            public = self._with_revocation(fpr, public)
        path.write_bytes(public)
        return path

    def _with_revocation(self, fpr, public):
        # gpg keeps a revocation certificate for each key it makes, guarded by a ":"; it is
        # applied in a scratch home so that the key still signs in this one.
        cert = (self.home / "openpgp-revocs.d" / (fpr + ".rev")).read_text().replace(":-----BEGIN", "-----BEGIN")
        scratch = ThrowawayKeys()
        try:
            scratch.gpg("--import", input=public)
            scratch.gpg("--import", input=cert.encode())
            return scratch.gpg("--export", fpr).stdout
        finally:
            scratch.close()
