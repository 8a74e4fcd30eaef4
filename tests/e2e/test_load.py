"""Load at process level, loopback only: stalled request heads, hundreds of
syncing panels, relay sessions dropped abruptly, and more clients that never
read than the descriptor limit allows, with the program's descriptors and
threads checked against where they started."""

import asyncio
import base64
import hashlib
import os
import queue
import re
import selectors
import socket
import statistics
import struct
import threading
import time
import unittest

import files_support as fs
import kelvane as k

HEADER_LIMIT = 10.0
# Closing "at 10 s" allows for scheduling on a loaded machine, not for a
# deadline that restarts with every byte.
CLOSED_BETWEEN = (HEADER_LIMIT - 1.0, HEADER_LIMIT + 3.0)
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def setUpModule():
    # 300 connections here and 300 in the program (it inherits this limit).
    k.raise_fd_limit(8192)


class HoldsCheck:
    """Mix-in: the program's descriptors and threads against a baseline."""

    def baseline(self, pid):
        return k.settled_held(pid)

    def assertBackToBaseline(self, pid, baseline):
        now = k.wait_held(pid, baseline)
        self.assertLessEqual(now[0], baseline[0], "descriptors left open:\n"
                             + "\n".join(k.descriptor_targets(pid)))
        self.assertLessEqual(now[1], baseline[1], f"threads left running: {now[1]}")
        return now


# A request head cut short, and how it is sent. Each kind gets the same
# share of the stalled connections.
def _upgrade_head(path, origin=k.PAGE_ORIGIN):
    return (f"GET {path} HTTP/1.1\r\nHost: {k.HOST}:{k.PORT}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n").encode()


# Allowed pages beside PAGE_ORIGIN, for tests with more sessions than one
# page may hold (64).
OTHER_ORIGINS = ["http://127.0.0.1:3000", "http://localhost:5173"]


STALLS = [
    # name, bytes sent at once, first a whole request answered, trickled
    ("nothing sent", b"", False, False),
    ("half a request line", b"GET /fi", False, False),
    ("request line and half the headers",
     f"GET / HTTP/1.1\r\nHost: {k.HOST}:{k.PORT}\r\nUser-Ag".encode(), False, False),
    ("a /files upgrade without its final blank line", _upgrade_head("/files"), False, False),
    ("a request answered on the connection, then half of the next",
     b"GET / HTTP/1.1\r\nHo", True, False),
    # A limit that restarted with every byte would never close this one.
    ("a header trickled a byte every half second",
     b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 200, False, True),
]
STALLED = 300


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    return status, await reader.readexactly(length)


async def read_to_end(reader):
    data = b""
    try:
        while chunk := await reader.read(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


class HeaderStalls(HoldsCheck, unittest.TestCase):
    def test_stalled_heads_are_closed_at_the_limit_while_others_are_served(self):
        folder = fs.Folder(self)
        program = fs.start(self, folder.dir)
        pid = program.proc.pid
        path = "stall/live.json"

        async def stall(kind):
            name, first, answered_first, trickled = kind
            # Taken before the program can start its clock, so a loaded test
            # process can only make the wait look longer, never shorter.
            began = time.monotonic()
            reader, writer = await asyncio.open_connection(k.HOST, k.PORT)
            try:
                if answered_first:
                    began = time.monotonic()
                    writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual((200, k.STATUS_TEXT.encode()), await read_response(reader), name)
                writer.write(first)
                await writer.drain()
                trickle = None
                if trickled:
                    async def drip():
                        try:
                            for byte in b"a" * 1000:
                                await asyncio.sleep(0.5)
                                writer.write(bytes([byte]))
                                await writer.drain()
                        except (ConnectionError, OSError):
                            pass
                    trickle = asyncio.create_task(drip())
                try:
                    got = await asyncio.wait_for(read_to_end(reader), HEADER_LIMIT + 15)
                    waited = time.monotonic() - began
                except asyncio.TimeoutError:
                    got, waited = b"", float("inf")
                if trickle:
                    trickle.cancel()
                return name, waited, got
            finally:
                writer.close()

        async def status_probes(stop, latencies):
            while not stop.is_set():
                began = time.monotonic()
                reader, writer = await asyncio.wait_for(asyncio.open_connection(k.HOST, k.PORT), 5)
                try:
                    writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    answer = await asyncio.wait_for(read_response(reader), 5)
                finally:
                    writer.close()
                self.assertEqual((200, k.STATUS_TEXT.encode()), answer)
                latencies.append(time.monotonic() - began)
                await asyncio.sleep(0.2)

        async def panels_meanwhile(stop, first, rounds):
            """A panel synced before the stalls sees every change made by new
            panels that connect while they last, and the other way round."""
            content = first["data"]
            n = 0
            while not stop.is_set():
                n += 1
                newcomer = await fs.Panel.open()
                folder_text, snapshot = await newcomer.sync()
                self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_text)
                self.assertEqual(fs.expected_all({path: content}), snapshot)
                data = b'{"round":%d,"by":"newcomer"}' % n
                await newcomer.send(fs.write_req(2 * n, path, data, fs.version(content)))
                self.assertEqual(fs.wrote_msg(2 * n, path, data), await newcomer.next(5))
                self.assertEqual(fs.changed_msg(path, data), await first["panel"].next(5))
                content = data
                reply = b'{"round":%d,"by":"first"}' % n
                await first["panel"].send(fs.write_req(2 * n + 1, path, reply, fs.version(content)))
                self.assertEqual(fs.wrote_msg(2 * n + 1, path, reply), await first["panel"].next(5))
                self.assertEqual(fs.changed_msg(path, reply), await newcomer.next(5))
                content = reply
                await newcomer.close()
                rounds.append(n)
                await asyncio.sleep(1.0)
            first["data"] = content

        async def scenario():
            await fs.prime()
            baseline = await asyncio.to_thread(self.baseline, pid)
            (panel,), _ = await fs.synced_panels(1)
            data = b'{"round":0}'
            await panel.send(fs.write_req(1, path, data))
            self.assertEqual(fs.wrote_msg(1, path, data), await panel.next())

            kinds = [STALLS[i % len(STALLS)] for i in range(STALLED)]
            stalls = asyncio.gather(*(stall(kind) for kind in kinds))
            stop = asyncio.Event()
            latencies, rounds = [], []
            first = {"panel": panel, "data": data}
            helpers = asyncio.gather(status_probes(stop, latencies),
                                     panels_meanwhile(stop, first, rounds))
            try:
                await asyncio.sleep(HEADER_LIMIT / 2)
                during = await asyncio.to_thread(k.held, pid)
                results = await stalls
            finally:
                stop.set()
                await helpers
            await panel.close()
            return baseline, during, results, latencies, rounds

        baseline, during, results, latencies, rounds = fs.run(scenario(), timeout=90)
        self.assertTrue(latencies and rounds, "nothing was served while the stalls lasted")
        self.assertGreaterEqual(during[0], baseline[0] + STALLED,
                                "the stalled connections are not among the descriptors counted")
        by_kind = {}
        for name, waited, got in results:
            by_kind.setdefault(name, []).append((waited, got))
        for name, outcomes in by_kind.items():
            with self.subTest(name):
                answered = [got for _, got in outcomes if got]
                self.assertEqual([], answered[:3], "a stalled head must be closed without an answer")
                off = sorted(w for w, _ in outcomes if not CLOSED_BETWEEN[0] <= w <= CLOSED_BETWEEN[1])
                self.assertEqual([], off, f"{len(off)} of {len(outcomes)} closed outside "
                                 f"{CLOSED_BETWEEN} s (inf: not within {HEADER_LIMIT + 15} s)")
        by_kind = {name: [w for w, _ in outcomes] for name, outcomes in by_kind.items()}
        self.assertBackToBaseline(pid, baseline)
        k.report(f"{STALLED} stalled; closed after (min/median/max s) "
                 + "; ".join(f"{name}: {min(w):.2f}/{statistics.median(w):.2f}/{max(w):.2f}"
                             for name, w in by_kind.items())
                 + f"; {len(latencies)} GET / answered meanwhile, slowest {max(latencies):.3f} s"
                 + f"; {len(rounds)} panel rounds; held before/during/after "
                 + f"{baseline}/{during}/{k.held(pid)}")


