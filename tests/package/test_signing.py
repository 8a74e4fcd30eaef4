"""Signing of the Windows build: with a certificate named, the program, the
uninstaller and the installer that scripts/build-windows.sh makes carry
signatures that check out against that certificate (and against no other);
without one, none of them is signed and the build says so. The certificate
is a throw-away self-signed one made here; no time-stamp server is named, so
nothing leaves the machine. Reuses build/windows-release: only the packing
runs again."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = REPO / "scripts" / "build-windows.sh"
PASSWORD = "not a secret: a test's"


def make_certificate(folder, name):
    """A self-signed code-signing certificate: its PEM, and a PKCS#12 file
    holding it with its key."""
    key, cert, pfx = (folder / f"{name}.{ext}" for ext in ("key", "pem", "pfx"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", key, "-out", cert, "-subj", f"/CN={name}",
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=digitalSignature"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                    "-passout", f"pass:{PASSWORD}"], check=True, capture_output=True)
    return cert, pfx


@unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("makensis")
                     and shutil.which("x86_64-w64-mingw32-g++-posix"),
                     "osslsigncode, NSIS and MinGW-w64 are needed")
class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-signing-"))
        cls.cert, cls.pfx = make_certificate(cls.tmp, "Kelvane Test Signing")
        cls.stranger, _ = make_certificate(cls.tmp, "Somebody Else")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def build(self, **sign_env):
        """Runs the build into a folder of its own; returns its output and the
        three files to check."""
        dist = pathlib.Path(tempfile.mkdtemp(dir=self.tmp))
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELVANE_SIGN_")}
        done = subprocess.run([BUILD, "--no-deps", "--dist", dist], env={**env, **sign_env},
                              capture_output=True, text=True, timeout=1800)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        setup = next(dist.glob("kelvane-overlay-connector-*-setup.exe"))
        files = {
            "program": dist / "kelvane-overlay-connector.exe",
            # As packed into the setup; the build keeps it beside the program.
            "uninstaller": REPO / "build/windows-release/installer/uninstall.exe",
            "installer": setup,
        }
        return done.stdout, files

    def verify(self, path, ca):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path],
                              capture_output=True, text=True)

    def test_signed_with_the_certificate_given_and_not_without(self):
        out, files = self.build(KELVANE_SIGN_CERT=str(self.pfx), KELVANE_SIGN_PASSWORD=PASSWORD)
        self.assertIn("signed with", out)
        for what, path in files.items():
            with self.subTest(what, certificate="given"):
                done = self.verify(path, self.cert)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("Signature verification: ok", done.stdout)
            with self.subTest(what, certificate="another"):
                self.assertNotEqual(self.verify(path, self.stranger).returncode, 0)

        out, files = self.build()
        self.assertEqual([line for line in out.splitlines() if "signed" in line],
                         ["not signed: KELVANE_SIGN_CERT names no certificate"])
        for what, path in files.items():
            with self.subTest(what, certificate="none"):
                done = self.verify(path, self.cert)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("No signature found", done.stdout + done.stderr)

    def test_a_wrong_password_fails_the_build(self):
        dist = pathlib.Path(tempfile.mkdtemp(dir=self.tmp))
        done = subprocess.run([BUILD, "--no-deps", "--dist", dist],
                              env={**os.environ, "KELVANE_SIGN_CERT": str(self.pfx),
                                   "KELVANE_SIGN_PASSWORD": "wrong"},
                              capture_output=True, text=True, timeout=1800)
        self.assertNotEqual(done.returncode, 0, "a build that could not sign succeeded")
        self.assertEqual(list(dist.iterdir()), [], "files of a failed build")


if __name__ == "__main__":
    unittest.main()
