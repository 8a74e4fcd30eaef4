"""Disk faults under the shared folder, made with real mechanisms: a small
tmpfs in a mount namespace of the program's own (read-only remount, no room,
no inodes, a busy or immutable target) and a folder moved away and back.
Each failed write must leave the disk, the cache and the other panels as
they were, with no temporary file behind."""

import asyncio
import errno
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import time
import unittest

import files_support as fs
import kelvane as k

# The system's wording, which the program passes on.
EROFS, ENOSPC, EBUSY, EPERM, EISDIR, ENOTDIR = (os.strerror(e) for e in (
    errno.EROFS, errno.ENOSPC, errno.EBUSY, errno.EPERM, errno.EISDIR, errno.ENOTDIR))
RETRIED_FOR = 1.5  # a failing rename or removal is retried for about 2 s


def namespaces_usable():
    if os.geteuid() != 0:
        return "not root: a private mount namespace with a tmpfs needs root"
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        return "unshare --mount failed: " + probe.stderr.decode(errors="replace").strip()
    return None


NO_NAMESPACE = namespaces_usable()


class PrivateDisk:
    """The program in a mount namespace of its own, its profiles folder a
    tmpfs mounted only there. The test reaches that folder through
    /proc/PID/root and changes mounts with nsenter; the tmpfs goes away
    with the namespace at the latest."""

    def __init__(self, test, options):
        self.folder = fs.Folder(test)
        self.folder.root.mkdir()
        self.root = str(self.folder.root)  # as the program names it
        script = (f"mount -t tmpfs -o {shlex.quote(options)} kelvane-faults "
                  f"{shlex.quote(self.root)} && exec \"$@\"")
        self.program = fs.start(test, self.folder.dir, prefix=(
            "unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"))
        self.pid = self.program.proc.pid
        test.addCleanup(self.unmount)
        self.view = pathlib.Path(f"/proc/{self.pid}/root") / self.root.lstrip("/")
        if not os.path.ismount(self.view):
            raise AssertionError(f"no tmpfs at {self.root} in the program's namespace")

    def inside(self, *cmd):
        done = subprocess.run(["nsenter", "-t", str(self.pid), "-m", "--", *cmd],
                              capture_output=True, timeout=10)
        if done.returncode != 0:
            raise AssertionError(f"{cmd}: {done.stderr.decode(errors='replace')}")

    def unmount(self):
        if self.program.proc.poll() is None:
            subprocess.run(["nsenter", "-t", str(self.pid), "-m", "--", "umount", "-R", "-l",
                            self.root], capture_output=True, timeout=10)

    def put(self, rel, data):
        p = self.view / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)

    def fill(self, name):
        """Fills the tmpfs with one hidden file until no page is left."""
        fd = os.open(self.view / name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as err:
            if err.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def use_up_inodes(self):
        """Hidden empty files until the tmpfs has no inode left."""
        made = []
        try:
            while True:
                p = self.view / f".inode-{len(made)}"
                p.touch(exist_ok=False)
                made.append(p)
        except OSError as err:
            if err.errno != errno.ENOSPC:
                raise
        return made


class FaultChecks:
    """Mix-in: what every failed write must leave behind."""

    def temps(self, root):
        """Temporary files left anywhere below root, hidden or not."""
        return sorted(str(p) for p in pathlib.Path(root).rglob("*") if p.name.endswith(".tmp"))

    async def refused(self, writer, request_id, path, data, base, pattern):
        """Sends one write that must fail; checks the exact reply and that
        no temporary file is left; returns the seconds it took."""
        began = time.monotonic()
        await writer.send(fs.write_req(request_id, path, data, base))
        reply = await writer.next(15, f"the reply to write {request_id}")
        took = time.monotonic() - began
        doc = json.loads(reply)
        self.assertEqual("error", doc.get("op"), reply)
        self.assertRegex(doc["error"], "^" + pattern + "$")
        self.assertEqual(fs.error_msg(request_id, path, doc["error"]), reply)
        return took

    async def assertTruthful(self, files, folder):
        """A panel that syncs now is shown exactly `files` ({path: bytes})."""
        panel = await fs.Panel.open()
        try:
            folder_text, snapshot = await panel.sync()
        finally:
            await panel.close()
        self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_text)
        self.assertEqual({p: fs.version(d) for p, d in files.items()}, k.snapshot_versions(snapshot))

    async def assertQuiet(self, *panels):
        """Nothing reaches the panels across a timer refresh: a failed write
        changed nothing that a scan could find."""
        got = await asyncio.gather(*(p.quiet(fs.REFRESH + 0.5) for p in panels))
        self.assertEqual([[]] * len(panels), got, "messages after failed writes")


