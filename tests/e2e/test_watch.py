"""Changes made on disk by other programs reach a synced panel: for each way
a folder is commonly set up and changed, the panel's view of the profiles
comes to equal the disk. How fast is measured and reported, not asserted."""

import asyncio
import json
import os
import pathlib
import shutil
import tempfile
import time
import unittest

from files_support import PROFILES, Panel, prime, run, start
from kelvane import report

DEADLINE = 60.0  # seconds: far beyond any refresh, so a slow machine never fails


def disk_view(root) -> dict:
    """The profiles the program serves from `root` (followed when it is a
    link; links below it are no profiles): {path: parsed JSON}."""
    root = pathlib.Path(root)
    out = {}

    def walk(folder, rel, level):
        try:
            entries = list(os.scandir(folder))
        except OSError:
            return
        for e in entries:
            if e.name.startswith(".") or e.is_symlink():
                continue
            path = rel + [e.name]
            if e.is_dir(follow_symlinks=False):
                if level < 2:
                    walk(e.path, path, level + 1)
            elif e.name.endswith(".json") and len(path) >= 2:
                try:
                    out["/".join(path)] = json.loads(pathlib.Path(e.path).read_bytes())
                except (OSError, ValueError):
                    pass

    walk(root, [], 0)
    return out


class View:
    """A synced panel's view of the profiles, kept from its snapshot and the
    change notices after it."""

    def __init__(self, panel, snapshot):
        self.panel = panel
        self.files = {p: f["data"] for p, f in json.loads(snapshot)["files"].items()}

    def take(self, message):
        m = json.loads(message)
        if m.get("op") == "all":
            self.files = {p: f["data"] for p, f in m["files"].items()}
        elif m.get("op") == "changed":
            if m["data"] is None:
                self.files.pop(m["path"], None)
            else:
                self.files[m["path"]] = m["data"]

    async def until_equal(self, root):
        """Seconds until the view equals the disk; fails after DEADLINE."""
        begin = time.monotonic()
        while self.files != disk_view(root):
            left = DEADLINE - (time.monotonic() - begin)
            if left <= 0:
                raise AssertionError(f"the panel's view {sorted(self.files)} never came to equal "
                                     f"the disk {sorted(disk_view(root))}")
            try:
                # A change that brings no notice (the view equals the disk
                # already) is looked at again after a moment.
                message = await asyncio.wait_for(self.panel.inbox.get(), min(left, 0.05))
            except asyncio.TimeoutError:
                continue
            if message is None:
                raise AssertionError(f"the panel was closed: {self.panel.closed!r}")
            self.take(message)
        return time.monotonic() - begin


def write(path, value):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value))


def write_via_temp(path, value):
    tmp = pathlib.Path(path).with_name(".edit.tmp")
    write(tmp, value)
    os.replace(tmp, path)


def write_in_place(path, value):
    # The same file, written over without truncating first, as some editors do.
    data = json.dumps(value).encode()
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate(len(data))


def truncate_then_write(path, value):
    with open(path, "wb") as f:
        f.flush()
        os.fsync(f.fileno())
        f.write(json.dumps(value).encode())


def backup_rename(path, value):
    path = pathlib.Path(path)
    os.rename(path, path.with_name(path.name + ".bak"))
    write(path, value)


def fill(root, tag):
    write(root / "g/a.json", {"g": "a", "tag": tag})
    write(root / "g/sub/b.json", {"g": "b", "tag": tag})
    write(root / "h/c.json", {"h": "c", "tag": tag})


def replace_tree(path, tag):
    """Puts a new folder at `path` (a backup restored) with the profiles tagged `tag`."""
    path = pathlib.Path(path)
    fresh = path.with_name(path.name + ".restoring")
    fill(fresh / "shared" / PROFILES, tag)
    os.rename(path, path.with_name(path.name + ".old"))
    os.rename(fresh, path)


def repoint(link, target):
    tmp = pathlib.Path(str(link) + ".new")
    os.symlink(target, tmp)
    os.replace(tmp, link)


class Setup:
    """A folder set up one way: `base` holds everything; `chosen` is what
    --folder names; `root` the profiles folder the program reads."""

    def __init__(self, base, kind):
        self.base = base
        self.chosen = base / "shared"
        if kind == "plain":
            fill(self.chosen / PROFILES, 0)
        elif kind == "root link":
            fill(base / "synced" / PROFILES, 0)
            self.chosen.mkdir()
            os.symlink(base / "synced" / PROFILES, self.chosen / PROFILES)
        elif kind == "trailing separator":
            fill(self.chosen / PROFILES, 0)
            self.chosen = str(self.chosen / PROFILES) + os.sep
        elif kind == "parent replaced":
            fill(base / "backups/shared" / PROFILES, 0)
            self.chosen = base / "backups/shared"
        elif kind == "chosen link":
            fill(base / "a/shared" / PROFILES, 0)
            fill(base / "b/shared" / PROFILES, 1)
            os.symlink(base / "a", base / "current")
            self.chosen = base / "current/shared"
        elif kind == "hard link":
            fill(self.chosen / PROFILES, 0)
            os.link(self.chosen / PROFILES / "g/a.json", base / "elsewhere.json")
        else:
            raise ValueError(kind)
        chosen = str(self.chosen)
        self.root = pathlib.Path(chosen if chosen.rstrip(os.sep).endswith(PROFILES)
                                 else os.path.join(chosen, PROFILES))


