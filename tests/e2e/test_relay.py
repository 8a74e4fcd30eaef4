"""The /obs relay with python websockets peers: refusals as the page sees
them, traffic through to a websockets server standing in for OBS, and name
lookups against a name server on loopback that never answers."""

import asyncio
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import websockets

import kelvane as k

REFUSED_ORIGIN = (4902, "This web page isn't allowed to use the Kelvane Overlay Connector")
BAD_TARGET = (4901, "Check the OBS computer and port in Connections")


def obs_uri(**query):
    return f"ws://{k.HOST}:{k.PORT}/obs?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)


async def close_seen_by_page(uri, origin=k.PAGE_ORIGIN):
    """Connects as a page and returns the close code and reason it is sent."""
    async with websockets.connect(uri, origin=origin, open_timeout=15, close_timeout=5) as ws:
        try:
            message = await ws.recv()
        except websockets.ConnectionClosed as closed:
            if closed.rcvd is None:
                raise AssertionError("connection ended without a close frame") from closed
            return closed.rcvd.code, closed.rcvd.reason
        raise AssertionError(f"refusal expected, got a message: {message!r}")


class FakeObs:
    """A websockets server on a loopback port: records what it receives and
    the close frame each connection ends with, and echoes every message back
    unless told not to."""

    def __init__(self, host=k.HOST, echo=True, compression="deflate",
                 subprotocols=("obswebsocket.json",)):
        self.host = host
        self.echo = echo
        self.options = {"compression": compression,
                        "subprotocols": list(subprotocols) if subprotocols else None}
        self.connections = asyncio.Queue()
        self.received = []
        self.closes = []

    async def __aenter__(self):
        self.server = await websockets.serve(self._handle, self.host, 0, max_size=None,
                                             **self.options)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    async def _handle(self, ws):
        await self.connections.put(ws)
        try:
            async for message in ws:
                self.received.append(message)
                if self.echo:
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        self.closes.append(ws.close_rcvd)

    async def next_connection(self, timeout=10):
        return await asyncio.wait_for(self.connections.get(), timeout)


def change_line(count, address, origin):
    return k.LOG_PREFIX + re.escape(f"{count} connected (last: {address} from {origin})")