MIB = 1 << 20
MAX_MESSAGE = 64 * MIB  # the largest message the program accepts


def client_frame_head(first, length):
    """A client's frame head with a 64-bit length and a mask key: 14 bytes."""
    return bytes([first, 0x80 | 127]) + struct.pack(">Q", length) + os.urandom(4)


# What a stalled panel sends: the head of the largest message, in one frame
# or as the continuation after a first fragment of random bytes.
ANNOUNCEMENTS = [
    ("one frame of 64 MiB", client_frame_head(0x82, MAX_MESSAGE)),
    ("a 1 KiB fragment, then a continuation up to 64 MiB",
     client_frame_head(0x02, 1024) + os.urandom(1024) + client_frame_head(0x80, MAX_MESSAGE - 1024)),
]


class AnnouncedFrameStalls(HoldsCheck, unittest.TestCase):
    """Panels that announce the largest message the program accepts and then
    send nothing more. Memory must follow the bytes that arrived, not the
    lengths that were announced."""

    STALLED = 100
    BATCH = 10
    RESIDENT_BOUND = 64 * MIB

    def test_announced_messages_commit_no_memory_until_their_bytes_arrive(self):
        folder = fs.Folder(self)
        program = fs.start(self, folder.dir)
        pid = program.proc.pid
        path = "stall/live.json"

        async def announce(n):
            reader, writer = await asyncio.open_connection(k.HOST, k.PORT)
            # Spread over pages: one page holds at most 64 sessions.
            writer.write(_upgrade_head("/files", ([k.PAGE_ORIGIN] + OTHER_ORIGINS)[n % 3]) + b"\r\n")
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
            writer.write(ANNOUNCEMENTS[n % len(ANNOUNCEMENTS)][1])
            await writer.drain()
            return writer

        async def status_page():
            reader, writer = await asyncio.wait_for(asyncio.open_connection(k.HOST, k.PORT), 5)
            try:
                writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                return await asyncio.wait_for(read_response(reader), 5)
            finally:
                writer.close()

        async def scenario():
            await fs.prime()
            baseline = await asyncio.to_thread(self.baseline, pid)
            before = k.resident(pid)
            (first,), _ = await fs.synced_panels(1)
            stalled, samples = [], []
            try:
                # In batches, so that a program that commits what is announced
                # is caught after a few hundred MiB, not after gigabytes.
                while len(stalled) < self.STALLED:
                    stalled += await asyncio.gather(
                        *(announce(len(stalled) + i) for i in range(self.BATCH)))
                    await asyncio.sleep(0.3)
                    samples.append(k.resident(pid)[0])
                    self.assertLess(max(samples), self.RESIDENT_BOUND,
                                    f"resident after {len(stalled)} messages were announced")
                during = await asyncio.to_thread(k.held, pid)
                # Served meanwhile: the status page, a panel that connects and
                # syncs now, and a write between it and the panel from before.
                self.assertEqual((200, k.STATUS_TEXT.encode()), await status_page())
                newcomer = await fs.Panel.open()
                folder_text, snapshot = await newcomer.sync()
                self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_text)
                self.assertEqual(fs.expected_all({}), snapshot)
                data = b'{"served":"while stalled"}'
                await newcomer.send(fs.write_req(1, path, data))
                self.assertEqual(fs.wrote_msg(1, path, data), await newcomer.next(5))
                self.assertEqual(fs.changed_msg(path, data), await first.next(5))
                self.assertEqual((200, k.STATUS_TEXT.encode()), await status_page())
                samples.append(k.resident(pid)[0])
                peak = k.resident(pid)[1]
                await newcomer.close()
            finally:
                for writer in stalled:
                    writer.close()
            await first.close()
            return baseline, before, during, samples, peak

        baseline, before, during, samples, peak = fs.run(scenario(), timeout=60)
        self.assertGreaterEqual(during[0], baseline[0] + self.STALLED,
                                "the stalled connections are not among the descriptors counted")
        self.assertLess(peak, self.RESIDENT_BOUND, "peak resident memory (VmHWM)")
        after = self.assertBackToBaseline(pid, baseline)
        k.report(f"{self.STALLED} messages of {MAX_MESSAGE // MIB} MiB announced and stalled "
                 f"({' / '.join(name for name, _ in ANNOUNCEMENTS)}); "
                 f"resident before {before[0] / MIB:.1f} MiB, with the stalls up to "
                 f"{max(samples) / MIB:.1f} MiB, peak {peak / MIB:.1f} MiB; "
                 f"held before/during/after {baseline}/{during}/{after}")


