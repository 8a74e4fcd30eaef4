"""The shared folder endpoint /files with the real program and real
python3-websockets panels: requests and their replies, the disk as the
program sees it over time, and refusals by the file system."""

import asyncio
import errno
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import time
import unittest

import websockets

import kelvane as k
from files_support import (MAX_FILE_SIZE, NOT_JSON, NOT_PROFILE, PROFILES, REFRESH, TOO_BIG,
                           UNREACHABLE, Folder, Panel, changed_msg, conflict_msg, disk_profiles,
                           error_msg, expected_all, folder_msg, jstr, prime, run, start,
                           synced_panels, trace, tree, version, wrote_msg, write_req)

REFUSED = "This web page isn't allowed to use the Kelvane Overlay Connector"
# A change on disk is noticed by the next timer refresh; two periods leave
# room for a tick that fell just before the change.
NOTICE_DEADLINE = 2 * REFRESH


def assert_snapshot(test, text, files):
    """`text` is the "all" message holding exactly `files` ({path: bytes}),
    each with its version and its bytes verbatim."""
    doc = json.loads(text)
    test.assertEqual(["op", "files"], list(doc), text[:200])
    test.assertEqual("all", doc["op"])
    test.assertEqual(sorted(files), sorted(doc["files"]), "paths in the snapshot")
    for path, data in files.items():
        entry = jstr(path) + ':{"v":"' + version(data) + '","data":' + data.decode() + "}"
        test.assertIn(entry, text, f"snapshot entry of {path}")
    if len(files) <= 1:
        test.assertEqual(expected_all(files), text)


def atomic_put(folder, rel, data: bytes):
    """Puts a file on disk in one step, so no refresh sees it half written."""
    target = folder.root / rel
    target.parent.mkdir(parents=True, exist_ok=True)
    staging = folder.base / ".staging"
    staging.write_bytes(data)
    os.replace(staging, target)


async def collect_until(panel, wanted: set, deadline, what):
    """Messages until every text of `wanted` has arrived; returns them all."""
    got = []
    end = time.monotonic() + deadline
    while not wanted <= set(got):
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{what}: still missing {sorted(wanted - set(got))} after "
                                 f"{deadline} s; got {got}")
        got.append(await panel.next(left, what))
    return got


async def reply_after_notices(test, panel, reply, notices):
    """Waits for `reply` to a write made right after a change on disk. The
    folder's watch may tell every panel, the writer too, of that change
    before the write gets to it: each of `notices` may come first, once."""
    got = await collect_until(panel, {reply}, NOTICE_DEADLINE, "the reply")
    early = got[:-1]
    test.assertTrue(len(set(early)) == len(early) and set(early) <= set(notices), got)


