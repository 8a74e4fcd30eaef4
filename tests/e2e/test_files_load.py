"""The shared folder under load: many panels racing on one file, and the
program killed while it writes."""

import asyncio
import hashlib
import json
import os
import random
import signal
import threading
import time
import unittest

import websockets

from files_support import (Folder, Panel, changed_msg, disk_profiles, prime, run, start,
                           synced_panels, version, wrote_msg, write_req)


class ContentionTest(unittest.TestCase):
    def test_panels_incrementing_one_counter_lose_no_update(self):
        panels, steps = 8, 200
        folder = Folder(self)
        start(self, folder.dir)
        path = "stats/counter.json"
        sent = {}  # version -> bytes of every state a panel tried to write
        acknowledged = []  # counter values confirmed by a "wrote"

        async def worker(panel, number):
            base, n = version(b'{"n":0}'), 0
            request_id = number * 1_000_000
            done = 0
            while done < steps:
                request_id += 1
                data = b'{"n":%d}' % (n + 1)
                sent[version(data)] = data
                await panel.send(write_req(request_id, path, data, base))
                while True:  # other panels' notices may come before the reply
                    text = await panel.next(30, f"the reply to request {request_id}")
                    reply = json.loads(text)
                    if reply["op"] != "changed":
                        break
                    self.assertEqual(changed_msg(path, sent[reply["v"]]), text)
                if reply["op"] == "wrote":
                    self.assertEqual(wrote_msg(request_id, path, data), text)
                    base, n = reply["v"], n + 1
                    acknowledged.append(n)
                    done += 1
                else:
                    self.assertEqual("conflict", reply["op"], text)
                    self.assertEqual(request_id, reply["id"])
                    self.assertIn(reply["v"], sent, "a conflict names a state never written")
                    self.assertEqual(b'{"n":%d}' % reply["data"]["n"], sent[reply["v"]])
                    base, n = reply["v"], reply["data"]["n"]

        async def scenario():
            await prime()
            seed, = (await synced_panels(1))[0]
            sent[version(b'{"n":0}')] = b'{"n":0}'
            await seed.send(write_req(0, path, b'{"n":0}'))
            self.assertEqual(wrote_msg(0, path, b'{"n":0}'), await seed.next())
            await seed.close()
            racers, _ = await synced_panels(panels)
            await asyncio.gather(*(worker(p, k + 1) for k, p in enumerate(racers)))
            for p in racers:
                await p.close()

        run(scenario(), timeout=120)
        final = b'{"n":%d}' % (panels * steps)
        self.assertEqual(final, (folder.root / "stats" / "counter.json").read_bytes())
        self.assertEqual(list(range(1, panels * steps + 1)), sorted(acknowledged),
                         "each increment confirmed exactly once")


class CrashTest(unittest.TestCase):
    def test_killed_program_leaves_only_whole_profiles(self):
        folder = Folder(self)
        writers, rounds, writes_per_round = 4, 4, 30
        paths = [f"crash/f{i}.json" for i in range(2 * writers)]
        rng = random.Random(4456)
        sent = {p: [] for p in paths}  # every content sent, in order
        sent_digests = {p: set() for p in paths}
        confirmed = {p: 0 for p in paths}  # how many of them were confirmed
        torn = []  # contents a reader saw that were never sent whole

        async def writer(panel, mine, bases, armed):
            turn = 0
            while True:
                path = mine[turn % len(mine)]
                turn += 1
                pad = os.urandom(rng.randrange(0, 1 << 19)).hex().encode()
                data = b'{"turn":%d,"pad":"%s"}' % (turn, pad)
                sent[path].append(data)
                sent_digests[path].add(hashlib.sha256(data).digest())
                try:
                    await panel.send(write_req(turn, path, data, bases[path]))
                    reply = await panel.next(20, "a reply")
                except (AssertionError, websockets.ConnectionClosed):
                    if armed.is_set():
                        return  # killed mid-write: the point of the test
                    raise
                self.assertEqual(wrote_msg(turn, path, data), reply)
                bases[path] = version(data)
                confirmed[path] = len(sent[path])

        def reader(program, armed, done):
            """Reads the profiles while they are replaced, as another program
            would; once armed, kills the program the moment a temporary file
            shows that a replace is under way."""
            group = folder.root / "crash"
            while not done.is_set():
                for path in paths:
                    try:
                        data = (folder.root / path).read_bytes()
                    except FileNotFoundError:
                        continue
                    if hashlib.sha256(data).digest() not in sent_digests[path]:
                        torn.append((path, len(data)))
                if armed.is_set():
                    try:
                        names = os.listdir(group)
                    except FileNotFoundError:
                        names = []
                    if any(n.startswith(".") and n.endswith(".tmp") for n in names):
                        program.proc.send_signal(signal.SIGKILL)
                        return

        def check_disk():
            on_disk = disk_profiles(folder.root)
            self.assertLessEqual(set(on_disk), set(paths), "stray files beside the profiles")
            for path in paths:
                data = on_disk.get(path)
                if confirmed[path] == 0:
                    allowed = sent[path][:1]
                    if data is None:
                        continue
                else:
                    # The last confirmed content, or the one in flight after it.
                    allowed = sent[path][confirmed[path] - 1:]
                self.assertIsNotNone(data, f"{path} is gone")
                self.assertIn(data, allowed, f"{path}: {len(data)} bytes that were never "
                              "written, or older than a confirmed write")
                json.loads(data)
            return on_disk

        async def check_snapshot():
            await prime()
            (checker,), (snapshot,) = await synced_panels(1)
            on_disk = check_disk()
            files = json.loads(snapshot)["files"]
            self.assertEqual(sorted(on_disk), sorted(files))
            for path, data in on_disk.items():
                self.assertIn(b'"' + path.encode() + b'":{"v":"' + version(data).encode()
                              + b'","data":' + data + b"}", snapshot.encode())
            await checker.close()
            return on_disk

        async def one_round(program):
            on_disk = await check_snapshot()
            bases = {p: version(on_disk[p]) if p in on_disk else None for p in paths}
            panels = [await Panel.open() for _ in range(writers)]
            armed, done = threading.Event(), threading.Event()
            watcher = threading.Thread(target=reader, args=(program, armed, done), daemon=True)
            watcher.start()
            tasks = [asyncio.create_task(writer(panel, paths[2 * k:2 * k + 2], bases, armed))
                     for k, panel in enumerate(panels)]
            try:
                target = sum(confirmed.values()) + writes_per_round
                while sum(confirmed.values()) < target and program.proc.poll() is None:
                    failed = [t.exception() for t in tasks if t.done()]
                    self.assertEqual([], failed)
                    await asyncio.sleep(0.01)
                armed.set()
                end = time.monotonic() + 3
                while program.proc.poll() is None and time.monotonic() < end:
                    await asyncio.sleep(0.01)
                program.kill()
                await asyncio.gather(*tasks)
            finally:
                armed.set()
                done.set()
                for t in tasks:
                    t.cancel()
                watcher.join(5)

        for _ in range(rounds):
            program = start(self, folder.dir)
            run(one_round(program), timeout=60)
            self.assertEqual([], torn, "a reader saw a profile that was never written whole")
            check_disk()
            program.stop()
        start(self, folder.dir)
        run(check_snapshot())
        leftovers = [p.name for p in folder.root.rglob("*.tmp") if not p.name.startswith(".")]
        self.assertEqual([], leftovers)


if __name__ == "__main__":
    unittest.main()