# Each pattern: the set-up, then steps, after each of which the view must
# come to equal the disk.
PATTERNS = [
    ("temporary file and rename", "plain",
     [lambda s: write_via_temp(s.root / "g/a.json", {"new": 1})]),
    ("write in place", "plain", [lambda s: write_in_place(s.root / "g/a.json", {"new": 2})]),
    ("truncate then write", "plain",
     [lambda s: truncate_then_write(s.root / "g/sub/b.json", {"new": 3})]),
    ("delete then create", "plain",
     [lambda s: (os.remove(s.root / "h/c.json"), write(s.root / "h/c.json", {"new": 4}))]),
    ("backup rename", "plain", [lambda s: backup_rename(s.root / "g/a.json", {"new": 5})]),
    ("group folder renamed", "plain", [lambda s: os.rename(s.root / "g", s.root / "k")]),
    ("sub-folder renamed", "plain", [lambda s: os.rename(s.root / "g/sub", s.root / "g/other")]),
    ("folder moved in from outside", "plain",
     [lambda s: (write(s.base / "out/x.json", {"new": 6}), os.rename(s.base / "out", s.root / "m"))]),
    ("file moved in from outside", "plain",
     [lambda s: (write(s.base / "y.json", {"new": 7}), os.rename(s.base / "y.json", s.root / "h/y.json"))]),
    ("nested folders made at once", "plain",
     [lambda s: (os.makedirs(s.root / "n/deep"), write(s.root / "n/z.json", {"new": 8}),
                 write(s.root / "n/deep/w.json", {"new": 9}))]),
    ("profiles folder renamed away and back", "plain",
     [lambda s: os.rename(s.root, s.base / "away"),
      lambda s: os.rename(s.base / "away", s.root),
      lambda s: write(s.root / "g/a.json", {"new": 10})]),
    ("group folder swapped for a link", "plain",
     [lambda s: (fill(s.base / "linked", 2), shutil.rmtree(s.root / "h"),
                 os.symlink(s.base / "linked/h", s.root / "h"))]),
    ("profiles folder is a link", "root link",
     [lambda s: write(s.root / "g/a.json", {"new": 11}),
      lambda s: write(s.root / "h/d.json", {"new": 12})]),
    ("folder named with a trailing separator", "trailing separator",
     [lambda s: write(s.root / "g/a.json", {"new": 13}),
      lambda s: write(s.root / "g/sub/e.json", {"new": 14})]),
    ("folder above the chosen one replaced", "parent replaced",
     [lambda s: replace_tree(s.base / "backups", 3),
      lambda s: write(s.root / "g/a.json", {"new": 15})]),
    ("chosen path re-pointed through a link", "chosen link",
     [lambda s: repoint(s.base / "current", s.base / "b"),
      lambda s: write(s.root / "h/c.json", {"new": 16})]),
    ("hard-linked profile edited under its other name", "hard link",
     [lambda s: write_in_place(s.base / "elsewhere.json", {"new": 17})]),
]


class OutsideChangeTest(unittest.TestCase):
    def test_every_outside_change_reaches_a_synced_panel(self):
        figures = []
        for name, kind, steps in PATTERNS:
            with self.subTest(name):
                base = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-watch-"))
                try:
                    setup = Setup(base, kind)
                    program = start(self, setup.chosen)
                    try:
                        figures.append((name, run(self.follow(setup, steps), DEADLINE * 4)))
                    finally:
                        program.stop()
                finally:
                    shutil.rmtree(base, ignore_errors=True)
        report("; ".join(f"{n}: " + "/".join(f"{t:.2f}" for t in ts) + " s" for n, ts in figures))

    async def follow(self, setup, steps):
        await prime()
        panel = await Panel.open()
        await panel.send('{"op":"hello","sync":true}')
        snapshot = None
        while snapshot is None:
            m = await panel.next(what="the snapshot")
            if json.loads(m).get("op") == "all":
                snapshot = m
        view = View(panel, snapshot)
        self.assertEqual(view.files, disk_view(setup.root))
        seconds = []
        for step in steps:
            step(setup)
            seconds.append(await view.until_equal(setup.root))
        await panel.close()
        return seconds


if __name__ == "__main__":
    unittest.main()