class PanelFanOut(HoldsCheck, unittest.TestCase):
    PANELS = 300
    WRITES = 50

    @staticmethod
    def plan():
        """50 pipelined writes: creates, replaces and deletes over several
        files and folders, each based on the version the previous left."""
        paths = ["fan/p0.json", "fan/p1.json", "fan/sub/p2.json", "other/p3.json",
                 "other/deep/p4.json"]
        current = {p: None for p in paths}
        writes, notices = [], []
        for n in range(PanelFanOut.WRITES):
            path = paths[n % len(paths)]
            old = current[path]
            base = fs.version(old) if old is not None else None
            if n % 9 == 8 and old is not None:
                data = None
            else:
                pad = b"x" * (16384 if n % 7 == 3 else 10 * n)
                data = b'{"n":%d,\n "pad":"%s"}' % (n, pad)
            writes.append((n + 1, path, data, base))
            notices.append(fs.changed_msg(path, data))
            current[path] = data
        return writes, notices, {p: d for p, d in current.items() if d is not None}

    def test_every_panel_gets_every_change_in_order(self):
        folder = fs.Folder(self)
        seed = b'{"seed":true}'
        folder.put("fan/seed.json", seed)
        program = fs.start(self, folder.dir)
        pid = program.proc.pid
        writes, notices, final = self.plan()

        async def open_synced(count, batch=50):
            panels = []
            for first in range(0, count, batch):
                # One page holds at most 64 sessions: 50 pages' worth each.
                origin = f"http://localhost:{3000 + first // batch}"
                opened = await asyncio.gather(*(fs.Panel.open(origin)
                                                for _ in range(min(batch, count - first))))
                greetings = await asyncio.gather(*(p.sync() for p in opened))
                for folder_text, snapshot in greetings:
                    self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_text)
                    self.assertEqual(fs.expected_all({"fan/seed.json": seed}), snapshot)
                panels += opened
            return panels

        async def collect(panel):
            got = []
            for _ in range(len(notices)):
                got.append(await panel.next(60, f"notice {len(got) + 1}"))
            return got

        async def scenario():
            await fs.prime()
            baseline = await asyncio.to_thread(self.baseline, pid)
            began = time.monotonic()
            observers = await open_synced(self.PANELS)
            (writer,), _ = await fs.synced_panels(1)
            connected = time.monotonic() - began
            during = await asyncio.to_thread(k.held, pid)
            began = time.monotonic()
            inboxes = asyncio.gather(*(collect(p) for p in observers))
            for request_id, path, data, base in writes:
                await writer.send(fs.write_req(request_id, path, data, base))
            replies = [await writer.next(60, f"reply {i + 1}") for i in range(len(writes))]
            received = await inboxes
            delivered = time.monotonic() - began
            # One refresh later nothing more arrives: the scan agrees with
            # what the writes left in the cache.
            extra = await asyncio.gather(*(p.quiet(fs.REFRESH + 0.5) for p in [writer, *observers]))
            (checker,), (snapshot,) = await fs.synced_panels(1)
            for p in [writer, checker, *observers]:
                await p.close()
            return baseline, during, replies, received, extra, snapshot, connected, delivered

        baseline, during, replies, received, extra, snapshot, connected, delivered = fs.run(
            scenario(), timeout=150)
        self.assertEqual([fs.wrote_msg(i, p, d) for i, p, d, _ in writes], replies)
        wrong = [n for n, got in enumerate(received) if got != notices]
        if wrong:
            got = received[wrong[0]]
            at = next(i for i, (a, b) in enumerate(zip(got, notices)) if a != b)
            self.fail(f"{len(wrong)} of {self.PANELS} panels got other notices; panel {wrong[0]}, "
                      f"notice {at + 1}: {got[at][:200]!r} instead of {notices[at][:200]!r}")
        self.assertEqual([[]] * (self.PANELS + 1), extra, "messages after the last notice")
        expected = {"fan/seed.json": seed, **final}
        self.assertEqual(expected, fs.disk_profiles(folder.root))
        self.assertEqual({p: fs.version(d) for p, d in expected.items()}, k.snapshot_versions(snapshot))
        self.assertBackToBaseline(pid, baseline)
        k.report(f"{self.PANELS} panels synced in {connected:.1f} s; {len(writes)} writes, "
                 f"{self.PANELS * len(notices)} notices delivered in {delivered:.1f} s; "
                 f"held before/with panels/after {baseline}/{during}/{k.held(pid)}")


def masked_text(payload: bytes) -> bytes:
    """One client text frame; the zero mask leaves the payload as it is."""
    n = len(payload)
    if n < 126:
        length = bytes([0x80 | n])
    elif n < 65536:
        length = bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        length = bytes([0x80 | 127]) + struct.pack("!Q", n)
    return b"\x81" + length + b"\0\0\0\0" + payload


