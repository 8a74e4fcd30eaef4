"""A release in one command: scripts/release.sh with a throw-away certificate
writes the signed setup, the portable archive of the signed program, the
.deb, SHA256SUMS over them, and a winget manifest that the published schemas
accept and that says what the setup really does under Wine (per-user scope,
its silent switches, its uninstall entry). The download address is only
written into the manifest; nothing leaves the machine."""

import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_signing import PASSWORD, make_certificate  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
RELEASE = REPO / "scripts" / "release.sh"
SCHEMAS = pathlib.Path(__file__).resolve().parent / "winget-schemas"
URL = "https://downloads.kelvane.test/releases/1.3.0/"
PACKAGE = "Kelvane.OverlayConnector"
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Debian keeps wine64 out of PATH.
WINE_PATH = os.environ.get("PATH", "") + ":/usr/lib/wine"


def version():
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text())[1]


@unittest.skipUnless(all(shutil.which(tool, path=WINE_PATH) for tool in
                         ("osslsigncode", "makensis", "x86_64-w64-mingw32-g++-posix", "zip",
                          "dpkg-deb", "wine64")),
                     "osslsigncode, NSIS, MinGW-w64, zip, dpkg-deb and Wine are needed")
class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import jsonschema  # python3-jsonschema
        import yaml  # python3-yaml

        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-release-"))
        cls.cert, pfx = make_certificate(cls.tmp, "Kelvane Test Release")
        cls.dist = cls.tmp / "dist"
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELVANE_")}
        done = subprocess.run(
            [RELEASE, "--no-deps", "--dist", cls.dist],
            env={**env, "KELVANE_SIGN_CERT": str(pfx), "KELVANE_SIGN_PASSWORD": PASSWORD,
                 "KELVANE_DOWNLOAD_URL": URL},
            capture_output=True, text=True, timeout=3600)
        if done.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError(f"release.sh failed:\n{done.stdout}{done.stderr}")
        cls.version = version()
        cls.setup = cls.dist / f"kelvane-overlay-connector-{cls.version}-setup.exe"
        cls.portable = cls.dist / f"kelvane-overlay-connector-{cls.version}-portable.zip"
        cls.manifests = {}
        for kind, name in (("version", f"{PACKAGE}.yaml"),
                           ("installer", f"{PACKAGE}.installer.yaml"),
                           ("defaultLocale", f"{PACKAGE}.locale.en-US.yaml")):
            text = (cls.dist / "winget" / cls.version / name).read_text(encoding="utf-8")
            schema = json.loads((SCHEMAS / f"manifest.{kind}.1.10.0.json").read_text())
            cls.manifests[kind] = (yaml.safe_load(text), schema)
        cls.validator = jsonschema.Draft7Validator

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def verify(self, path):
        done = subprocess.run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", path],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_the_downloads_are_signed_and_summed(self):
        debs = list(self.dist.glob(f"kelvane-overlay-connector_{self.version}_*.deb"))
        self.assertEqual(len(debs), 1, list(self.dist.iterdir()))
        sums = (self.dist / "SHA256SUMS").read_text().splitlines()
        self.assertEqual(sorted(line.split("  ", 1)[1] for line in sums),
                         sorted([self.setup.name, self.portable.name, debs[0].name]))
        done = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.dist,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # A changed download no longer matches its sum.
        broken = self.tmp / "broken"
        shutil.copytree(self.dist, broken)
        with open(broken / self.portable.name, "ab") as f:
            f.write(b"\0")
        self.assertNotEqual(subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"],
                                           cwd=broken, capture_output=True).returncode, 0)
        self.verify(self.setup)
        package = subprocess.run(["dpkg-deb", "-f", debs[0], "Package", "Version"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn(f"Version: {self.version}", package)

    def test_the_portable_archive_holds_the_signed_program_and_a_read_me(self):
        with zipfile.ZipFile(self.portable) as archive:
            self.assertEqual(sorted(archive.namelist()),
                             ["Kelvane Overlay Connector.exe", "README.txt"])
            readme = archive.read("README.txt").decode("utf-8")
            program = self.tmp / "portable.exe"
            program.write_bytes(archive.read("Kelvane Overlay Connector.exe"))
        self.assertIn(self.version, readme)
        self.assertIn("%APPDATA%\\Kelvane Overlay Connector", readme)
        self.assertNotIn("@", readme)
        self.verify(program)

    def test_the_manifest_meets_the_schemas_and_names_this_setup(self):
        for kind, (document, schema) in self.manifests.items():
            with self.subTest(kind):
                errors = [e.message for e in self.validator(schema).iter_errors(document)]
                self.assertEqual(errors, [])
                self.assertEqual(document["PackageVersion"], self.version)
                self.assertEqual(document["ManifestType"], kind)
        installer, _ = self.manifests["installer"]
        [entry] = installer["Installers"]
        self.assertEqual(entry["InstallerUrl"], URL + self.setup.name)
        self.assertEqual(entry["InstallerSha256"],
                         hashlib.sha256(self.setup.read_bytes()).hexdigest().upper())
        self.assertEqual({c["InstallerReturnCode"]: c["ReturnResponse"]
                          for c in installer["ExpectedReturnCodes"]},
                         {2: "fileInUse", 3: "downgrade"})

    def test_the_manifest_says_what_the_setup_does_under_wine(self):
        installer, _ = self.manifests["installer"]
        prefix = self.tmp / "wine"
        env = {**os.environ, "PATH": WINE_PATH, "WINEPREFIX": str(prefix), "WINEDEBUG": "-all",
               "LC_ALL": "C.UTF-8", "WINEDLLOVERRIDES": "mscoree,mshtml="}
        env.pop("DISPLAY", None)

        def wine(*args):
            return subprocess.run(["nice", "-n", "10", "wine64", *map(str, args)], env=env,
                                  capture_output=True, text=True, timeout=300)

        def key(root):
            done = wine("reg", "query", rf"{root}\{UNINSTALL}\{installer['ProductCode']}")
            if done.returncode != 0:
                return None
            values = {}
            for line in done.stdout.splitlines():
                parts = line.strip().split(None, 2)
                if len(parts) == 3 and parts[1].startswith("REG_"):
                    values[parts[0]] = parts[2]
            return values

        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, capture_output=True)
        # /D= takes no quotes, and Wine quotes an argument with blanks.
        folder = r"C:\Tools\KelvaneRelease"
        switches = installer["InstallerSwitches"]
        self.assertEqual(installer["InstallerType"], "nullsoft")
        command = [switches["Silent"],
                   switches["InstallLocation"].replace("<INSTALLPATH>", folder)]
        done = wine(self.setup, *command)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # Per user: the entry is the user's, none is the machine's.
        self.assertEqual(installer["Scope"], "user")
        values = key("HKCU")
        self.assertIsNotNone(values, "no uninstall entry for the user")
        self.assertIsNone(key("HKLM"))
        [apps] = installer["AppsAndFeaturesEntries"]
        self.assertEqual({name: values.get(name) for name in
                          ("DisplayName", "Publisher", "DisplayVersion")},
                         {name: apps[name] for name in
                          ("DisplayName", "Publisher", "DisplayVersion")})
        self.assertEqual(apps["ProductCode"], installer["ProductCode"])
        self.assertEqual(values.get("InstallLocation"), folder)
        drive_c = prefix / "drive_c"
        self.assertTrue((drive_c / "Tools/KelvaneRelease/Kelvane Overlay Connector.exe")
                        .is_file())
        locale, _ = self.manifests["defaultLocale"]
        self.assertEqual((locale["PackageName"], locale["Publisher"]),
                         (apps["DisplayName"], apps["Publisher"]))


if __name__ == "__main__":
    unittest.main()
