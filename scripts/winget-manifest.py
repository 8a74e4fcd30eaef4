#!/usr/bin/env python3
"""Writes the Windows Package Manager manifest of a release's setup: the
version, installer and default-locale files (manifest schema 1.10.0).

What it says about the setup is read from where the setup gets it, so the
two cannot drift apart: the program's name from CMakeLists.txt, the
publisher and the uninstall entry's key from the installer script.

  winget-manifest.py --version V --setup FILE --url URL --out DIR
"""

import argparse
import hashlib
import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
NSIS_SCRIPT = REPO / "installer" / "kelvane-overlay-connector.nsi"
PACKAGE_ID = "Kelvane.OverlayConnector"
MANIFEST_VERSION = "1.10.0"
SCHEMA = "https://aka.ms/winget-manifest.{}.1.10.0.schema.json"
LOCALE = "en-US"


def read_setting(path, pattern, what):
    found = re.search(pattern, path.read_text(encoding="utf-8"), re.MULTILINE)
    if not found:
        sys.exit(f"winget-manifest: no {what} in {path}")
    return found.group(1)


def setup_facts():
    """What the setup writes into its uninstall entry."""
    return {
        "name": read_setting(REPO / "CMakeLists.txt", r'^set\(KELVANE_APP_NAME "([^"]+)"\)',
                             "program name"),
        "publisher": read_setting(NSIS_SCRIPT, r'^!define PUBLISHER "([^"]+)"', "publisher"),
        # The key under ...\CurrentVersion\Uninstall, which winget calls the
        # product code.
        "key": read_setting(NSIS_SCRIPT, r'^!define UNINSTALL_KEY "[^"]*\\Uninstall\\([^"\\]+)"',
                            "uninstall key"),
    }


def quoted(text):
    """A YAML double-quoted scalar."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def head(kind, version):
    return (f"# yaml-language-server: $schema={SCHEMA.format(kind)}\n\n"
            f"PackageIdentifier: {PACKAGE_ID}\n"
            f"PackageVersion: {quoted(version)}\n")


def tail(kind):
    return f"ManifestType: {kind}\nManifestVersion: {MANIFEST_VERSION}\n"


def manifests(version, sha256, url, facts):
    version_file = (head("version", version) + f"DefaultLocale: {LOCALE}\n" + tail("version"))
    # The setup's own switches and exit codes (README, "Installing on
    # Windows"): /S silent, /D= the folder, last and unquoted; 2 when the
    # installed files could not be replaced (the installed version is kept),
    # 3 when a downgrade is refused.
    installer = (
        head("installer", version)
        + "InstallerType: nullsoft\n"
        + "Scope: user\n"
        + "InstallModes:\n  - interactive\n  - silent\n  - silentWithProgress\n"
        + "InstallerSwitches:\n"
        + "  Silent: /S\n"
        + "  SilentWithProgress: /S\n"
        + "  InstallLocation: /D=<INSTALLPATH>\n"
        + "ExpectedReturnCodes:\n"
        + "  - InstallerReturnCode: 2\n    ReturnResponse: fileInUse\n"
        + "  - InstallerReturnCode: 3\n    ReturnResponse: downgrade\n"
        + "UpgradeBehavior: install\n"
        + f"ProductCode: {quoted(facts['key'])}\n"
        + "AppsAndFeaturesEntries:\n"
        + f"  - DisplayName: {quoted(facts['name'])}\n"
        + f"    Publisher: {quoted(facts['publisher'])}\n"
        + f"    DisplayVersion: {quoted(version)}\n"
        + f"    ProductCode: {quoted(facts['key'])}\n"
        + "Installers:\n"
        + "  - Architecture: x64\n"
        + f"    InstallerUrl: {quoted(url)}\n"
        + f"    InstallerSha256: {sha256.upper()}\n"
        + tail("installer"))
    locale = (
        head("defaultLocale", version)
        + f"PackageLocale: {LOCALE}\n"
        + f"Publisher: {quoted(facts['publisher'])}\n"
        + f"PackageName: {quoted(facts['name'])}\n"
        + f"License: {quoted('Copyright (C) 2026 ' + facts['publisher'])}\n"
        + "ShortDescription: \"Connects browser overlays and control panels to OBS Studio and "
          "keeps a shared folder of profiles in sync between them.\"\n"
        + "Moniker: kelvane-overlay-connector\n"
        + "Tags:\n  - obs\n  - obs-studio\n  - overlay\n  - streaming\n"
        + tail("defaultLocale"))
    return {
        f"{PACKAGE_ID}.yaml": version_file,
        f"{PACKAGE_ID}.installer.yaml": installer,
        f"{PACKAGE_ID}.locale.{LOCALE}.yaml": locale,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--setup", required=True, type=pathlib.Path)
    parser.add_argument("--url", required=True)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    if not args.url.startswith("https://"):
        sys.exit("winget-manifest: the download address must be an https address")
    sha256 = hashlib.sha256(args.setup.read_bytes()).hexdigest()
    args.out.mkdir(parents=True, exist_ok=True)
    for name, text in manifests(args.version, sha256, args.url, setup_facts()).items():
        (args.out / name).write_text(text, encoding="utf-8")
        print(args.out / name)


if __name__ == "__main__":
    main()