class Refusals(unittest.TestCase):
    def setUp(self):
        self.program = k.start(self)

    def assertRefusals(self, cases):
        for name, uri, origin, expected in cases:
            with self.subTest(name):
                self.assertEqual(k.run(close_seen_by_page(uri, origin), 20), expected)

    def test_origin_policy(self):
        target = obs_uri(host="127.0.0.1", port=str(k.closed_port()))
        refused = [None, "", "null", "https://localhost:3000", "http://localhost:",
                   "http://[::1]:3000", "http://localhost.example.test:3000",
                   "https://panel.kelvane.app.example.test",
                   "https://evilkelvane-panel.x.preview.kelvane.app",
                   "https://kelvane-panel.preview.kelvane.app", "http://panel.kelvane.app"]
        cases = [(f"refused {o!r}", target, o, REFUSED_ORIGIN) for o in refused]
        # An allowed page gets as far as the target check: port 0 tells it apart.
        bad_target = obs_uri(host="127.0.0.1", port="0")
        allowed = ["http://localhost:3000", "HTTP://LocalHost:65000//", "http://127.0.0.1",
                   "http://127.0.0.1:8080/", "https://panel.kelvane.app",
                   "https://kelvane-panel.abc.preview.kelvane.app",
                   "https://pr-12-kelvane-panel.a-b.preview.kelvane.app/"]
        cases += [(f"allowed {o!r}", bad_target, o, BAD_TARGET) for o in allowed]
        self.assertRefusals(cases)

    def test_bad_targets(self):
        cases = [
            ("port 0", obs_uri(host="127.0.0.1", port="0")),
            ("port 65536", obs_uri(host="127.0.0.1", port="65536")),
            ("port with letters", obs_uri(host="127.0.0.1", port="44a")),
            ("missing host", obs_uri(port="4455")),
            ("blank host", obs_uri(host="  ", port="4455")),
            ("host with a blank", obs_uri(host="127.0.0.1 x", port="4455")),
            ("host with a slash", obs_uri(host="127.0.0.1/x", port="4455")),
            ("host of 254 characters", obs_uri(host="a" * 254, port="4455")),
        ]
        self.assertRefusals([(name, uri, k.PAGE_ORIGIN, BAD_TARGET) for name, uri in cases])

    def test_addresses_off_the_local_network_are_refused_before_connecting(self):
        # Both are vetoed before any connection attempt, so nothing leaves the machine.
        cases = [
            ("public address in brackets", obs_uri(host="[8.8.8.8]", port="4455"),
             k.PAGE_ORIGIN, (4901, "8.8.8.8 isn't on this network")),
            ("unspecified address", obs_uri(host="0.0.0.0", port=str(k.closed_port())),
             k.PAGE_ORIGIN, (4901, "0.0.0.0 isn't on this network")),
        ]
        self.assertRefusals(cases)

    def test_unreachable_targets(self):
        p4 = k.closed_port()
        p6 = k.closed_port(socket.AF_INET6, "::1")
        cases = [
            ("nothing listens", obs_uri(host="127.0.0.1", port=str(p4)),
             f"127.0.0.1:{p4}"),
            ("IPv6 loopback in brackets", obs_uri(host="[::1]", port=str(p6)),
             f"[::1]:{p6}"),
            ("blanks and brackets trimmed", obs_uri(host=" [127.0.0.1] ", port=f" {p4} "),
             f"127.0.0.1:{p4}"),
            ("port text kept as given", obs_uri(host="127.0.0.1", port=f"0{p4}"),
             f"127.0.0.1:0{p4}"),
            ("default port", obs_uri(host="127.0.0.1"), "127.0.0.1:4455"),
        ]
        self.assertRefusals([(name, uri, k.PAGE_ORIGIN, (4900, f"Can't reach OBS at {address}"))
                             for name, uri, address in cases])
        # Refused attempts are not relay sessions: nothing is logged for them.
        self.assertEqual(len(self.program.stderr_lines), 1, self.program.stderr)

    def test_something_that_is_not_obs(self):
        for status in (404, 200):
            with self.subTest(status=status):
                server = k.WebServer(status)
                try:
                    uri = obs_uri(host="127.0.0.1", port=str(server.port))
                    self.assertEqual(
                        k.run(close_seen_by_page(uri), 20),
                        (4900, f"Something answered at 127.0.0.1:{server.port}, but it isn't OBS"))
                finally:
                    server.close()

    def test_silent_listener_is_given_up_after_the_time_limit(self):
        listener = k.SilentListener()
        try:
            began = time.monotonic()
            code_reason = k.run(close_seen_by_page(obs_uri(host="127.0.0.1", port=str(listener.port))), 20)
            waited = time.monotonic() - began
        finally:
            listener.close()
        self.assertEqual(
            code_reason, (4900, f"Something answered at 127.0.0.1:{listener.port}, but it isn't OBS"))
        self.assertGreater(waited, 4.0, "gave up well before the 5 s handshake limit")

    def test_long_reason_is_cut_to_the_close_frames_room(self):
        # Leading zeros make a long port text that still names a loopback port.
        server = k.WebServer(404)
        try:
            port = "0" * 150 + str(server.port)
            code, reason = k.run(close_seen_by_page(obs_uri(host="127.0.0.1", port=port)), 20)
        finally:
            server.close()
        full = f"Something answered at 127.0.0.1:{port}, but it isn't OBS"
        self.assertEqual((code, reason), (4900, full[:k.CLOSE_REASON_LIMIT]))