class RequestTest(unittest.TestCase):
    """Replies to write requests, and what reaches the disk and the other
    panels, for the forms a page may send."""

    def test_paths_outside_the_profile_layout_are_refused_and_nothing_is_created(self):
        folder = Folder(self)
        atomic_put(folder, "show/keep.json", b"{}")
        start(self, folder.dir)
        long_stem = "a" * 64
        # (request path, accepted?)
        cases = [
            ("../x.json", False), ("show/../x.json", False), ("show/../../x.json", False),
            ("..\\x.json", False), ("show\\x.json", False), ("\\x.json", False),
            ("C:/x.json", False), ("C:\\show\\x.json", False), ("c:/show/x.json", False),
            ("/x.json", False), ("/show/x.json", False), ("//show/x.json", False),
            ("show//x.json", False), ("show/x.json/", False), ("", False),
            ("con/a.json", False), ("show/COM1.json", False), ("show/lpt9.json", False),
            ("NUL/a.json", False), ("show/aux.json", False),
            ("a/b/c/d.json", False), ("readme.json", False), ("show/x.JSON", False),
            ("show/x.txt", False), ("show/.json", False), ("show/.x.json", False),
            ("show/a.b.json", False), ("show/-a.json", False), ("show/my scene.json", False),
            ("show/" + long_stem + "b.json", False), ("show/<b>&.json", False),
            ("show/x.json\u0000", False), ("sh\u00f6w/x.json", False),
            ("con1/a.json", True), ("show/console.json", True), ("show/" + long_stem + ".json", True),
            ("Show_1/scenes-2/A-b_9.json", True),
        ]

        async def scenario():
            await prime()
            (writer, other), _ = await synced_panels(2)
            before = tree(folder.base)
            for n, (path, accepted) in enumerate(cases, start=1):
                with self.subTest(path=path):
                    await writer.send(write_req(n, path, b'{"p":1}'))
                    reply = await writer.next(what=f"the reply to {path!r}")
                    if accepted:
                        self.assertEqual(wrote_msg(n, path, b'{"p":1}'), reply)
                        self.assertEqual(changed_msg(path, b'{"p":1}'),
                                         await other.next(what="the change notice"))
                    else:
                        self.assertEqual(error_msg(n, path, NOT_PROFILE), reply)
            # A path that is not valid UTF-8 is echoed with U+FFFD in its place.
            await writer.send(b'{"op":"write","id":90,"path":"sh\xffw/x.json","data":{}}')
            self.assertEqual(error_msg(90, "sh\ufffdw/x.json", NOT_PROFILE), await writer.next())
            self.assertEqual([], await other.quiet(0.3), "notices for refused writes")
            created = {p for p, _ in tree(folder.base)} - {p for p, _ in before}
            expected = set()  # the accepted files and the folders made for them
            for path, accepted in cases:
                parts = path.split("/")
                for depth in range(1, len(parts) + 1 if accepted else 0):
                    expected.add(str(pathlib.Path("shared", PROFILES, *parts[:depth])))
            self.assertEqual(sorted(expected - {str(pathlib.Path("shared", PROFILES, "show"))}),
                             sorted(created), "files and folders created by the writes")
            self.assertFalse(os.path.exists("/x.json") or os.path.exists("/show/x.json"))

        run(scenario())

    def test_content_size_limit(self):
        folder = Folder(self)
        start(self, folder.dir)
        # A JSON string of exactly the largest size, and one byte more.
        largest = b'"' + b"a" * (MAX_FILE_SIZE - 2) + b'"'
        too_big = b'"' + b"b" * (MAX_FILE_SIZE - 1) + b'"'
        target = folder.root / "show" / "big.json"

        async def scenario():
            await prime()
            (writer, other), _ = await synced_panels(2)
            await writer.send(write_req(1, "show/big.json", largest))
            self.assertEqual(wrote_msg(1, "show/big.json", largest), await writer.next(30))
            self.assertEqual(changed_msg("show/big.json", largest), await other.next(30))
            self.assertEqual(MAX_FILE_SIZE, target.stat().st_size)
            # The size is checked before the version: a stale base does not matter.
            await writer.send(write_req(2, "show/big.json", too_big, "0123456789abcdef"))
            self.assertEqual(error_msg(2, "show/big.json", TOO_BIG), await writer.next(30))
            self.assertEqual(version(largest), version(target.read_bytes()))
            self.assertEqual(["big.json"], sorted(p.name for p in target.parent.iterdir()))
            self.assertEqual([], await other.quiet(0.3))

        run(scenario(), timeout=120)

    def test_unreachable_folder_refuses_every_write(self):
        base = Folder(self)
        plain_file = base.base / "plain"
        plain_file.write_bytes(b"not a folder")
        requests = [  # the folder check comes before every other check
            (write_req(1, "show/a.json", b"{}"), "show/a.json"),
            (write_req(2, "../a.json", b"{}"), "../a.json"),
            (write_req(3, "show/a.json"), "show/a.json"),
            (write_req(4, "show/a.json", b"{}", "0123456789abcdef"), "show/a.json"),
        ]
        # (how the folder is given, folder state seen by the panel)
        setups = [("deleted while running", "missing"), ("a regular file", "missing"),
                  ("no folder at all", "none")]
        for setup, state in setups:
            with self.subTest(setup=setup):
                if setup == "deleted while running":
                    program = start(self, base.dir)
                    shown = base.dir
                elif setup == "a regular file":
                    program = start(self, plain_file)
                    shown = plain_file
                else:
                    program = start(self, None)
                    shown = ""
                before = tree(base.base)

                async def scenario():
                    expected = folder_msg(shown, state)

                    async def reply():
                        # Folder messages of timer refreshes may come in between.
                        while (message := await panel.next()) == expected:
                            pass
                        return message

                    panel = await Panel.open()
                    if setup == "deleted while running":
                        await panel.send('{"op":"hello","sync":true}')
                        got = sorted([await panel.next(), await panel.next(), await panel.next()])
                        self.assertEqual([expected_all({}), folder_msg(shown, "ok"),
                                          folder_msg(shown, "ok")], got)
                        # Writes check the folder themselves, noticed or not.
                        shutil.rmtree(base.dir)
                    for n, (request, path) in enumerate(requests, start=1):
                        await panel.send(request)
                        self.assertEqual(error_msg(n, path, UNREACHABLE), await reply())
                    await panel.send('{"op":"hello"}')
                    self.assertEqual(expected, await panel.next())
                    await panel.close()

                try:
                    run(scenario())
                finally:
                    program.stop()
                after = tree(base.base)
                if setup == "deleted while running":
                    before = [e for e in before if not e[0].startswith("shared")]
                self.assertEqual(before, after, "nothing may be created")

    def test_requests_that_do_not_decode_are_ignored(self):
        folder = Folder(self)
        start(self, folder.dir)
        w = '"op":"write","path":"g/bad.json","data":{}'
        bad = [
            "not json", "", " ", "null", "42", '"op"', f"[{{{w},\"id\":1}}]",
            f'{{{w},"id":1}} x', f'{{{w},"id":1}}{{}}', f'{{{w},"id":1}}\n,',
            f'{{{w},"id":1.5}}', f'{{{w},"id":1e3}}', f'{{{w},"id":"1"}}', f'{{{w},"id":true}}',
            f'{{{w},"id":9223372036854775808}}', f'{{{w},"id":-9223372036854775809}}',
            '{"op":5,"id":1,"path":"g/bad.json","data":{}}',
            '{"op":["write"],"id":1,"path":"g/bad.json","data":{}}',
            '{"op":"write","id":1,"path":5,"data":{}}',
            '{"op":"write","id":1,"path":"g/bad.json","base":5,"data":{}}',
            '{"op":"write","id":1,"path":"g/bad.json","base":{},"data":{}}',
            '{"op":"hello","sync":"yes"}', '{"op":"hello","sync":1}',
            '{"op":"write","id":1,"path":"g/bad.json","data":}',
            '{"op":"write","id":1,"path":"g/bad.json","data":{"a":1}',
            '{"op":"write","id":1,"path":"g/bad.json","data":[1,]}',
            '{"op":"write","id":1,"path":"g/bad.json","data":{},}',
            "{'op':'write','id':1,'path':'g/bad.json','data':{}}",
            # well formed, but no such operation
            '{"op":"Write","id":1,"path":"g/bad.json","data":{}}', '{"op":"WRITE","id":1}',
            '{"op":"Hello","sync":true}', '{"op":"hello ","sync":true}', '{"op":"","sync":true}',
            '{"op":null,"id":1,"path":"g/bad.json","data":{}}', '{"id":1,"path":"g/bad.json"}',
            "{}",
            b"\xff\xfe\x00", b'{"op":"write","id":1,"path":"g/bad.json","data":{}',
        ]

        async def scenario():
            await prime()
            panel = await Panel.open()  # never greets: replies would be the only traffic
            for message in bad:
                with self.subTest(request=message):
                    await panel.send(message)
            # Replies go out in request order, so any reply to the above would come first.
            await panel.send(write_req(99, "g/good.json", b"[]"))
            self.assertEqual(wrote_msg(99, "g/good.json", b"[]"),
                             await panel.next(what="the reply to the one good request"))
            self.assertIsNone(panel.closed)
            self.assertEqual({"g/good.json": b"[]"}, disk_profiles(folder.root))
            await panel.close()

        run(scenario())

    def test_request_forms_and_their_replies(self):
        folder = Folder(self)
        atomic_put(folder, "g/old.json", b'{"old":true}')
        start(self, folder.dir)
        old_v = version(b'{"old":true}')
        ws_data = b'{ "a" :\t[ 1 ,\r\n 2 ] }'
        # (request, reply to the writer, notice to the other panel or None,
        #  the path's bytes on disk afterwards or None when absent)
        cases = [
            ('{"Op":"write","ID":5,"Path":"g/a.json","DATA":{"x":1}}',
             wrote_msg(5, "g/a.json", b'{"x":1}'), changed_msg("g/a.json", b'{"x":1}'), b'{"x":1}'),
            ('{"op":"write","path":"g/b.json","data":[true]}',
             wrote_msg(0, "g/b.json", b"[true]"), changed_msg("g/b.json", b"[true]"), b"[true]"),
            ('{"op":"write","id":1,"id":6,"path":"g/zz.json","path":"g/c.json","data":1,"data":[2]}',
             wrote_msg(6, "g/c.json", b"[2]"), changed_msg("g/c.json", b"[2]"), b"[2]"),
            ('{"op":"write","id":7,"path":"g/d.json","base":"","data":"null"}',
             wrote_msg(7, "g/d.json", b'"null"'), changed_msg("g/d.json", b'"null"'), b'"null"'),
            ('{"op":"write","id":8,"path":"g/e.json","base":null,"data":-0.5e+3,"sync":true}',
             wrote_msg(8, "g/e.json", b"-0.5e+3"), changed_msg("g/e.json", b"-0.5e+3"), b"-0.5e+3"),
            (b'{"op":"write","id":9,"path":"g/f.json","data":  ' + ws_data + b"  }",
             wrote_msg(9, "g/f.json", ws_data), changed_msg("g/f.json", ws_data), ws_data),
            (b'{"op":"write","id":10,"path":"g/h.json","data":"\xc3\xa9\xe2\x80\xa8<&>"}',
             wrote_msg(10, "g/h.json", '"é\u2028<&>"'.encode()),
             changed_msg("g/h.json", '"é\u2028<&>"'.encode()), '"é\u2028<&>"'.encode()),
            # content whose strings are not valid UTF-8 is not JSON to the program
            (b'{"op":"write","id":11,"path":"g/u.json","data":"\xff"}',
             error_msg(11, "g/u.json", NOT_JSON), None, None),
            (b'{"op":"write","id":12,"path":"g/u.json","data":{"a":"\xc3("}}',
             error_msg(12, "g/u.json", NOT_JSON), None, None),
            (b'{"op":"write","id":13,"path":"g/u.json","data":["\xed\xa0\x80"]}',
             error_msg(13, "g/u.json", NOT_JSON), None, None),
            (b'{"op":"write","id":14,"path":"g/u.json","data":"\xc0\xaf"}',
             error_msg(14, "g/u.json", NOT_JSON), None, None),
            # a stale base is a conflict even when the content is not JSON
            (b'{"op":"write","id":15,"path":"g/old.json","base":"0000000000000000","data":"\xff"}',
             conflict_msg(15, "g/old.json", b'{"old":true}'), None, b'{"old":true}'),
            ('{"op":"write","id":16,"path":"g/old.json","data":{}}',
             conflict_msg(16, "g/old.json", b'{"old":true}'), None, b'{"old":true}'),
            ('{"op":"write","id":17,"path":"g/none.json","base":"%s","data":{}}' % old_v,
             conflict_msg(17, "g/none.json", None), None, None),
            ('{"op":"write","id":18,"path":"g/none.json","base":"%s"}' % old_v,
             conflict_msg(18, "g/none.json", None), None, None),
            # deletes: null data, no data, and a file that is not there
            ('{"op":"write","id":19,"path":"g/old.json","base":"%s","data":null}' % old_v,
             wrote_msg(19, "g/old.json", None), changed_msg("g/old.json", None), None),
            ('{"op":"write","id":20,"path":"g/a.json","base":"%s"}' % version(b'{"x":1}'),
             wrote_msg(20, "g/a.json", None), changed_msg("g/a.json", None), None),
            ('{"op":"write","id":21,"path":"g/never.json"}',
             wrote_msg(21, "g/never.json", None), changed_msg("g/never.json", None), None),
            # the last file of a sub-folder: its emptied folders go with it
            ('{"op":"write","id":22,"path":"p/scenes/x.json","data":1}',
             wrote_msg(22, "p/scenes/x.json", b"1"), changed_msg("p/scenes/x.json", b"1"), b"1"),
            ('{"op":"write","id":23,"path":"p/scenes/x.json","base":"%s"}' % version(b"1"),
             wrote_msg(23, "p/scenes/x.json", None), changed_msg("p/scenes/x.json", None), None),
        ]

        async def scenario():
            await prime()
            (writer, other), _ = await synced_panels(2)
            for request, reply, notice, on_disk in cases:
                with self.subTest(request=request):
                    await writer.send(request)
                    self.assertEqual(reply, await writer.next(what="the reply"))
                    if notice is not None:
                        self.assertEqual(notice, await other.next(what="the notice"))
                    path = json.loads(reply)["path"]
                    self.assertEqual(on_disk, disk_profiles(folder.root).get(path))
            self.assertEqual([], await other.quiet(0.3), "notices for refused writes")
            self.assertEqual([], [p.name for p in folder.root.rglob(".*")], "temporary files")
            self.assertEqual(["g"], sorted(p.name for p in folder.root.iterdir()))
            # A writer that leaves at once: its write still lands and is announced.
            leaver = await Panel.open()
            await leaver.send(write_req(30, "g/left.json", b"[30]"))
            await leaver.close()
            for panel in (writer, other):
                self.assertEqual(changed_msg("g/left.json", b"[30]"), await panel.next())
            self.assertEqual(b"[30]", disk_profiles(folder.root).get("g/left.json"))

        run(scenario())

    def test_refused_origins_are_closed_with_4902(self):
        folder = Folder(self)
        start(self, folder.dir)
        # (Origin header or None for none, allowed?)
        origins = [
            (None, False), ("", False), ("null", False), ("https://localhost:3000", False),
            ("http://localhost:", False), ("http://[::1]:3000", False),
            ("http://localhost.evil.example", False), ("http://evil.example", False),
            ("http://127.0.0.2:3000", False), ("ws://localhost:3000", False),
            ("http://localhost:3000", True), ("HTTP://LOCALHOST:65535//", True),
            ("http://127.0.0.1", True),
        ]

        async def scenario():
            for origin, allowed in origins:
                with self.subTest(origin=origin):
                    headers = {} if origin != "" else {"Origin": ""}
                    ws = await asyncio.wait_for(websockets.connect(
                        "ws://127.0.0.1:4456/files", origin=origin or None,
                        extra_headers=headers, ping_interval=None, close_timeout=2), 10)
                    try:
                        if allowed:
                            await ws.send('{"op":"hello"}')
                            message = await asyncio.wait_for(ws.recv(), 5)
                            self.assertEqual("folder", json.loads(message)["op"])
                        else:
                            with self.assertRaises(websockets.ConnectionClosed) as caught:
                                await asyncio.wait_for(ws.recv(), 5)
                            self.assertEqual(4902, caught.exception.rcvd.code)
                            self.assertEqual(REFUSED, caught.exception.rcvd.reason)
                    finally:
                        await ws.close()

        run(scenario())


