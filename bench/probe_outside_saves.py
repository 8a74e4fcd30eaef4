#!/usr/bin/python3
"""Another program saves a profile the instant the program's write steps on
it, against the real program (KELVANE_BIN, the release build). An inotify
watch on the group folder plays that program: it saves (a new file renamed
over the profile) right after the program's read of the file, its swap of
the new file into place, or its check of a file about to be deleted.

Counts, over N rounds of each case: outside saves lost (the disk no longer
holds them), and fresh panels whose snapshot differs from the disk once the
program has had time to see the save (2 refreshes).

    unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 bench/probe_outside_saves.py [N [CASE...]]'
"""

import asyncio
import ctypes
import json
import os
import pathlib
import select
import struct
import sys
import threading
import time
import types

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/e2e"))

from files_support import Folder, Panel, Program, REFRESH, prime, version, write_req  # noqa: E402

IN_CLOSE_NOWRITE = 0x10
IN_MOVED_TO = 0x80
IN_NONBLOCK = 0o4000
libc = ctypes.CDLL(None, use_errno=True)


class Saver:
    """Saves `data` over `target` right after the `count`-th event of `mask`
    on a name that starts with `prefix` (the profile's name, or its hidden
    temporary names with a leading dot)."""

    def __init__(self, target: pathlib.Path, mask, count, data):
        self.target, self.mask, self.count, self.data = target, mask, count, data
        self.fd = libc.inotify_init1(IN_NONBLOCK)
        libc.inotify_add_watch(self.fd, str(target.parent).encode(), mask)
        self.stop_r, self.stop_w = os.pipe()
        self.saved = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _matches(self, name):
        return name == self.target.name or name.startswith("." + self.target.name + ".")

    def _run(self):
        seen = 0
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            if self.fd in ready:
                try:
                    buf = os.read(self.fd, 65536)
                except BlockingIOError:
                    continue
                at = 0
                while at < len(buf):
                    _, mask, _, size = struct.unpack_from("iIII", buf, at)
                    name = buf[at + 16:at + 16 + size].rstrip(b"\0").decode()
                    at += 16 + size
                    if mask & self.mask and self._matches(name):
                        seen += 1
                        if seen == self.count:
                            part = self.target.parent / "outside.part"
                            part.write_bytes(self.data)
                            os.rename(part, self.target)
                            self.saved.set()
                            return
            if self.stop_r in ready:
                return

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        os.close(self.fd)
        os.close(self.stop_r)
        os.close(self.stop_w)


def content(tag, size):
    head = b'{"who":"' + tag + b'","pad":"'
    return head + b"x" * (size - len(head) - 2) + b'"}'


CASES = {
    # name: (file saved just now, what the panel sends, event, its count)
    "replace": (False, "replace", IN_MOVED_TO, 1),
    "conflict": (False, "stale", IN_CLOSE_NOWRITE, 1),
    # The second read is the check of the file about to be deleted.
    "delete": (True, "delete", IN_CLOSE_NOWRITE, 2),
}


async def round_(folder, case, size, index):
    recent, kind, mask, count = CASES[case]
    rel = f"g{index}/p.json"
    mine = content(b"mine", size)
    theirs = content(b"theirs", size + 7)
    folder.put(f"g{index}/keep.json", b"{}")  # keeps the folder from being pruned
    path = folder.put(rel, mine, None if recent else time.time() - 3600)
    panel = await Panel.open()
    await panel.sync()
    saver = Saver(path, mask, count, theirs)
    if kind == "replace":
        request = write_req(1, rel, b"[1]", version(mine))
    elif kind == "stale":
        request = write_req(1, rel, b"[1]", version(b"[0]"))
    else:
        request = write_req(1, rel, None, version(mine))
    await panel.send(request)
    reply = json.loads(await panel.next(what="the reply"))
    for _ in range(100):
        if saver.saved.is_set():
            break
        await asyncio.sleep(0.01)
    saver.close()
    await panel.close()
    saved = saver.saved.is_set()
    lost = saved and (not path.exists() or path.read_bytes() != theirs)
    await asyncio.sleep(2 * REFRESH)  # time to see the save
    fresh = await Panel.open()
    _, snapshot = await fresh.sync()
    await fresh.close()
    shown = json.loads(snapshot)["files"].get(rel)
    disk = path.read_bytes() if path.exists() else None
    differs = (shown["v"] if shown else None) != (version(disk) if disk is not None else None)
    return types.SimpleNamespace(saved=saved, lost=lost, differs=differs, reply=reply["op"])


async def main(rounds, cases):
    test = types.SimpleNamespace(addCleanup=lambda f: None)
    for size, label in ((1 << 10, "1 KiB"), (1 << 20, "1 MiB")):
        for case in cases:
            folder = Folder(test)
            program = Program(folder.dir)
            try:
                await prime()
                results = [await round_(folder, case, size, i) for i in range(rounds)]
            finally:
                program.stop()
                folder._remove()
            saved = sum(r.saved for r in results)
            print(f"{case:8} {label}: outside saves made {saved} of {rounds}, "
                  f"lost {sum(r.lost for r in results)} of {saved}; fresh snapshot differing "
                  f"from disk {sum(r.differs for r in results)} of {rounds}; replies "
                  f"{sorted(set(r.reply for r in results))}", flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 8, sys.argv[2:] or list(CASES)))