class Traffic(unittest.TestCase):
    def setUp(self):
        self.program = k.start(self)

    async def _session(self, bind, host, origin):
        base = len(self.program.stderr_lines)
        async with FakeObs(bind) as obs:
            address = f"[{bind}]:{obs.port}" if ":" in bind else f"{bind}:{obs.port}"
            uri = obs_uri(host=host, port=str(obs.port))
            async with websockets.connect(uri, origin=origin, max_size=None, open_timeout=10,
                                          close_timeout=5,
                                          subprotocols=["obswebsocket.json"]) as page:
                conn = await obs.next_connection()
                # OBS is greeted with the page's handshake, not its path, query or origin.
                self.assertEqual(conn.path, "/")
                self.assertEqual(conn.request_headers["Host"], address)
                self.assertNotIn("Origin", conn.request_headers)
                self.assertEqual(conn.request_headers["Sec-WebSocket-Key"],
                                 page.request_headers["Sec-WebSocket-Key"])
                self.assertEqual(page.subprotocol, "obswebsocket.json")
                await asyncio.to_thread(self.program.wait_for_line,
                                        change_line(1, address, origin), 10, base)

                messages = ["hello OBS", "ünïcode ✓", b"\x00\x01\xfe\xff", "",
                            os.urandom(1 << 20), "x" * (1 << 20)]
                for m in messages:
                    await page.send(m)
                    self.assertEqual(await page.recv(), m)
                self.assertEqual(obs.received, messages)
                # OBS speaks first too.
                await conn.send("event from OBS")
                self.assertEqual(await page.recv(), "event from OBS")
            await asyncio.to_thread(self.program.wait_for_line,
                                    change_line(0, address, origin), 10, base + 1)
        lines = self.program.stderr_lines
        self.assertEqual(len(lines), base + 2, lines)

    def test_messages_pass_both_ways_and_the_session_is_logged(self):
        cases = [
            ("IPv4", "127.0.0.1", "127.0.0.1", k.PAGE_ORIGIN),
            ("IPv6 in brackets, origin logged as received", "::1", "[::1]", "HTTP://LocalHost:3000/"),
        ]
        for name, bind, host, origin in cases:
            with self.subTest(name):
                k.run(self._session(bind, host, origin), 60)

    def test_obs_closing_ends_the_session(self):
        async def scenario():
            async with FakeObs() as obs:
                address = f"127.0.0.1:{obs.port}"
                async with websockets.connect(obs_uri(host="127.0.0.1", port=str(obs.port)),
                                              origin=k.PAGE_ORIGIN, open_timeout=10,
                                              close_timeout=5) as page:
                    conn = await obs.next_connection()
                    await asyncio.to_thread(self.program.wait_for_line,
                                            change_line(1, address, k.PAGE_ORIGIN))
                    await conn.close(4000, "OBS is shutting down")
                    with self.assertRaises(websockets.ConnectionClosed) as closed:
                        await page.recv()
                    # OBS's own close frame reaches the page untouched.
                    self.assertEqual((closed.exception.rcvd.code, closed.exception.rcvd.reason),
                                     (4000, "OBS is shutting down"))
                await asyncio.to_thread(self.program.wait_for_line,
                                        change_line(0, address, k.PAGE_ORIGIN))

        k.run(scenario(), 30)


# The program's bound on name lookups in flight at once.
MAX_LOOKUPS = 32


class DeadNameServer:
    """A UDP socket on 127.0.0.1:53 that takes name queries and leaves them
    unanswered, the way a name server that went away looks; once released,
    it answers every query, held or new, with "no such name"."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.bind(("127.0.0.1", 53))
        except OSError:
            self.sock.close()
            raise
        self.sock.settimeout(0.2)
        self.cond = threading.Condition()
        self.names = set()
        self.held = []
        self.released = False
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _question(packet):
        """(name, end of the question section) of a query."""
        labels, at = [], 12
        while at < len(packet) and packet[at]:
            labels.append(packet[at + 1:at + 1 + packet[at]].decode("ascii", "replace"))
            at += 1 + packet[at]
        return ".".join(labels), at + 5

    def _refuse(self, packet, peer):
        _, end = self._question(packet)
        # Same id, a response with NXDOMAIN, the question echoed.
        self.sock.sendto(packet[:2] + b"\x81\x83\x00\x01" + b"\x00" * 6 + packet[12:end], peer)

    def _serve(self):
        while not self.stopped:
            try:
                packet, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.cond:
                self.names.add(self._question(packet)[0])
                self.cond.notify_all()
                if not self.released:
                    self.held.append((packet, peer))
                    continue
            self._refuse(packet, peer)

    def release(self):
        with self.cond:
            self.released = True
            held, self.held = self.held, []
        for packet, peer in held:
            self._refuse(packet, peer)

    def seen(self, count=0, timeout=10.0):
        """The names asked for so far, once there are at least `count`."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.names) >= count, timeout)
            return set(self.names)

    def close(self):
        self.stopped = True
        self.thread.join(5)
        self.sock.close()