@unittest.skipIf(NO_NAMESPACE, NO_NAMESPACE)
class FullOrReadOnlyDisk(FaultChecks, unittest.TestCase):
    OLD = {"g/p.json": b'{"old":"p"}', "g/q.json": b'{"old":"q"}', "g/s/r.json": b'{"old":"r"}'}

    def setUp(self):
        self.took = {}
        self.addCleanup(lambda: self.took and k.report(
            "seconds until the error reply: " + "; ".join(f"{n}: {t:.2f}" for n, t in self.took.items())))

    def start_disk(self, options):
        disk = PrivateDisk(self, options)
        for rel, data in self.OLD.items():
            disk.put(rel, data)
        return disk

    async def run_table(self, disk, writer, observer, rows, first_id):
        """Every row is refused with its text; disk, cache and the observer
        stay as they were."""
        root = re.escape(disk.root)
        for n, (name, path, data, base, pattern) in enumerate(rows):
            with self.subTest(name):
                self.took[name] = await self.refused(writer, first_id + n, path, data, base,
                                                     pattern.replace("ROOT", root))
                self.assertEqual(self.OLD, fs.disk_profiles(disk.view))
                self.assertEqual([], self.temps(disk.view))
                await self.assertTruthful(self.OLD, disk.folder)
        await self.assertQuiet(writer, observer)
        self.assertEqual([], self.temps(disk.view), "a temporary file after the next scan")

    async def recovers(self, writer, observer, request_id):
        """Once the fault is gone the same replace goes through."""
        data = b'{"new":%d}' % request_id
        await writer.send(fs.write_req(request_id, "g/p.json", data, fs.version(self.OLD["g/p.json"])))
        self.assertEqual(fs.wrote_msg(request_id, "g/p.json", data), await writer.next(15))
        self.assertEqual(fs.changed_msg("g/p.json", data), await observer.next(5))
        return data

    def test_read_only_profiles_folder(self):
        disk = self.start_disk("size=1m")
        new = b'{"new":true}'
        v = {p: fs.version(d) for p, d in self.OLD.items()}
        rows = [
            ("replace", "g/p.json", new, v["g/p.json"],
             rf"open ROOT/g/\.p\.json\.\d+\.tmp: {EROFS}"),
            ("create beside others", "g/n.json", new, None,
             rf"open ROOT/g/\.n\.json\.\d+\.tmp: {EROFS}"),
            ("create in new folders", "h/s/n.json", new, None, rf"mkdir ROOT/h: {EROFS}"),
            ("delete", "g/q.json", None, v["g/q.json"], rf"remove ROOT/g/q\.json: {EROFS}"),
        ]

        async def scenario():
            await fs.prime()
            (writer, observer), _ = await fs.synced_panels(2)
            disk.inside("mount", "-o", "remount,ro", disk.root)
            await self.run_table(disk, writer, observer, rows, 1)
            disk.inside("mount", "-o", "remount,rw", disk.root)
            data = await self.recovers(writer, observer, 100)
            self.assertEqual({**self.OLD, "g/p.json": data}, fs.disk_profiles(disk.view))

        fs.run(scenario(), timeout=90)

    def test_disk_without_room_then_without_inodes(self):
        disk = self.start_disk("size=256k,nr_inodes=64")
        big = b'{"pad":"' + b"x" * 16384 + b'"}'
        small = b'{"new":true}'
        v = {p: fs.version(d) for p, d in self.OLD.items()}
        no_room = [
            ("no room: replace", "g/p.json", big, v["g/p.json"],
             rf"write ROOT/g/\.p\.json\.\d+\.tmp: {ENOSPC}"),
            ("no room: create", "g/n.json", big, None, rf"write ROOT/g/\.n\.json\.\d+\.tmp: {ENOSPC}"),
            # The folder is made (it needs no page); only the file fails.
            ("no room: create in a new folder", "h/n.json", big, None,
             rf"write ROOT/h/\.n\.json\.\d+\.tmp: {ENOSPC}"),
        ]
        no_inodes = [
            ("no inode: replace", "g/p.json", small, v["g/p.json"],
             rf"open ROOT/g/\.p\.json\.\d+\.tmp: {ENOSPC}"),
            ("no inode: create in a new folder", "i/n.json", small, None, rf"mkdir ROOT/i: {ENOSPC}"),
        ]

        async def scenario():
            await fs.prime()
            (writer, observer), _ = await fs.synced_panels(2)
            disk.fill(".filler")
            await self.run_table(disk, writer, observer, no_room, 1)
            os.remove(disk.view / ".filler")
            inodes = disk.use_up_inodes()
            await self.run_table(disk, writer, observer, no_inodes, 10)
            for p in inodes:
                p.unlink()
            data = await self.recovers(writer, observer, 100)
            self.assertEqual({**self.OLD, "g/p.json": data}, fs.disk_profiles(disk.view))

        fs.run(scenario(), timeout=90)