class DiskTest(unittest.TestCase):
    """What the panels learn of the folder on disk, over refresh periods."""

    def test_disk_changes_reach_ready_panels_within_two_refreshes(self):
        folder = Folder(self)
        atomic_put(folder, "show/a.json", b'{"a":1}')
        atomic_put(folder, "show/gone.json", b'{"gone":1}')
        atomic_put(folder, "show/touch.json", b'{"touch":1}')
        atomic_put(folder, "show/bom.json", b'{"bom":0}')
        start(self, folder.dir)
        big = b"[" + b"0," * (MAX_FILE_SIZE // 2) + b"0]"

        async def scenario():
            await prime()
            (ready,), _ = await synced_panels(1)
            onlooker = await Panel.open()
            await onlooker.send('{"op":"hello"}')
            await onlooker.next(what="the onlooker's folder message")
            # Files that are never profiles, or never valid content.
            ignored = {
                "readme.json": b"{}", "show/scenes/old/x.json": b"{}", "show/x.JSON": b"{}",
                "show/x.txt": b"{}", "con/a.json": b"{}", "show/.hidden.json": b"{}",
                ".hidden/a.json": b"{}", "show/.dir/a.json": b"{}",
                "show/bad.json": b'{"a":"\xff"}', "show/bad2.json": b'["\xc3("]',
                "show/bom.json": b'\xef\xbb\xbf{"bom":1}', "show/empty.json": b"",
                "show/blank.json": b" \n\t", "show/two.json": b"{} {}", "show/big.json": big,
            }
            for rel, data in ignored.items():
                atomic_put(folder, rel, data)
            touched = folder.root / "show" / "touch.json"
            os.utime(touched, (time.time() + 5, time.time() + 5))
            (folder.root / "show" / "gone.json").unlink()
            atomic_put(folder, "show/a.json", b'{"a":22}')
            atomic_put(folder, "show/new.json", b'{"new":1}')
            atomic_put(folder, "show/scenes/deep.json", b'{"deep":1}')
            wanted = {
                changed_msg("show/a.json", b'{"a":22}'),
                changed_msg("show/new.json", b'{"new":1}'),
                changed_msg("show/scenes/deep.json", b'{"deep":1}'),
                changed_msg("show/gone.json", None),
            }
            got = await collect_until(ready, wanted, NOTICE_DEADLINE, "notices of disk changes")
            got += await ready.quiet(REFRESH + 0.2)
            self.assertEqual(sorted(wanted), sorted(got), "each change once, nothing else")
            self.assertEqual([], await onlooker.quiet(0.1), "a panel without sync")
            (late,), (snapshot,) = await synced_panels(1)
            assert_snapshot(self, snapshot, {
                "show/a.json": b'{"a":22}', "show/new.json": b'{"new":1}',
                "show/scenes/deep.json": b'{"deep":1}', "show/touch.json": b'{"touch":1}',
                "show/bom.json": b'{"bom":0}'})
            for panel in (ready, onlooker, late):
                await panel.close()

        run(scenario())

    def test_folder_deleted_then_restored(self):
        # Quotes and angle brackets are not allowed in Windows names.
        folder = Folder(self, name="Shared Ö & ’" if k.windows() else 'Shared "Ö" <&>')
        atomic_put(folder, "show/a.json", b'{"a":1}')
        start(self, folder.dir)
        away = folder.base / "away"

        async def scenario():
            first = await prime()
            self.assertEqual([folder_msg(folder.dir, "ok")] * 2, first)
            (syncing,), (snapshot,) = await synced_panels(1)
            assert_snapshot(self, snapshot, {"show/a.json": b'{"a":1}'})
            onlooker = await Panel.open()
            await onlooker.send('{"op":"hello"}')
            self.assertEqual(folder_msg(folder.dir, "ok"), await onlooker.next())

            folder.dir.rename(away)
            for panel in (syncing, onlooker):
                self.assertEqual(folder_msg(folder.dir, "missing"),
                                 await panel.next(NOTICE_DEADLINE, "the missing folder message"))
            # Changes made meanwhile show up in the snapshot after the return.
            (away / PROFILES / "show" / "a.json").write_bytes(b'{"a":2}')
            (away / PROFILES / "show" / "b.json").write_bytes(b'{"b":1}')
            self.assertEqual([], await syncing.quiet(REFRESH + 0.2), "while the folder is missing")

            away.rename(folder.dir)
            self.assertEqual(folder_msg(folder.dir, "ok"),
                             await syncing.next(NOTICE_DEADLINE, "the folder message"))
            assert_snapshot(self, await syncing.next(what="the new snapshot"),
                            {"show/a.json": b'{"a":2}', "show/b.json": b'{"b":1}'})
            self.assertEqual(folder_msg(folder.dir, "ok"),
                             await onlooker.next(NOTICE_DEADLINE, "the folder message"))
            self.assertEqual([], await syncing.quiet(REFRESH + 0.2), "after the snapshot")
            self.assertEqual([], await onlooker.quiet(0.1), "a panel without sync")

        run(scenario())

    def test_profiles_folder_that_cannot_be_listed_counts_as_missing(self):
        folder = Folder(self)
        folder.root.write_bytes(b"a file where the profiles folder belongs")
        start(self, folder.dir)
        missing, ok = folder_msg(folder.dir, "missing"), folder_msg(folder.dir, "ok")

        async def scenario():
            panel = await Panel.open()
            await panel.send('{"op":"hello","sync":true}')
            got = [await panel.next()] + await panel.quiet(2 * REFRESH + 0.3)
            # The first refresh and the greeting, then every refresh says it again.
            self.assertEqual([missing] * len(got), got)
            self.assertGreaterEqual(len(got), 4)
            await panel.send(write_req(1, "show/a.json", b"{}"))
            if k.windows():
                # Below a file Windows finds nothing to read; making the
                # folder for the new file fails.
                failed = "mkdir " + re.escape(jstr(k.native_path(folder.root))[1:-1])
            else:
                failed = "(open|read) " + re.escape(str(folder.root / "show" / "a.json"))
            self.assertRegex(await panel.next(), r'^\{"error":"' + failed
                             + r': [^"]+","id":1,"op":"error","path":"show/a\.json"\}$')
            # Swapped whole, so no refresh sees a folder without the profiles.
            staging = folder.base / "staging"
            (staging / PROFILES / "show").mkdir(parents=True)
            (staging / PROFILES / "show" / "a.json").write_bytes(b'{"a":1}')
            folder.dir.rename(folder.base / "old")
            staging.rename(folder.dir)
            while (message := await panel.next(NOTICE_DEADLINE, "the folder message")) == missing:
                pass
            self.assertEqual(ok, message)
            assert_snapshot(self, await panel.next(), {"show/a.json": b'{"a":1}'})

        run(scenario())

    def test_stale_temporary_files_are_removed(self):
        folder = Folder(self)
        old = time.time() - 11 * 60
        # (file, modification time, kept by the scan?)
        cases = [
            ("show/.x.json.123.tmp", old, False),
            ("show/scenes/.q.json.4294967295.tmp", old, False),
            (".r.json.1.tmp", old, False),
            ("show/.other.tmp", old, False),
            ("show/.y.json.456.tmp", None, True),
            ("show/.z.json.789.tmp", time.time() - 9 * 60, True),
            ("show/x.json.123.tmp", old, True),
            ("show/.notes", old, True),
            ("show/.x.json.123.TMP", old, True),
            (".hidden/.a.json.1.tmp", old, True),
            ("show/scenes/deeper/.a.json.1.tmp", old, True),
        ]
        for rel, mtime, _ in cases:
            folder.put(rel, b"{", mtime)
        old_dir = folder.root / "show" / ".dir.tmp"
        old_dir.mkdir()
        os.utime(old_dir, (old, old))
        start(self, folder.dir)

        async def scenario():
            await prime()  # its greeting runs the first scan
            for rel, _, kept in cases:
                with self.subTest(file=rel):
                    self.assertEqual(kept, (folder.root / rel).exists())
            self.assertTrue(old_dir.is_dir(), "a hidden folder is not removed")
            # A temporary file that grows old is removed by a later timer scan.
            (ready,), _ = await synced_panels(1)
            young = folder.root / "show/.y.json.456.tmp"
            os.utime(young, (old, old))
            atomic_put(folder, "show/marker.json", b"1")
            await collect_until(ready, {changed_msg("show/marker.json", b"1")}, NOTICE_DEADLINE,
                                "the marker's notice")
            self.assertFalse(young.exists())

        run(scenario())

    @unittest.skipIf(k.windows(), "named pipes and device links are POSIX files; the Windows "
                     "files layer's refusal of devices has unit tests of its own")
    def test_pipes_and_devices_in_profile_places_hold_up_nobody(self):
        # Opening a named pipe for reading waits for a writer; a program that
        # did so would answer no panel again.
        folder = Folder(self)
        atomic_put(folder, "show/a.json", b'{"a":1}')
        atomic_put(folder, "show/later-a-pipe.json", b'{"b":1}')
        specials = {"show/pipe.json": "fifo", "show/scenes/pipe.json": "fifo", "gate": "fifo",
                    "show/link.json": "pipe.json", "show/null.json": "/dev/null"}
        for rel, kind in specials.items():
            p = folder.root / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            if kind == "fifo":
                os.mkfifo(p)
            else:
                p.symlink_to(kind)
        start(self, folder.dir)
        pipe = folder.root / "show" / "pipe.json"

        async def scenario():
            await prime()
            (writer, other), snapshots = await synced_panels(2)
            for snapshot in snapshots:
                assert_snapshot(self, snapshot, {"show/a.json": b'{"a":1}',
                                                 "show/later-a-pipe.json": b'{"b":1}'})
            # Writes there are refused, and the pipe stays what it was.
            cases = [("show/pipe.json", b"{}", f"open {pipe}: Not a regular file"),
                     ("show/pipe.json", None, f"open {pipe}: Not a regular file"),
                     # A link is no profile, whatever it names.
                     ("show/null.json", b"{}", NOT_PROFILE),
                     ("gate/a.json", b"{}",
                      f"open {folder.root / 'gate' / 'a.json'}: {os.strerror(errno.ENOTDIR)}")]
            for n, (path, data, text) in enumerate(cases, start=1):
                with self.subTest(path=path, data=data):
                    await writer.send(write_req(n, path, data))
                    self.assertEqual(error_msg(n, path, text), await writer.next())
            self.assertTrue(stat.S_ISFIFO(os.lstat(pipe).st_mode))
            # A profile that turns into a pipe is gone; everything else goes on.
            later = folder.root / "show" / "later-a-pipe.json"
            later.unlink()
            os.mkfifo(later)
            await writer.send(write_req(9, "show/c.json", b"[9]"))
            await reply_after_notices(self, writer, wrote_msg(9, "show/c.json", b"[9]"),
                                      [changed_msg("show/later-a-pipe.json", None)])
            await collect_until(other, {changed_msg("show/c.json", b"[9]"),
                                        changed_msg("show/later-a-pipe.json", None)},
                                NOTICE_DEADLINE, "the notices")
            (late,), (snapshot,) = await synced_panels(1)
            assert_snapshot(self, snapshot, {"show/a.json": b'{"a":1}', "show/c.json": b"[9]"})

        run(scenario())

    def test_conflict_with_a_disk_change_tells_the_other_panels(self):
        folder = Folder(self)
        atomic_put(folder, "show/c.json", b'{"n":1}')
        atomic_put(folder, "show/d.json", b'{"d":1}')
        start(self, folder.dir)
        target = folder.root / "show" / "c.json"

        async def scenario():
            await prime()
            (writer, other), _ = await synced_panels(2)
            # Same size and modification time: no refresh can see this change,
            # only the write's own check of the disk.
            stamp = target.stat()
            with open(target, "r+b") as f:
                f.write(b'{"n":2}')
            os.utime(target, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
            await writer.send(write_req(1, "show/c.json", b'{"n":3}', version(b'{"n":1}')))
            self.assertEqual(conflict_msg(1, "show/c.json", b'{"n":2}'), await writer.next())
            self.assertEqual(changed_msg("show/c.json", b'{"n":2}'), await other.next())
            # A conflict that changes nothing in what the panels were told: no notice.
            await writer.send(write_req(2, "show/c.json", b'{"n":3}', version(b'{"n":1}')))
            self.assertEqual(conflict_msg(2, "show/c.json", b'{"n":2}'), await writer.next())
            await writer.send(write_req(3, "show/c.json", b'{"n":3}', version(b'{"n":2}')))
            self.assertEqual(wrote_msg(3, "show/c.json", b'{"n":3}'), await writer.next())
            self.assertEqual(changed_msg("show/c.json", b'{"n":3}'), await other.next())
            # A file removed behind the program's back: whichever of the write
            # and the refresh finds out first, the other panel hears of it once.
            (folder.root / "show" / "d.json").unlink()
            await writer.send(write_req(4, "show/d.json", b'{"d":2}', version(b'{"d":1}')))
            await reply_after_notices(self, writer, conflict_msg(4, "show/d.json", None),
                                      [changed_msg("show/d.json", None)])
            self.assertEqual(changed_msg("show/d.json", None), await other.next(NOTICE_DEADLINE))
            self.assertEqual([], await other.quiet(REFRESH + 0.2), "repeated notices")
            self.assertEqual([], await writer.quiet(0.1), "notices to the writer")
            (late,), (snapshot,) = await synced_panels(1)
            assert_snapshot(self, snapshot, {"show/c.json": b'{"n":3}'})

        run(scenario())


def _reduced_rights():
    """A prefix that runs the program as root without the rights to pass over
    file permissions, so permission bits refuse it like any user."""
    if os.geteuid() != 0:
        return ()
    return ("setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--inh-caps=-all",
            "--")


@unittest.skipIf(k.windows(), "refusals made with POSIX permissions and file owners")
class FileSystemRefusalTest(unittest.TestCase):
    """The file system says no: the program keeps what it knew and reports
    the failed operation to the writer alone."""

    def test_unlistable_folders_and_unreadable_files_keep_their_entries(self):
        folder = Folder(self)
        files = {"show/a.json": b'{"a":1}', "show/scenes/b.json": b'{"b":1}',
                 "other/c.json": b'{"c":1}', "other/d.json": b'{"d":1}',
                 "third/scenes/e.json": b'{"e":1}'}
        for rel, data in files.items():
            atomic_put(folder, rel, data)
        start(self, folder.dir, _reduced_rights())
        locked = [folder.root / "show", folder.root / "third" / "scenes"]
        unreadable = folder.root / "other" / "d.json"

        async def scenario():
            await prime()
            (ready,), (snapshot,) = await synced_panels(1)
            assert_snapshot(self, snapshot, files)
            for d in locked:
                d.chmod(0)
            unreadable.chmod(0)
            os.utime(unreadable, (time.time() + 5, time.time() + 5))
            atomic_put(folder, "other/c.json", b'{"c":2}')
            got = await collect_until(ready, {changed_msg("other/c.json", b'{"c":2}')},
                                      NOTICE_DEADLINE, "the marker's notice")
            got += await ready.quiet(REFRESH + 0.2)
            self.assertEqual([changed_msg("other/c.json", b'{"c":2}')], got,
                             "nothing below a folder that can't be listed is gone")
            (late,), (snapshot,) = await synced_panels(1)
            assert_snapshot(self, snapshot, {**files, "other/c.json": b'{"c":2}'})
            # A writer learns why its write failed.
            await ready.send(write_req(1, "other/d.json", b"{}", version(b'{"d":1}')))
            self.assertRegex(await ready.next(),
                             r'^\{"error":"open ' + re.escape(str(unreadable)) +
                             r': [^"]+","id":1,"op":"error","path":"other/d\.json"\}$')
            for d in locked:
                d.chmod(0o755)
            unreadable.chmod(0o644)
            atomic_put(folder, "show/a.json", b'{"a":2}')
            got = await collect_until(ready, {changed_msg("show/a.json", b'{"a":2}')},
                                      NOTICE_DEADLINE, "a change below the folder listed again")
            self.assertEqual([changed_msg("show/a.json", b'{"a":2}')], got)

        run(scenario())

    def test_failed_replace_and_delete_leave_disk_and_panels_unchanged(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to hand files to another owner")
        folder = Folder(self)
        atomic_put(folder, "show/a.json", b'{"a":1}')
        atomic_put(folder, "show/b.json", b'{"b":1}')
        atomic_put(folder, "blk", b"a file where a folder would go")
        atomic_put(folder, "dir/x.json", b"{}")
        (folder.root / "dir" / "x.json").unlink()
        (folder.root / "dir" / "x.json").mkdir()
        # A sticky folder of another owner: files may be added, but its
        # owner's files may be neither replaced nor removed.
        show = folder.root / "show"
        for p in (show, show / "a.json", show / "b.json"):
            os.chown(p, 65534, 65534)
        show.chmod(0o1777)
        start(self, folder.dir, _reduced_rights())
        before = tree(folder.root)
        target_a = show / "a.json"
        cases = [  # (request, pattern of the reply)
            (write_req(1, "show/a.json", b'{"a":2}', version(b'{"a":1}')),
             r'\{"error":"rename ' + re.escape(str(show)) + r'/\.a\.json\.\d+\.tmp '
             + re.escape(str(target_a)) + r': [^"]+","id":1,"op":"error","path":"show/a\.json"\}'),
            (write_req(2, "show/b.json", None, version(b'{"b":1}')),
             r'\{"error":"remove ' + re.escape(str(show / "b.json"))
             + r': [^"]+","id":2,"op":"error","path":"show/b\.json"\}'),
            (write_req(3, "blk/a.json", b"{}"),
             r'\{"error":"(open|mkdir) ' + re.escape(str(folder.root / "blk"))
             + r'[^"]*: [^"]+","id":3,"op":"error","path":"blk/a\.json"\}'),
            (write_req(4, "dir/x.json", b"{}"),
             r'\{"error":"(open|read) ' + re.escape(str(folder.root / "dir" / "x.json"))
             + r': [^"]+","id":4,"op":"error","path":"dir/x\.json"\}'),
        ]

        async def scenario():
            await prime()
            (writer, other), _ = await synced_panels(2)
            for request, pattern in cases:
                with self.subTest(request=request):
                    await writer.send(request)
                    self.assertRegex(await writer.next(10), "^" + pattern + "$")
            self.assertEqual(before, tree(folder.root), "the disk, temporary files included")
            self.assertEqual([], await other.quiet(0.3))
            (late,), (snapshot,) = await synced_panels(1)
            assert_snapshot(self, snapshot, {"show/a.json": b'{"a":1}', "show/b.json": b'{"b":1}'})

        run(scenario())


@unittest.skipIf(k.windows(), "the flush is read off Linux system calls")
class DurabilityTest(unittest.TestCase):
    def test_temporary_file_is_flushed_before_it_replaces_the_profile(self):
        # Only a power cut tells a flushed file from one still in the page
        # cache, so the flush is read off the program's system calls.
        if not shutil.which("strace"):
            self.fail("this test needs strace (Debian package strace)")
        folder = Folder(self)
        program = start(self, folder.dir)
        log = folder.base / "strace.log"
        stop_tracer = trace(self, program.proc.pid, log,
                            "fsync,fdatasync,sync_file_range,rename,renameat,renameat2",
                            failed_only=False)

        async def scenario():
            # The first refresh tells every panel the folder's state: let it
            # come before the writes, whose answers are read next.
            await prime()
            panel = await Panel.open()
            for n, data in enumerate([b'{"v":1}', b'{"v":22}'], start=1):
                base = None if n == 1 else version(b'{"v":1}')
                await panel.send(write_req(n, "show/a.json", data, base))
                self.assertEqual(wrote_msg(n, "show/a.json", data), await panel.next())
            await panel.close()

        run(scenario())
        stop_tracer()
        lines = log.read_text().splitlines()
        target = str(folder.root / "show" / "a.json")

        def named(dir_fd, name):
            # A name relative to a folder descriptor, as strace -y shows it.
            return os.path.join(dir_fd, name) if dir_fd else name

        renames = []
        for i, l in enumerate(lines):
            m = re.search(r'rename\w*\((?:\d+<([^>]*)>, )?"([^"]+\.tmp)", (?:\d+<([^>]*)>, )?"([^"]+)"', l)
            if m and named(m.group(3), m.group(4)) == target:
                renames.append((i, named(m.group(1), m.group(2))))
        self.assertEqual(2, len(renames), "\n".join(lines))
        for i, temp in renames:
            synced = [l for l in lines[:i] if re.search(r"\b(fsync|fdatasync)\(\d+<" + re.escape(temp) + ">", l)]
            self.assertTrue(synced, f"no flush of {temp} before its rename:\n" + "\n".join(lines[:i + 1]))



class LinkTest(unittest.TestCase):
    """Links below the profiles folder lead nowhere: nothing outside it is
    read into a snapshot, made, replaced or removed through them."""

    @unittest.skipIf(k.windows(), "symbolic links here are made by the Linux test runner")
    def test_links_to_files_and_folders_outside_are_no_profiles(self):
        folder = Folder(self)
        outside = folder.base / "outside"
        (outside / "dir").mkdir(parents=True)
        (outside / "secret.json").write_bytes(b'{"secret":1}')
        (outside / "dir" / "config.json").write_bytes(b'{"config":1}')
        folder.put("g/real.json", b'{"real":1}')
        (folder.root / "g" / "link.json").symlink_to(outside / "secret.json")
        (folder.root / "g" / "alias.json").symlink_to("real.json")
        (folder.root / "g" / "dangling.json").symlink_to(outside / "planted.json")
        (folder.root / "ext").symlink_to(outside / "dir")
        before = tree(outside)
        start(self, folder.dir)

        async def scenario():
            await prime()
            (writer, other), snapshots = await synced_panels(2)
            for snapshot in snapshots:
                assert_snapshot(self, snapshot, {"g/real.json": b'{"real":1}'})
            cases = [("g/link.json", b"{}", version(b'{"secret":1}')),
                     ("g/link.json", None, version(b'{"secret":1}')),
                     ("g/link.json", b"{}", None),
                     ("g/alias.json", b"{}", version(b'{"real":1}')),
                     ("g/dangling.json", b"{}", None),
                     ("ext/config.json", b"{}", None),
                     ("ext/config.json", b"{}", version(b'{"config":1}')),
                     ("ext/config.json", None, version(b'{"config":1}')),
                     ("ext/planted.json", b"{}", None)]
            for n, (path, data, base) in enumerate(cases, start=1):
                with self.subTest(path=path, data=data, base=base):
                    await writer.send(write_req(n, path, data, base))
                    self.assertEqual(error_msg(n, path, NOT_PROFILE), await writer.next())
            self.assertEqual([], await other.quiet(REFRESH + 0.5), "notices")
            self.assertEqual(before, tree(outside))
            self.assertTrue((folder.root / "ext").is_symlink())
            self.assertTrue((folder.root / "g" / "link.json").is_symlink())

        run(scenario())


class ConcurrentSaveTest(unittest.TestCase):
    """Another program saves a profile while a panel's large write of it is
    under way: its save is never lost without a conflict."""

    TRIES = 20
    SIZE = 40 * 1024 * 1024

    # Another program (an editor, a sync client): once the program's
    # temporary file shows that it is writing, wait a little, then save by
    # rename. Says whether that temporary file was still there after the
    # save, i.e. whether the save came before the program's rename (other
    # hidden names may come and go: on Windows the old file is set aside).
    OTHER = r"""
import os, sys, time
target, delay, data = sys.argv[1], float(sys.argv[2]), sys.argv[3].encode()
folder, name = os.path.split(target)
def temporary():
    return [n for n in os.listdir(folder) if n.startswith("." + name + ".") and n.endswith(".tmp")]
end = time.monotonic() + 60
while not (seen := temporary()):
    if time.monotonic() > end:
        sys.exit(3)
    time.sleep(0.002)
time.sleep(delay)
staging = os.path.join(folder, ".editor-save")
with open(staging, "wb") as f:
    f.write(data)
os.replace(staging, target)
print("before" if seen[0] in temporary() else "after", flush=True)
"""

    def test_a_save_by_another_program_during_a_large_write_is_never_lost(self):
        import random
        folder = Folder(self)
        target = folder.put("show/big.json", b'{"start":0}')
        start(self, folder.dir)
        rng = random.Random(4456)
        tally = {}

        async def scenario():
            await prime()
            writer = await Panel.open()
            for n in range(1, self.TRIES + 1):
                base = version(target.read_bytes())
                mine = b'{"try":%d,"pad":"' % n + b"x" * (self.SIZE - 30) + b'"}'
                theirs = b'{"other":%d}' % n
                delay = rng.uniform(0, 0.25)
                other = subprocess.Popen([sys.executable, "-c", self.OTHER, str(target),
                                          str(delay), theirs.decode()], stdout=subprocess.PIPE)
                try:
                    await writer.send(write_req(n, "show/big.json", mine, base))
                    reply = await writer.next(60, f"the reply to write {n}")
                finally:
                    out, _ = await asyncio.to_thread(other.communicate, timeout=60)
                self.assertEqual(0, other.returncode)
                when = out.decode().strip()
                outcome = "conflict" if reply.startswith('{"op":"conflict"') else "wrote"
                tally[(when, outcome)] = tally.get((when, outcome), 0) + 1
                with self.subTest(n=n, delay=round(delay, 3), save=when):
                    # Whichever came first, the other program's save is what
                    # the disk holds: a conflict carried it, or it came after
                    # the panel's write.
                    self.assertEqual(theirs, target.read_bytes(), f"reply {reply[:200]}")
                    if outcome == "conflict":
                        self.assertEqual(conflict_msg(n, "show/big.json", theirs), reply)
                    else:
                        self.assertEqual(wrote_msg(n, "show/big.json", mine), reply)
                    if when == "before":
                        self.assertEqual("conflict", outcome, "a save before the rename")
                    self.assertEqual([], [p.name for p in target.parent.iterdir()
                                          if p.name.endswith(".tmp")], "temporary files")
            await writer.close()

        run(scenario(), timeout=900)
        print(f"\n{self.TRIES} tries (other save, reply): {tally}", file=sys.stderr)

if __name__ == "__main__":
    unittest.main()