def refusal_of(sock, timeout=15.0):
    """The close code and reason a raw page is sent; the page then goes."""
    sock.settimeout(timeout)
    try:
        head, rest = k.read_head(sock)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            return None, head
        while len(rest) < 2 or len(rest) < 2 + rest[1]:
            chunk = sock.recv(4096)
            if not chunk:
                break
            rest += chunk
        if len(rest) < 4 or rest[0] != 0x88:
            return None, rest
        return int.from_bytes(rest[2:4], "big"), rest[4:2 + rest[1]].decode()
    finally:
        sock.close()


def open_page(host):
    page = k.connect(15)
    page.sendall(f"GET /obs?host={host} HTTP/1.1\r\nHost: {k.HOST}:{k.PORT}\r\n"
                 "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 f"Origin: {k.PAGE_ORIGIN}\r\n\r\n".encode())
    return page


class StuckLookups(unittest.TestCase):
    """The real program's resolver pointed at a dead name server on loopback:
    its own mount namespace gives it a resolv.conf naming 127.0.0.1, and a
    lookup stays stuck for the resolver's whole timeout (30 s)."""

    PAGES = 500

    def setUp(self):
        if k.windows():
            self.skipTest("the resolver is redirected through a Linux mount namespace")
        k.raise_fd_limit(8192)
        try:
            self.dns = DeadNameServer()
        except OSError as err:
            self.skipTest(f"no port 53 on loopback here (run in a network namespace as root): {err}")
        self.addCleanup(self.dns.close)
        conf = tempfile.NamedTemporaryFile("w", prefix="kelvane-resolv-", suffix=".conf")
        self.addCleanup(conf.close)
        conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        conf.flush()
        wrapper = ["unshare", "--mount", "sh", "-c",
                   'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf.name]
        probe = subprocess.run([*wrapper, "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"no private mount namespace here: {probe.stderr!r}")
        self.program = k.start(self, wrapper=wrapper)

    def test_lookups_are_bounded_and_pages_that_go_are_released(self):
        pid = self.program.proc.pid
        baseline = k.settled_held(pid)
        hosts = [f"obs{i}.studio.lan" for i in range(self.PAGES)]
        pages = [open_page(host) for host in hosts]
        looked_up = self.dns.seen(MAX_LOOKUPS)
        self.assertEqual(MAX_LOOKUPS, len(looked_up))
        peak = k.held(pid)

        # The pages whose names are being looked up go away while they
        # wait; the others are refused without a lookup.
        for host, page in zip(hosts, pages):
            if host in looked_up:
                page.close()
        for host, page in zip(hosts, pages):
            if host not in looked_up:
                self.assertEqual((4900, f"Can't reach OBS at {host}:4455"), refusal_of(page), host)
        self.assertEqual(looked_up, self.dns.seen(), "a page beyond the bound was looked up")

        # What stays is the stuck lookups alone: a thread and the resolver's
        # socket each, none of the pages' sockets.
        allowed = (baseline[0] + MAX_LOOKUPS, baseline[1] + MAX_LOOKUPS)
        stuck = k.wait_held(pid, allowed)
        self.assertLessEqual(stuck[0], allowed[0], "\n".join(k.descriptor_targets(pid)))
        self.assertLessEqual(stuck[1], allowed[1])

        # They still fill the bound until they return.
        self.assertEqual((4900, "Can't reach OBS at obs-late.studio.lan:4455"),
                         refusal_of(open_page("obs-late.studio.lan")))
        self.assertNotIn("obs-late.studio.lan", self.dns.seen())

        self.dns.release()
        after = k.wait_held(pid, baseline)
        self.assertLessEqual(after[1], baseline[1], "lookup threads still running")
        # Each stuck lookup held the resolver's socket until now.
        self.assertGreaterEqual(stuck[0] - after[0], MAX_LOOKUPS,
                                "the stuck lookups were not seen: the count is not measuring")
        self.assertEqual((4900, "Can't reach OBS at obs-next.studio.lan:4455"),
                         refusal_of(open_page("obs-next.studio.lan")))
        self.assertIn("obs-next.studio.lan", self.dns.seen())
        k.report(f"{self.PAGES} pages at once against a name server that never answers: "
                 f"{MAX_LOOKUPS} looked up; held (descriptors, threads) before/peak/"
                 f"pages gone/lookups returned {baseline}/{peak}/{stuck}/{after}")


if __name__ == "__main__":
    unittest.main()
