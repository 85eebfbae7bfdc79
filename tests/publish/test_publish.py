#!/usr/bin/env python3
"""quillmere-publish: keygen, sign and verify, run as the publisher runs them.

OpenSSL is the independent implementation: it reads the key files, checks the
signatures, and signs manifests the tool must accept.

    python3 tests/publish/test_publish.py --build-dir build
"""

import argparse
import base64
import hashlib
import json
import os
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

PUBLISH = None
OPENSSL = "openssl"


def run(*args, check=None):
    p = subprocess.run([PUBLISH, *args], capture_output=True, text=True)
    if check is not None:
        assert p.returncode == check, (args, p.returncode, p.stdout, p.stderr)
    return p


def signed_message(version, archive_bytes):
    """The signed message, built as the README tells publishers to."""
    v = version.encode()
    return (b"quillmere-update-v1\0" + struct.pack(">Q", len(v)) + v
            + struct.pack(">Q", 32) + hashlib.sha256(archive_bytes).digest())


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def openssl(*args, data=None):
    return subprocess.run([OPENSSL, *args], input=data, capture_output=True, check=True).stdout


class Publish(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qm-publish-")
        self.dir = self._dir.name
        self.outputs = []  # every text the tool printed, to look for the key in
        self.archive = self.path("tovrane-2.0.0.zip")
        write(self.archive, b"PK\x05\x06" + bytes(18) + os.urandom(4096))

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def tool(self, *args, check=None):
        p = run(*args, check=check)
        self.outputs += [p.stdout, p.stderr]
        return p

    def keygen(self, name="publisher.key"):
        p = self.tool("keygen", "--out", self.path(name), check=0)
        return self.path(name), p.stdout.strip()

    def secret_forms(self, key_file):
        """The private key as it could leak: the PEM body, the seed in base64 and hex."""
        pem = read(key_file, "r")
        body = "".join(line for line in pem.splitlines() if not line.startswith("-----"))
        seed = base64.b64decode(body)[16:]
        return [body, base64.b64encode(seed).decode(), seed.hex(), seed.hex().upper()]

    def assert_key_never_shown(self, key_file):
        printed = "\n".join(self.outputs)
        for form in self.secret_forms(key_file):
            self.assertNotIn(form, printed)

    # --- keygen ---------------------------------------------------------------

    def test_keygen_writes_a_private_file_and_prints_the_public_key(self):
        key, public = self.keygen()
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertEqual(len(base64.b64decode(public, validate=True)), 32)
        # OpenSSL reads the file as an Ed25519 key and derives the same public key.
        der = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")
        self.assertEqual(base64.b64encode(der[-32:]).decode(), public)
        self.assertIn("ED25519", openssl("pkey", "-in", key, "-noout", "-text").decode().upper())
        # Two keys are never the same.
        _, other = self.keygen("second.key")
        self.assertNotEqual(public, other)
        self.assert_key_never_shown(key)

    def test_keygen_refuses_to_replace_anything(self):
        existing = self.path("existing.key")
        write(existing, "keep me")
        target = self.path("elsewhere")
        link = self.path("link.key")
        os.symlink(target, link)  # dangling: following it would create `elsewhere`
        for out in (existing, link, self.dir):
            p = self.tool("keygen", "--out", out)
            self.assertEqual(p.returncode, 1, out)
            self.assertEqual(p.stdout, "", out)
            self.assertIn("cannot create " + out + ": ", p.stderr)
        self.assertEqual(read(existing, "r"), "keep me")
        self.assertFalse(os.path.lexists(target))

    # --- sign and verify --------------------------------------------------------

    def test_sign_then_verify(self):
        key, public = self.keygen()
        version = "2.0.0 测试"
        p = self.tool("sign", "--key", key, "--version", version, "--url", "https://cdn.example/t.zip",
                      self.archive, check=0)
        manifest = json.loads(p.stdout)
        self.assertEqual(list(manifest), ["version", "download_url", "sha256", "signature"])
        self.assertEqual(manifest["version"], version)
        self.assertEqual(manifest["download_url"], "https://cdn.example/t.zip")
        data = read(self.archive)
        self.assertEqual(manifest["sha256"], hashlib.sha256(data).hexdigest())

        # OpenSSL accepts the signature over the documented message.
        msg, sig = self.path("msg.bin"), self.path("sig.bin")
        write(msg, signed_message(version, data))
        write(sig, base64.b64decode(manifest["signature"]))
        out = openssl("pkeyutl", "-verify", "-inkey", key, "-rawin", "-in", msg, "-sigfile", sig)
        self.assertIn(b"Signature Verified Successfully", out)

        # -o writes the same manifest to a file; verify accepts it.
        written = self.path("version.json")
        self.tool("sign", "--key", key, "--version", version, "--url", "https://cdn.example/t.zip",
                  self.archive, "-o", written, check=0)
        self.assertEqual(json.loads(read(written, "r")), manifest)
        p = self.tool("verify", "--public-key", public, written, self.archive, check=0)
        self.assertTrue(p.stdout.startswith("OK: "), p.stdout)
        self.assert_key_never_shown(key)

    def test_verify_accepts_a_manifest_signed_with_openssl(self):
        # The README's recipe for publishers who sign with other tools.
        key = self.path("openssl.key")
        openssl("genpkey", "-algorithm", "ed25519", "-out", key)
        public = base64.b64encode(openssl("pkey", "-in", key, "-pubout", "-outform", "DER")[-32:]).decode()
        data = read(self.archive)
        msg = self.path("msg.bin")
        write(msg, signed_message("3.1", data))
        sig = openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", msg)
        manifest = self.path("m.json")
        write(manifest, json.dumps({"version": "3.1", "download_url": "u", "sha256": hashlib.sha256(data).hexdigest(),
                                    "signature": base64.b64encode(sig).decode()}))
        self.tool("verify", "--public-key", public, manifest, self.archive, check=0)
        # And the tool signs with OpenSSL's key file just as well.
        self.tool("sign", "--key", key, "--version", "3.1", "--url", "u", self.archive, check=0)

    def test_verify_refusals(self):
        key, public = self.keygen()
        _, stranger = self.keygen("stranger.key")
        good = json.loads(self.tool("sign", "--key", key, "--version", "2.0.0", "--url", "u",
                                    self.archive, check=0).stdout)
        other_archive = self.path("other.zip")
        write(other_archive, read(self.archive)[:-1])

        def manifest(**changes):
            m = dict(good)
            for k, v in changes.items():
                if v is None:
                    m.pop(k)
                else:
                    m[k] = v
            path = self.path("m-%d.json" % len(os.listdir(self.dir)))
            write(path, json.dumps(m))
            return path

        other_hash = hashlib.sha256(b"x").hexdigest()
        mismatch = "the signature does not match the publisher key for this version and sha256"
        cases = [
            ("another publisher's key", stranger, manifest(), self.archive, mismatch),
            ("version edited", public, manifest(version="2.0.1"), self.archive, mismatch),
            ("hash edited", public, manifest(sha256=other_hash), self.archive, mismatch),
            ("no signature", public, manifest(signature=None), self.archive, "the update carries no signature"),
            ("no hash", public, manifest(sha256=None), self.archive, "the update carries no sha256"),
            ("another archive", public, manifest(), other_archive,
             "the archive's sha256 is " + hashlib.sha256(read(other_archive)).hexdigest()),
            ("malformed key", public[:-2], manifest(), self.archive, "the publisher key is not base64 of 32 bytes"),
            ("not a manifest", public, self.archive, self.archive, "expected value at line 1 column 1"),
            ("missing archive", public, manifest(), self.path("absent.zip"), "cannot read "),
        ]
        for name, pub, m, archive, reason in cases:
            with self.subTest(name):
                p = self.tool("verify", "--public-key", pub, m, archive)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertIn(reason, p.stderr)

    def test_sign_refusals_never_quote_the_key_file(self):
        key, _ = self.keygen()
        not_a_key = self.path("not-a-key")
        write(not_a_key, "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LXNlY3JldC1zZWNyZXQ=\n-----END PRIVATE KEY-----\n")
        for name, args, reason in [
            ("garbage key", ["--key", not_a_key], "not an Ed25519 private key"),
            ("missing key", ["--key", self.path("absent.key")], "cannot read "),
            ("missing archive", ["--key", key, "--version", "1", "--url", "u", self.path("absent.zip")],
             "cannot read "),
        ]:
            with self.subTest(name):
                full = args if len(args) > 2 else args + ["--version", "1", "--url", "u", self.archive]
                p = self.tool("sign", *full)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertIn(reason, p.stderr)
                self.assertNotIn("c2VjcmV0", p.stderr)
        self.assert_key_never_shown(key)

    def test_usage_errors_exit_2(self):
        for args in ([], ["sign", "--key", "k"], ["verify", "m.json"], ["frobnicate"]):
            with self.subTest(args=args):
                self.assertEqual(self.tool(*args).returncode, 2)


def main():
    global PUBLISH
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    args, rest = ap.parse_known_args()
    PUBLISH = os.path.join(os.path.abspath(args.build_dir), "quillmere-publish")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
