"""The /obs relay with python websockets peers: refusals as the page sees
them, and traffic through to a websockets server standing in for OBS."""

import asyncio
import os
import re
import socket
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
    echoes every message back."""

    def __init__(self, host=k.HOST):
        self.host = host
        self.connections = asyncio.Queue()
        self.received = []

    async def __aenter__(self):
        self.server = await websockets.serve(
            self._handle, self.host, 0, max_size=None, subprotocols=["obswebsocket.json"])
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
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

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

    def test_long_reason_is_cut_to_123_bytes(self):
        # Leading zeros make a long port text that still names a loopback port.
        server = k.WebServer(404)
        try:
            port = "0" * 150 + str(server.port)
            code, reason = k.run(close_seen_by_page(obs_uri(host="127.0.0.1", port=port)), 20)
        finally:
            server.close()
        full = f"Something answered at 127.0.0.1:{port}, but it isn't OBS"
        self.assertEqual((code, reason), (4900, full[:123]))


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


if __name__ == "__main__":
    unittest.main()