@unittest.skipIf(NO_NAMESPACE, NO_NAMESPACE)
class TargetThatCannotBeReplaced(FaultChecks, unittest.TestCase):
    """On Linux a rename over a file that another program holds open
    succeeds; a target that refuses the rename is emulated by a mount point
    on it (busy) and by the immutable attribute."""

    HOLDS = [
        # name, hold, release, system message
        ("target is a mount point", lambda d, t: d.inside("mount", "--bind", t, t),
         lambda d, t: d.inside("umount", t), EBUSY),
        ("target is immutable", lambda d, t: d.inside("chattr", "+i", t),
         lambda d, t: d.inside("chattr", "-i", t), EPERM),
    ]

    def test_replace_and_delete_of_a_target_that_refuses(self):
        disk = PrivateDisk(self, "size=1m")
        files = {"g/p.json": b'{"old":"p"}', "g/q.json": b'{"old":"q"}'}
        for rel, data in files.items():
            disk.put(rel, data)
        target = f"{disk.root}/g/p.json"
        root = re.escape(disk.root)
        v = fs.version(files["g/p.json"])
        figures = {}

        async def scenario():
            await fs.prime()
            (writer, observer), _ = await fs.synced_panels(2)
            request_id = 0
            for name, hold, release, message in self.HOLDS:
                hold(disk, target)
                try:
                    for op, data, pattern in [
                        ("replace", b'{"new":1}',
                         rf"rename {root}/g/\.p\.json\.\d+\.tmp {root}/g/p\.json: {message}"),
                        ("delete", None, rf"remove {root}/g/p\.json: {message}"),
                    ]:
                        with self.subTest(f"{name}: {op}"):
                            request_id += 1
                            took = await self.refused(writer, request_id, "g/p.json", data, v, pattern)
                            figures[f"{name}: {op}"] = took
                            self.assertGreaterEqual(took, RETRIED_FOR, "failed without retrying")
                            self.assertEqual(files, fs.disk_profiles(disk.view))
                            self.assertEqual([], self.temps(disk.view))
                            await self.assertTruthful(files, disk.folder)
                finally:
                    release(disk, target)

            with self.subTest("a folder in the target's place"):
                (disk.view / "g/d.json").mkdir()
                (disk.view / "g/d.json/.keep").write_bytes(b"{}")
                for data in (b'{"new":2}', None):
                    request_id += 1
                    await self.refused(writer, request_id, "g/d.json", data, None,
                                       rf"read {root}/g/d\.json: {EISDIR}")
                self.assertEqual(files, fs.disk_profiles(disk.view))
                await self.assertTruthful(files, disk.folder)
            await self.assertQuiet(writer, observer)
            self.assertEqual([], self.temps(disk.view), "a temporary file after the next scan")

            with self.subTest("busy target freed while the rename is retried"):
                disk.inside("mount", "--bind", target, target)
                log = disk.folder.base / "renames.log"
                untrace = fs.trace(self, disk.pid, log, "rename,renameat,renameat2")
                request_id += 1
                data = b'{"new":3}'
                await writer.send(fs.write_req(request_id, "g/p.json", data, v))
                # Freed once a rename was refused: the reply then comes from a retry.
                refused = re.compile(r"rename\w*\(.*\.p\.json\.\d+\.tmp.*= -1 EBUSY")
                end = time.monotonic() + 15
                while not (log.exists() and refused.search(log.read_text())):
                    self.assertLess(time.monotonic(), end, "no rename was refused")
                    await asyncio.sleep(0.05)
                untrace()
                disk.inside("umount", target)
                self.assertEqual(fs.wrote_msg(request_id, "g/p.json", data), await writer.next(15))
                self.assertEqual(fs.changed_msg("g/p.json", data), await observer.next(5))
                files["g/p.json"] = data
                self.assertEqual(files, fs.disk_profiles(disk.view))

            with self.subTest("target held open by another process"):
                with open(disk.view / "g/p.json", "rb") as holder:
                    request_id += 1
                    new = b'{"new":4}'
                    await writer.send(fs.write_req(request_id, "g/p.json", new, fs.version(data)))
                    self.assertEqual(fs.wrote_msg(request_id, "g/p.json", new), await writer.next(15))
                    self.assertEqual(fs.changed_msg("g/p.json", new), await observer.next(5))
                    # The holder keeps the old file; the name has the new one.
                    self.assertEqual(data, holder.read())
                files["g/p.json"] = new
                self.assertEqual(files, fs.disk_profiles(disk.view))
                await self.assertTruthful(files, disk.folder)

        fs.run(scenario(), timeout=120)
        k.report("seconds until the error reply: "
                 + "; ".join(f"{name}: {t:.2f}" for name, t in figures.items()))