class RawPanel:
    """A panel on a plain socket whose reading the test controls, with a
    small receive buffer so that what it leaves unread piles up in the
    program."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(10)
        self.sock.connect((k.HOST, k.PORT))
        self.sock.sendall(_upgrade_head("/files") + b"\r\n")
        head, self.buf = k.read_head(self.sock)
        if not head.startswith(b"HTTP/1.1 101 "):
            raise AssertionError(f"no WebSocket: {head!r}")

    def send(self, text: bytes):
        self.sock.sendall(masked_text(text))

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the program closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next(self) -> str:
        """The payload of the next frame, which must be a text frame."""
        head = self._take(2)
        if head[0] != 0x81:
            raise AssertionError(f"not a text frame: {head!r}")
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8))[0]
        return self._take(n).decode()

    def closed_by_program(self):
        """Reads to the end; true when the program ended the connection."""
        try:
            while self.sock.recv(1 << 20):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            return False
        return True

    def close(self):
        self.sock.close()


class StalledPanel(HoldsCheck, unittest.TestCase):
    """One panel stops reading (a frozen tab) while 20 others and a writer
    go on; then it asks for more than it may fall behind by."""

    OBSERVERS = 20
    WRITES = 32
    PAD = 256 << 10  # more in all than the stalled connection's buffers hold
    FLOOD, FLOOD_SIZE = 96, 2 << 20  # three times what a panel may fall behind by
    OUTBOX = 64 << 20
    # What the stalled panel may cost: its outbox, the message that crossed
    # the bound, the one being written, and the few copies one reply needs.
    MEMORY = OUTBOX + (64 << 20)

    def test_a_panel_that_stops_reading_holds_up_no_other(self):
        folder = fs.Folder(self)
        program = fs.start(self, folder.dir)
        pid = program.proc.pid
        paths = [f"stall/p{i}.json" for i in range(4)]

        def sample_memory(stop, peak):
            while not stop.is_set():
                peak[0] = max(peak[0], k.resident(pid)[0])
                stop.wait(0.02)

        async def wait_gone(limit, held_before):
            """Waits until the program holds no more than before the stalled
            panel came, that is until it has dropped that connection."""
            end = time.monotonic() + limit
            while True:
                fds, threads = k.held(pid)
                if fds <= held_before[0] and threads <= held_before[1]:
                    return True
                if time.monotonic() > end:
                    return False
                await asyncio.sleep(0.05)

        async def scenario():
            await fs.prime()
            baseline = await asyncio.to_thread(self.baseline, pid)
            observers, _ = await fs.synced_panels(self.OBSERVERS)
            (writer,), _ = await fs.synced_panels(1)
            held_before = await asyncio.to_thread(k.settled_held, pid)
            stalled = await asyncio.to_thread(RawPanel)
            self.addCleanup(stalled.close)
            stalled.send(b'{"op":"hello","sync":true}')
            self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), stalled.next())
            self.assertEqual(fs.expected_all({}), stalled.next())
            # From here on it reads nothing.
            memory_before = k.resident(pid)[0]
            stop, peak = threading.Event(), [memory_before]
            sampler = threading.Thread(target=sample_memory, args=(stop, peak), daemon=True)
            sampler.start()
            try:
                bases, latencies = {}, []
                for n in range(self.WRITES):
                    path = paths[n % len(paths)]
                    data = b'{"n":%d,"pad":"%s"}' % (n, os.urandom(self.PAD // 2).hex().encode())
                    began = time.monotonic()
                    await writer.send(fs.write_req(n + 1, path, data, bases.get(path)))
                    got = await asyncio.gather(
                        writer.next(5, f"the reply to write {n + 1}"),
                        *(p.next(5, f"the notice of write {n + 1}") for p in observers))
                    latencies.append(time.monotonic() - began)
                    self.assertEqual(fs.wrote_msg(n + 1, path, data), got[0])
                    self.assertTrue(all(m == fs.changed_msg(path, data) for m in got[1:]),
                                    f"write {n + 1}: another notice")
                    bases[path] = fs.version(data)

                # Replies to its own stale writes, each with the file's content,
                # pile up behind what it has not read, until the program gives up.
                big = b'{"pad":"' + b"b" * self.FLOOD_SIZE + b'"}'
                await writer.send(fs.write_req(100, "stall/big.json", big))
                self.assertEqual(fs.wrote_msg(100, "stall/big.json", big), await writer.next(10))
                for p in observers:
                    self.assertEqual(fs.changed_msg("stall/big.json", big), await p.next(10))
                began = time.monotonic()
                for n in range(self.FLOOD):
                    stalled.send(fs.write_req(200 + n, "stall/big.json", b"{}", "0" * 16))
                gone = await wait_gone(60, held_before)
                dropped_after = time.monotonic() - began
            finally:
                stop.set()
                sampler.join(5)
            self.assertTrue(gone, "the stalled panel is still connected")
            self.assertTrue(await asyncio.to_thread(stalled.closed_by_program))
            # The others go on as before.
            last = b'{"last":true}'
            await writer.send(fs.write_req(999, paths[0], last, bases[paths[0]]))
            self.assertEqual(fs.wrote_msg(999, paths[0], last), await writer.next(5))
            for p in observers:
                self.assertEqual(fs.changed_msg(paths[0], last), await p.next(5))
            for p in [writer, *observers]:
                await p.close()
            return baseline, latencies, memory_before, peak[0], dropped_after

        baseline, latencies, memory_before, peak, dropped_after = fs.run(scenario(), timeout=120)
        grown = peak - memory_before
        self.assertLess(grown, self.MEMORY, f"resident memory grew by {grown >> 20} MiB while "
                        f"{self.FLOOD * self.FLOOD_SIZE >> 20} MiB were meant for one stalled panel")
        self.assertBackToBaseline(pid, baseline)
        k.report(f"{self.OBSERVERS} panels and a writer beside a stalled one: {self.WRITES} writes "
                 f"of {self.PAD >> 10} KiB, slowest reply and notices {max(latencies):.2f} s; "
                 f"stalled panel closed {dropped_after:.1f} s into a flood of "
                 f"{self.FLOOD * self.FLOOD_SIZE >> 20} MiB; resident memory "
                 f"{memory_before >> 20} MiB before, {peak >> 20} MiB at most")


class SnapshotToStalledPanels(HoldsCheck, unittest.TestCase):
    """Panels that ask for the whole of a large folder and then read
    nothing (frozen tabs): the snapshot they hold is one copy for all, and
    the folder goes on for everyone else."""

    PROFILES, PROFILE_SIZE = 3, 45 << 20
    STALLED = 10

    def test_stalled_panels_share_one_snapshot(self):
        folder = fs.Folder(self)
        files = {}
        for i in range(self.PROFILES):
            data = b'{"pad":"' + bytes([ord("a") + i]) * (self.PROFILE_SIZE - 10) + b'"}'
            folder.put(f"big/p{i}.json", data)
            files[f"big/p{i}.json"] = fs.version(data)
        total = self.PROFILES * self.PROFILE_SIZE
        program = fs.start(self, folder.dir)
        pid = program.proc.pid

        async def scenario():
            await fs.prime()
            baseline = await asyncio.to_thread(self.baseline, pid)
            stalled = []
            for _ in range(self.STALLED):
                panel = await asyncio.to_thread(RawPanel)
                self.addCleanup(panel.close)
                panel.send(b'{"op":"hello","sync":true}')
                stalled.append(panel)
            # Greeted after every stalled panel (one worker, in order), so
            # each of those has its snapshot by the time this one does.
            late = await fs.Panel.open()
            folder_msg, snapshot = await late.sync()
            self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_msg)
            self.assertEqual(files, k.snapshot_versions(snapshot))
            del snapshot
            held_snapshots = k.resident(pid)[0]
            small = b'{"small":true}'
            await late.send(fs.write_req(1, "g/small.json", small))
            self.assertEqual(fs.wrote_msg(1, "g/small.json", small), await late.next(10))
            # The folder has moved past the snapshot they hold: each is let go.
            for panel in stalled:
                self.assertTrue(await asyncio.to_thread(panel.closed_by_program))
            await late.close()
            return baseline, held_snapshots

        baseline, held_snapshots = fs.run(scenario(), timeout=180)
        peak = k.resident(pid)[1]
        bound = 2 * total + (64 << 20)
        self.assertLess(peak, bound, f"peak resident memory {peak >> 20} MiB with "
                        f"{self.STALLED} stalled panels on {total >> 20} MiB of profiles")
        self.assertBackToBaseline(pid, baseline)
        k.report(f"{self.STALLED} stalled panels on {total >> 20} MiB of profiles: resident "
                 f"{held_snapshots >> 20} MiB while they held their snapshots, peak "
                 f"{peak >> 20} MiB (bound {bound >> 20} MiB)")


def refused_big_writes(count, size):
    """`count` sockets at once each send one write of `size` bytes to a path
    the program refuses; returns the replies once each has its own."""
    frame = masked_text(b'{"op":"write","id":1,"path":"notes.txt","data":"'
                        + b"x" * (size - 50) + b'"}')

    def one():
        panel = RawPanel()
        panel.sock.settimeout(300)
        try:
            panel.sock.sendall(frame)
            return panel.next()
        finally:
            panel.close()

    return run_threads(one, count)


def stale_writes_unread(count, path, writes):
    """`count` panels each send `writes` writes with a stale version of
    `path` and read none of the conflicts; returns the panels."""
    panels = []
    for i in range(count):
        panel = RawPanel()
        for n in range(writes):
            panel.send(fs.write_req(i * writes + n + 1, path, b"1", "0000000000000000"))
        panels.append(panel)
    return panels


def run_threads(body, count):
    results, errors = [None] * count, []

    def runner(i):
        try:
            results[i] = body()
        except Exception as err:  # reported by the caller
            errors.append(err)

    threads = [threading.Thread(target=runner, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


class SocketsAgainstTheBudget(HoldsCheck, unittest.TestCase):
    """Many sockets each with a large message, or each leaving large replies
    unread: resident memory is bounded by the folder, not by the number of
    sockets, even under an address-space limit, and a new panel is served."""

    # Smaller than the largest profile, so that a debug build reads and
    # checks each one in seconds; bench/socket_memory.py measures 47 MiB.
    PROFILE_SIZE = 8 << 20
    SOCKETS = 20
    ADDRESS_SPACE = 2 << 30

    def test_large_messages_and_unread_replies_cost_no_copy_per_socket(self):
        folder = fs.Folder(self)
        data = b'{"pad":"' + b"p" * (self.PROFILE_SIZE - 10) + b'"}'
        folder.put("big/p.json", data)
        program = fs.start(self, folder.dir, prefix=("prlimit", f"--as={self.ADDRESS_SPACE}", "--"))
        pid = program.proc.pid
        bound = 2 * self.PROFILE_SIZE + (128 << 20)

        async def scenario():
            await fs.prime()
            baseline = await asyncio.to_thread(self.baseline, pid)
            replies = await asyncio.to_thread(refused_big_writes, self.SOCKETS, self.PROFILE_SIZE)
            self.assertEqual([fs.error_msg(1, "notes.txt", "Not a profile file")] * self.SOCKETS,
                             replies)
            after_writes = k.resident(pid)[1]
            stale = await asyncio.to_thread(stale_writes_unread, self.SOCKETS, "big/p.json", 1)
            for panel in stale:
                self.addCleanup(panel.close)
            # Each is closed once its conflict has waited 30 s unread: the
            # descriptors go back to where they were.
            now = await asyncio.to_thread(k.wait_held, pid, baseline, 300)
            self.assertLessEqual(now[0], baseline[0], "descriptors left open:\n"
                                 + "\n".join(k.descriptor_targets(pid)))
            late = await fs.Panel.open()
            folder_msg, snapshot = await late.sync()
            self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_msg)
            self.assertEqual({"big/p.json": fs.version(data)}, k.snapshot_versions(snapshot))
            await late.close()
            return after_writes

        after_writes = fs.run(scenario(), timeout=600)
        self.assertIsNone(program.proc.poll(), "the program ended")
        peak = k.resident(pid)[1]
        for what, value in (("refused writes", after_writes), ("unread conflicts", peak)):
            self.assertLess(value, bound, f"peak resident memory {value >> 20} MiB after "
                            f"{self.SOCKETS} sockets' {what} on a {self.PROFILE_SIZE >> 20} MiB profile")
        k.report(f"{self.SOCKETS} sockets on a {self.PROFILE_SIZE >> 20} MiB profile: peak resident "
                 f"{after_writes >> 20} MiB after their refused writes, {peak >> 20} MiB after their "
                 f"unread conflicts (bound {bound >> 20} MiB)")


class SessionsOfOnePage(unittest.TestCase):
    """One page opens far more "/files" sessions than a streamer ever would
    and keeps them: it gets its share, the rest are told to try later, and
    a panel of another page is still served at once."""

    SESSIONS = 600
    PER_ORIGIN = 64
    OTHER_ORIGIN = OTHER_ORIGINS[0]

    def test_one_page_cannot_fill_the_connection_bound(self):
        k.raise_fd_limit(4096)
        folder = fs.Folder(self)
        folder.put("g/p.json", b"[1]")
        fs.start(self, folder.dir, prefix=("prlimit", "--nofile=1024", "--"))
        probe = b'{"op":"write","id":-1,"path":""}'
        accepted, refused = [], []
        for _ in range(self.SESSIONS):
            panel = RawPanel()
            self.addCleanup(panel.close)
            panel.send(probe)
            head = panel._take(2)
            if head[0] == 0x88:
                body = panel._take(head[1] & 0x7F)
                refused.append((struct.unpack("!H", body[:2])[0], body[2:].decode()))
            else:
                panel.buf = head + panel.buf
                self.assertTrue(panel.next().startswith('{"error":'))
                accepted.append(panel)
        self.assertEqual(self.PER_ORIGIN, len(accepted))
        self.assertEqual([(1013, "Too many panels of this page are open")]
                         * (self.SESSIONS - self.PER_ORIGIN), refused)

        async def other_page():
            panel = await fs.Panel.open(origin=self.OTHER_ORIGIN)
            folder_msg, snapshot = await panel.sync()
            self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_msg)
            self.assertEqual({"g/p.json": fs.version(b"[1]")}, k.snapshot_versions(snapshot))
            await panel.close()

        fs.run(other_page(), timeout=10)
        k.report(f"{self.SESSIONS} sessions of one page under 1,024 descriptors: "
                 f"{len(accepted)} served, {len(refused)} refused with 1013; another page's "
                 "panel served")


class FakeObs(k.Acceptor):
    """A raw loopback listener that completes the WebSocket handshake as OBS
    would and hands over the socket, so the test can drop it abruptly."""

    def __init__(self):
        self.accepted = queue.Queue()
        super().__init__(backlog=64)

    def on_accept(self, conn):
        conn.settimeout(10)
        try:
            head, _ = k.read_head(conn)
            key = re.search(rb"(?im)^sec-websocket-key: *(\S+)\r$", head).group(1)
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: "
                         + accept_for(key) + b"\r\n\r\n")
        except (OSError, AssertionError, AttributeError) as err:
            conn.close()
            self.accepted.put(err)
            return
        self.accepted.put(conn)

    def next(self, timeout=10):
        got = self.accepted.get(timeout=timeout)
        if isinstance(got, Exception):
            raise AssertionError(f"OBS side of a session failed: {got!r}")
        return got

    def close(self):
        self.sock.close()
        self.thread.join(timeout=5)


def accept_for(key: bytes) -> bytes:
    return base64.b64encode(hashlib.sha1(key + WS_GUID.encode()).digest())


def drop(sock):
    """Closes with a reset instead of an orderly end, as a crashed peer or a
    pulled cable would look."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def flood(sock):
    """Sends more than loopback buffers hold, until the connection fails."""
    chunk = os.urandom(1 << 20)
    try:
        for _ in range(64):
            sock.sendall(chunk)
    except OSError:
        pass


