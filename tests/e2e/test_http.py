"""The plain HTTP answers of the program's front door, over raw sockets."""

import os
import threading
import time
import unittest

import kelvane as k

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def request(method, target, *headers):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {k.HOST}:{k.PORT}", *headers, "", ""]
    return "\r\n".join(lines).encode()


def upgrade(target, *headers, upgrade_value="websocket"):
    return request("GET", target, f"Upgrade: {upgrade_value}", "Connection: Upgrade",
                   "Sec-WebSocket-Version: 13", *headers)


class Routes(unittest.TestCase):
    def setUp(self):
        self.program = k.start(self)

    def test_answers_by_route(self):
        status_page = (200, k.STATUS_TEXT.encode())
        page_404 = (404, b"404 page not found\n")
        not_found = (404, b"not found\n")
        origin = f"Origin: {k.PAGE_ORIGIN}"
        cases = [
            ("status page", request("GET", "/"), status_page),
            ("query is not part of the path", request("GET", "/?x=1"), status_page),
            ("method is not examined", request("POST", "/", "Content-Length: 0"), status_page),
            ("other path", request("GET", "/nothing"), page_404),
            ("/obs without Upgrade", request("GET", "/obs?host=127.0.0.1"), page_404),
            ("a list of upgrade protocols is not an upgrade",
             upgrade("/obs", f"Sec-WebSocket-Key: {KEY}", origin, upgrade_value="websocket, h2c"),
             page_404),
            ("upgrade without a key", upgrade("/obs", origin), not_found),
            ("mixed-case upgrade without a key",
             upgrade("/obs", origin, upgrade_value="WebSocket"), not_found),
            ("upgrade with an empty key", upgrade("/obs", "Sec-WebSocket-Key:", origin), not_found),
            ("upgrade without key nor origin", upgrade("/obs"), not_found),
            ("upgrade to an unknown path", upgrade("/ws", f"Sec-WebSocket-Key: {KEY}", origin),
             not_found),
            ("paths compare byte for byte: trailing slash",
             upgrade("/obs/", f"Sec-WebSocket-Key: {KEY}", origin), not_found),
            ("paths compare byte for byte: capitals",
             upgrade("/OBS", f"Sec-WebSocket-Key: {KEY}", origin), not_found),
        ]
        for name, raw, (status, body) in cases:
            with self.subTest(name):
                r = k.exchange(raw)
                self.assertEqual((r.status, r.body), (status, body), r.raw_head)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("Content-Length"), str(len(body)))
                if status == 404:
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_keeps_serving_on_one_connection(self):
        with k.connect() as sock:
            for target in ("/", "/nothing", "/?again"):
                sock.sendall(request("GET", target))
                r = k.read_response(sock)
                self.assertIn(r.status, (200, 404), target)

    def test_refused_origin_gets_handshake_then_close_frame(self):
        # The exact bytes a browser page relies on to read the reason.
        with k.connect() as sock:
            sock.sendall(upgrade("/obs?host=127.0.0.1", f"Sec-WebSocket-Key: {KEY}",
                                 "Origin: https://example.test"))
            raw_head, rest = k.read_head(sock)
            self.assertEqual(
                raw_head,
                b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                b"Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
            reason = b"This web page isn't allowed to use the Kelvane Overlay Connector"
            frame = bytes([0x88, len(reason) + 2]) + (4902).to_bytes(2, "big") + reason
            while len(rest) < len(frame):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                rest += chunk
            self.assertEqual(rest, frame)
            # Answering with a close frame ends the connection.
            mask = os.urandom(4)
            payload = (1000).to_bytes(2, "big")
            sock.sendall(bytes([0x88, 0x80 | len(payload)]) + mask +
                         bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            self.assertEqual(k.read_to_close(sock), b"")


class Malformed(unittest.TestCase):
    def setUp(self):
        self.program = k.start(self)

    def test_unparsable_requests_get_400_and_close(self):
        cases = [
            ("not a request line", b"NOT A REQUEST\r\n\r\n"),
            ("unknown HTTP version", b"GET / HTTP/9.x\r\nHost: a\r\n\r\n"),
            ("header line without a colon", b"GET / HTTP/1.1\r\nHost a\r\n\r\n"),
        ]
        for name, raw in cases:
            with self.subTest(name), k.connect() as sock:
                sock.sendall(raw)
                data = k.read_to_close(sock)
                self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data[:200])

    def test_header_blocks_up_to_1_mib_are_served_and_larger_get_431(self):
        # A head is the request line, the fields and the blank line; sizes
        # cross Beast's 16-bit field offsets and end at the 1 MiB limit.
        def head(total, *extra):
            start = request("GET", "/", *extra)[:-2] + b"X-Big: "
            return start + b"v" * (total - len(start) - 4) + b"\r\n\r\n"

        protocols = ", ".join(f"p{i}" for i in range(20000))
        cases = [
            ("field value of 65,534 bytes", head(65534 + 60), 200),
            ("field name of 65,534 bytes", request("GET", "/", "N" * 65534 + ": v"), 200),
            ("field value of 900 KiB", head(900 * 1024 + 60), 200),
            ("head of exactly 1 MiB", head(1024 * 1024), 200),
            ("head of 1 MiB and one byte", head(1024 * 1024 + 1), 431),
            ("head of 1.1 MiB", head(1100 * 1024), 431),
            # Any web page can open a socket with a long protocol list: the
            # front door answers it as usual (here: the origin is refused).
            ("upgrade with a protocol list of 130 KB",
             upgrade("/files", f"Sec-WebSocket-Key: {KEY}", "Origin: https://example.test",
                     f"Sec-WebSocket-Protocol: {protocols}"), 101),
        ]
        for name, raw, status in cases:
            with self.subTest(name), k.connect() as sock:
                # The server may answer and close before the whole block is
                # sent; reading while sending keeps its answer from being lost.
                def send():
                    try:
                        sock.sendall(raw)
                    except OSError:
                        pass

                sender = threading.Thread(target=send, daemon=True)
                sender.start()
                data = k.read_head(sock)[0]
                sender.join(timeout=15)
                self.assertTrue(data.startswith(f"HTTP/1.1 {status} ".encode()), data[:200])
        self.assertIsNone(self.program.proc.poll(), "the program ended")
        self.assertEqual(k.exchange(request("GET", "/")).status, 200)

    def test_header_block_not_finished_in_10_seconds_is_closed_without_answer(self):
        with k.connect(timeout=20) as sock:
            began = time.monotonic()
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")
            data = k.read_to_close(sock)
            waited = time.monotonic() - began
        self.assertEqual(data, b"")
        self.assertGreater(waited, 8.0, "closed long before the 10 s header time limit")
        self.assertLess(waited, 15.0)
        # The program still serves others.
        self.assertEqual(k.exchange(request("GET", "/")).status, 200)


if __name__ == "__main__":
    unittest.main()