class FolderGoneAndBack(FaultChecks, unittest.TestCase):
    """The folder is moved away in one step and later moved back, so no
    refresh sees it half deleted or half restored."""

    A, B, C = b'{"a":1}', b'{"b":1}', b'{"c":1}'
    A2, D = b'{"a":2}', b'{"d":1}'

    def setUp(self):
        self.folder = fs.Folder(self)
        for rel, data in {"g/a.json": self.A, "g/b.json": self.B, "g/s/c.json": self.C}.items():
            self.folder.put(rel, data)
        self.program = fs.start(self, self.folder.dir)
        self.away = self.folder.base / "away"
        self.staging = self.folder.base / "staging"

    def staged(self, root_inside):
        """The restored content: a changed, b and c gone, d new, and two
        leftover temporary files, one stale and one fresh."""
        g = self.staging / root_inside / "g"
        g.mkdir(parents=True)
        (g / "a.json").write_bytes(self.A2)
        (g / "d.json").write_bytes(self.D)
        (g / ".a.json.77.tmp").write_bytes(b'{"a":')
        stale = time.time() - 11 * 60
        os.utime(g / ".a.json.77.tmp", (stale, stale))
        (g / ".d.json.78.tmp").write_bytes(b'{"d":')
        return {"g/a.json": self.A2, "g/d.json": self.D}

    def assertLeftoversSwept(self):
        self.assertEqual([str(self.folder.root / "g/.d.json.78.tmp")], self.temps(self.folder.root),
                         "the stale temporary file stays, or the fresh one is gone")

    def test_shared_folder_deleted_and_recreated(self):
        folder = self.folder
        figures = {}
        self.addCleanup(lambda: k.report("seconds from the move: " + "; ".join(
            f"{name} {t:.2f}" for name, t in figures.items())))
        missing = fs.folder_msg(str(folder.dir), "missing")
        ok = fs.folder_msg(str(folder.dir), "ok")

        async def scenario():
            await fs.prime()
            (p1, p2), _ = await fs.synced_panels(2)
            moved = time.monotonic()
            os.rename(folder.dir, self.away)
            shutil.rmtree(self.away)
            for p in (p1, p2):
                self.assertEqual(missing, await p.next(fs.REFRESH * 3, "the folder message"))
            figures["missing after"] = time.monotonic() - moved
            await self.refused(p1, 1, "g/a.json", b'{"a":9}', fs.version(self.A),
                               re.escape(fs.UNREACHABLE))
            self.assertFalse(folder.dir.exists(), "a refused write made the folder again")
            p3 = await fs.Panel.open()
            await p3.send('{"op":"hello","sync":true}')
            self.assertEqual(missing, await p3.next(5))
            await self.assertQuiet(p1, p2, p3)

            expected = self.staged(fs.PROFILES)
            moved = time.monotonic()
            os.rename(self.staging, folder.dir)
            for p in (p1, p2, p3):
                self.assertEqual(ok, await p.next(fs.REFRESH * 3, "the folder message"))
                self.assertEqual({path: fs.version(d) for path, d in expected.items()},
                                 k.snapshot_versions(await p.next(5, "the snapshot")))
            figures["snapshot after"] = time.monotonic() - moved
            self.assertLeftoversSwept()

            # Versions from before the loss are stale now.
            await p1.send(fs.write_req(2, "g/a.json", b'{"a":9}', fs.version(self.A)))
            self.assertEqual(fs.conflict_msg(2, "g/a.json", self.A2), await p1.next(5))
            await p1.send(fs.write_req(3, "g/b.json", b'{"b":9}', fs.version(self.B)))
            self.assertEqual(fs.conflict_msg(3, "g/b.json", None), await p1.next(5))
            await p1.send(fs.write_req(4, "g/a.json", b'{"a":3}', fs.version(self.A2)))
            self.assertEqual(fs.wrote_msg(4, "g/a.json", b'{"a":3}'), await p1.next(5))
            for p in (p2, p3):
                self.assertEqual(fs.changed_msg("g/a.json", b'{"a":3}'), await p.next(5))
            await self.assertQuiet(p1, p2, p3)

        fs.run(scenario(), timeout=60)

    def test_profiles_folder_deleted_and_recreated(self):
        folder = self.folder

        async def scenario():
            await fs.prime()
            (p1, p2), _ = await fs.synced_panels(2)
            os.rename(folder.root, self.away)
            shutil.rmtree(self.away)
            # The shared folder is still there: no folder message, each
            # profile reported gone once, in no particular order.
            gone = sorted(fs.changed_msg(p, None) for p in ("g/a.json", "g/b.json", "g/s/c.json"))
            for p in (p1, p2):
                got = [await p.next(fs.REFRESH * 3, "a notice") for _ in gone]
                self.assertEqual(gone, sorted(got))
            await p1.send(fs.write_req(1, "g/a.json", b'{"a":9}', fs.version(self.A)))
            self.assertEqual(fs.conflict_msg(1, "g/a.json", None), await p1.next(5))
            self.assertFalse(folder.root.exists(), "a refused write made the folder again")
            await self.assertQuiet(p1, p2)
            await self.assertTruthful({}, folder)

            expected = self.staged("")
            os.rename(self.staging, folder.root)
            for p in (p1, p2):
                got = [await p.next(fs.REFRESH * 3, "a notice") for _ in expected]
                self.assertEqual([fs.changed_msg(path, d) for path, d in expected.items()], got)
            self.assertLeftoversSwept()
            await self.assertQuiet(p1, p2)
            await self.assertTruthful(expected, folder)

        fs.run(scenario(), timeout=60)

    def test_profiles_folder_replaced_by_a_file(self):
        folder = self.folder
        missing = fs.folder_msg(str(folder.dir), "missing")
        ok = fs.folder_msg(str(folder.dir), "ok")
        files = {"g/a.json": self.A, "g/b.json": self.B, "g/s/c.json": self.C}
        figures = []

        async def scenario():
            await fs.prime()
            (p1, p2), _ = await fs.synced_panels(2)
            swapped = folder.base / "swapped"
            swapped.write_bytes(b"not a folder")
            k.swap_paths(swapped, folder.root)
            # The scan fails, so the folder counts as unreachable; as long as
            # it does, every refresh says so again.
            for p in (p1, p2):
                for _ in range(3):
                    self.assertEqual(missing, await p.next(fs.REFRESH * 3, "a folder message"))
                    figures.append(time.monotonic())
            # The shared folder itself is there, so the write gets as far as
            # reading the target.
            await p1.send(fs.write_req(1, "g/a.json", b'{"a":9}', fs.version(self.A)))
            while (reply := await p1.next(5, "the reply")) == missing:
                pass
            self.assertEqual(fs.error_msg(1, "g/a.json", f"open {folder.root}/g/a.json: {ENOTDIR}"),
                             reply)
            self.assertEqual(b"not a folder", folder.root.read_bytes())

            k.swap_paths(swapped, folder.root)
            for p in (p1, p2):
                while (message := await p.next(fs.REFRESH * 3, "the folder message")) == missing:
                    pass
                self.assertEqual(ok, message)
                self.assertEqual({path: fs.version(d) for path, d in files.items()},
                                 k.snapshot_versions(await p.next(5, "the snapshot")))
            await self.assertQuiet(p1, p2)
            await self.assertTruthful(files, folder)

        fs.run(scenario(), timeout=60)
        gaps = [b - a for a, b in zip(figures, figures[1:3])]
        k.report("seconds between repeated 'missing' messages: "
                 + ", ".join(f"{g:.2f}" for g in gaps))


if __name__ == "__main__":
    unittest.main()