def ended(sock, timeout=10):
    sock.settimeout(timeout)
    try:
        return sock.recv(65536) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class RelayChurn(HoldsCheck, unittest.TestCase):
    SESSIONS = 100
    AT_ONCE = 10
    # Which side vanishes: the page or OBS. The first half of the sessions
    # end on the page side, the second half on the OBS side.
    SIDES = ("page", "OBS")

    def test_sessions_dropped_abruptly_leave_nothing_behind(self):
        program = k.start(self)
        pid = program.proc.pid
        obs = FakeObs()
        self.addCleanup(obs.close)
        address = f"{k.HOST}:{obs.port}"
        line = lambda n: k.LOG_PREFIX + re.escape(f"{n} connected (last: {address} from {k.PAGE_ORIGIN})")
        open_socks = []
        self.addCleanup(lambda: [s.close() for s in open_socks])
        baseline = self.baseline(pid)
        peak = baseline
        mark = len(program.stderr_lines)

        def open_session(number):
            page = k.connect(10)
            open_socks.append(page)
            key = base64.b64encode(os.urandom(16))
            page.sendall(b"GET /obs?host=127.0.0.1&port=%d HTTP/1.1\r\nHost: 127.0.0.1:4456\r\n"
                         b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                         b"Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
                         % (obs.port, key, k.PAGE_ORIGIN.encode()))
            far = obs.next()
            open_socks.append(far)
            head, rest = k.read_head(page)
            status, _, headers = k.parse_head(head)
            self.assertEqual(101, status, head)
            self.assertIn(("Sec-Websocket-Accept", accept_for(key).decode()), headers)
            # Bytes pass both ways before the drop, so the session was live.
            out, back = b"page %d" % number, b"obs %d" % number
            page.sendall(out)
            self.assertEqual(out, far.recv(len(out), socket.MSG_WAITALL))
            far.sendall(back)
            self.assertEqual(back, rest + page.recv(len(back) - len(rest), socket.MSG_WAITALL))
            return page, far

        number = 0
        for side in self.SIDES:
            for _ in range(self.SESSIONS // len(self.SIDES) // self.AT_ONCE):
                start = len(program.stderr_lines)
                sessions = []
                for _ in range(self.AT_ONCE):
                    number += 1
                    sessions.append(open_session(number))
                # Raises may be logged out of order; each count shows once.
                for n in range(1, self.AT_ONCE + 1):
                    program.wait_for_line(line(n), 10, start)
                peak = max(peak, k.held(pid))
                for left in range(self.AT_ONCE - 1, -1, -1):
                    page, far = sessions.pop()
                    gone, other = (page, far) if side == "page" else (far, page)
                    # Every other session is dropped in the middle of a
                    # transfer towards the side that vanishes, so the relay
                    # is blocked writing to it.
                    pour = threading.Thread(target=flood, args=(other,), daemon=True)
                    if left % 2:
                        pour.start()
                        time.sleep(0.05)
                    at = len(program.stderr_lines)
                    drop(gone)
                    self.assertTrue(ended(other), f"the {side} dropped, the other side stays open")
                    if pour.ident:
                        pour.join(10)
                        self.assertFalse(pour.is_alive(), "the transfer to the dropped side still flows")
                    other.close()
                    program.wait_for_line(line(left), 10, at)

        counts = [int(m.group(1)) for l in program.stderr_lines[mark:]
                  if (m := re.fullmatch(k.LOG_PREFIX + r"(\d+) connected \(last: (.*)\)", l))]
        self.assertEqual(2 * self.SESSIONS, len(counts), program.stderr)
        self.assertEqual(0, counts[-1])
        self.assertGreaterEqual(peak[0], baseline[0] + 2 * self.AT_ONCE,
                                "descriptors of open sessions not seen: the count is not measuring")
        after = self.assertBackToBaseline(pid, baseline)
        k.report(f"{self.SESSIONS} sessions ({self.AT_ONCE} at once, half dropped by the page, "
                 f"half by OBS, every other one in mid-transfer); "
                 f"held before/peak/after {baseline}/{peak}/{after}; "
                 f"last log line: {program.stderr_lines[-1]!r}")


def cpu_seconds(pid):
    """User and system time a process has used so far, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Pipeliners:
    """Clients that each send the same long run of pipelined requests as fast
    as the program takes them, and never read an answer. A thread of its own
    keeps pushing until `close`.

    Small segments and a small receive buffer keep what the kernel buffers
    for each connection to about 150 KiB instead of the megabytes of
    loopback defaults, so the program's writes block after about a thousand
    answers rather than after minutes of work."""

    SEGMENT = 536
    RECEIVE_BUFFER = 4096

    def __init__(self, count, requests):
        self.blob = requests
        self.socks = []
        self.sent = {}
        self.selector = selectors.DefaultSelector()
        self.stop = threading.Event()
        try:
            for _ in range(count):
                sock = socket.socket()
                self.socks.append(sock)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, self.SEGMENT)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.RECEIVE_BUFFER)
                sock.settimeout(10)
                sock.connect((k.HOST, k.PORT))
                sock.setblocking(False)
                self.sent[sock] = 0
                self.selector.register(sock, selectors.EVENT_WRITE)
        except BaseException:
            self.close()
            raise
        self.thread = threading.Thread(target=self._push, daemon=True)
        self.thread.start()

    def _push(self):
        while not self.stop.is_set() and self.selector.get_map():
            for key, _ in self.selector.select(0.2):
                sock = key.fileobj
                try:
                    self.sent[sock] += sock.send(memoryview(self.blob)[self.sent[sock]:])
                except BlockingIOError:
                    continue
                except OSError:
                    self.sent[sock] = -1  # the program ended the connection
                if self.sent[sock] in (-1, len(self.blob)):
                    self.selector.unregister(sock)

    def close(self):
        self.stop.set()
        if getattr(self, "thread", None):
            self.thread.join(10)
        self.selector.close()
        for sock in self.socks:
            sock.close()


class Usage:
    """The program's CPU time, open descriptors and threads, sampled by a
    thread of its own every `every` seconds until `stop`."""

    def __init__(self, pid, every=0.25):
        self.pid, self.every = pid, every
        self.samples = []  # (time, CPU seconds, descriptors, threads)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.done.is_set():
            sample = (time.monotonic(), cpu_seconds(self.pid), *k.held(self.pid))
            with self.lock:
                self.samples.append(sample)
            self.done.wait(self.every)

    def stop(self):
        self.done.set()
        self.thread.join(5)

    def peak(self):
        """The most (descriptors, threads) seen."""
        with self.lock:
            return (max(s[2] for s in self.samples), max(s[3] for s in self.samples))

    def mean(self, held_at_least):
        """The share of a core used from the first to the last sample with
        at least `held_at_least` descriptors open; None if fewer than two."""
        with self.lock:
            held = [(t, cpu) for t, cpu, fds, _ in self.samples if fds >= held_at_least]
        if len(held) < 2 or held[-1][0] == held[0][0]:
            return None
        return (held[-1][1] - held[0][1]) / (held[-1][0] - held[0][0])

    def quietest(self, window, held_at_least):
        """The lowest share of a core used over `window` seconds throughout
        which at least `held_at_least` descriptors were open; None if none."""
        with self.lock:
            samples = list(self.samples)
        best = None
        for i, (t0, cpu0, *_) in enumerate(samples):
            for t1, cpu1, fds, _ in samples[i + 1:]:
                if fds < held_at_least:
                    break
                if t1 - t0 >= window:
                    share = (cpu1 - cpu0) / (t1 - t0)
                    best = share if best is None else min(best, share)
                    break
        return best


class ClientsThatNeverRead(HoldsCheck, unittest.TestCase):
    """More clients than the usual desktop descriptor limit allows, each
    pipelining requests and reading none of the answers, beside a panel that
    was synced before they came."""

    NOFILE = 1024  # the usual soft limit on a desktop, made hard here too
    CLIENTS = 1050
    PIPELINED = 40_000
    WRITE_LIMIT = 10.0
    RESERVE = 64  # descriptors that stay free however many clients come
    HELD = 50  # connections that count as "clients held"
    CPU_WINDOW = 3.0
    CPU_SHARE = 0.05

    def test_a_flood_that_never_reads_leaves_the_folder_writes_and_new_requests_alone(self):
        folder = fs.Folder(self)
        seed = b'{"seed":true}'
        folder.put("flood/seed.json", seed)
        program = fs.start(self, folder.dir, prefix=("prlimit", f"--nofile={self.NOFILE}", "--"))
        pid = program.proc.pid
        self.assertTrue(os.readlink(f"/proc/{pid}/exe").endswith(os.path.basename(k.binary())),
                        "the pid read is not the program's")
        request = f"GET / HTTP/1.1\r\nHost: {k.HOST}:{k.PORT}\r\n\r\n".encode()
        data = b'{"written":"during the flood"}'

        def fresh_get(limit):
            """A new GET / sent while the flood lasts: (seconds, answer) or (None, error)."""
            began = time.monotonic()
            try:
                with k.connect(limit) as sock:
                    sock.sendall(request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
                    answer = k.read_response(sock)
                return time.monotonic() - began, (answer.status, answer.body)
            except (OSError, AssertionError) as err:
                return None, repr(err)

        async def scenario():
            await fs.prime()
            baseline = await asyncio.to_thread(self.baseline, pid)
            held = baseline[0] + self.HELD
            panel = await fs.Panel.open()
            folder_text, snapshot = await panel.sync()
            self.assertEqual(fs.folder_msg(str(folder.dir), "ok"), folder_text)
            self.assertEqual(fs.expected_all({"flood/seed.json": seed}), snapshot)

            usage = Usage(pid)
            self.addCleanup(usage.stop)
            clients = await asyncio.to_thread(Pipeliners, self.CLIENTS, request * self.PIPELINED)
            self.addCleanup(clients.close)
            flooded = time.monotonic()
            # Refreshes scan the folder while the clients hold what they can.
            got = await panel.quiet(2 * fs.REFRESH)
            await panel.send(fs.write_req(1, "flood/live.json", data))
            reply = None
            while reply is None:
                message = await panel.next(10, "the reply to the write")
                if '"id":1,' in message:
                    reply = message
                else:
                    got.append(message)
            # Queued behind the clients: answered once those taken before it
            # have met their write deadlines, a few rounds of them at most.
            answered = await asyncio.to_thread(fresh_get, 6 * self.WRITE_LIMIT)
            # Answering costs CPU until every connection taken is blocked on
            # its client; from then on the program only waits, for a
            # connection to end or a deadline to pass. How soon that is
            # depends on the machine's load, so the whole flood is sampled.
            give_up = time.monotonic() + 2 * self.WRITE_LIMIT
            while time.monotonic() < give_up:
                got += await panel.quiet(0.5)
                quietest = usage.quietest(self.CPU_WINDOW, held)
                if quietest is not None and quietest < self.CPU_SHARE or k.held(pid)[0] < held:
                    break
            got += await panel.quiet(fs.REFRESH)
            usage.stop()
            ended_by_program = sum(1 for n in clients.sent.values() if n == -1)
            clients.close()
            await panel.close()
            return (baseline, usage.peak(), usage.quietest(self.CPU_WINDOW, held),
                    usage.mean(held), got, reply, answered, time.monotonic() - flooded,
                    ended_by_program)

        (baseline, peak, cpu, mean_cpu, got, reply, answered, lasted,
         ended_by_program) = fs.run(scenario(), timeout=150)
        k.report(f"{self.CLIENTS} clients pipelining {self.PIPELINED} GET / each under "
                 f"--nofile={self.NOFILE}: held (descriptors, threads) {baseline} before, "
                 f"{peak} at most; "
                 f"CPU over the quietest {self.CPU_WINDOW:.0f} s with clients held: "
                 + (f"{cpu:.1%} of a core" if cpu is not None else "never held that long")
                 + (f" ({mean_cpu:.1%} on average)" if mean_cpu is not None else "")
                 + f"; fresh GET / {answered}; {ended_by_program} ended by the program "
                 f"within {lasted:.0f} s; panel got {[m[:80] for m in got]}")
        self.assertEqual([], [m for m in got if "missing" in m or '"op":"folder"' in m],
                         "the folder's state changed while connections used the descriptors")
        self.assertEqual(fs.wrote_msg(1, "flood/live.json", data), reply)
        self.assertEqual(data, (folder.root / "flood/live.json").read_bytes())
        self.assertLessEqual(peak[0], self.NOFILE - self.RESERVE,
                             "connections took the descriptors kept for the folder")
        self.assertIsNotNone(cpu, "the clients were never held for a whole measurement")
        self.assertLess(cpu, self.CPU_SHARE, "the program is busy at every moment it holds clients")
        self.assertIsNotNone(answered[0], f"a new GET / was not answered: {answered[1]}")
        self.assertEqual((200, k.STATUS_TEXT.encode()), answered[1])
        self.assertBackToBaseline(pid, baseline)

if __name__ == "__main__":
    unittest.main()
