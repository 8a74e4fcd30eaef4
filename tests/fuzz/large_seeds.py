#!/usr/bin/env python3
"""Writes seed inputs at the size boundaries of the code under fuzzing into
DIR/<fuzzer>/: 16-bit field offsets (65,535), the 1 MiB head limit and one
byte over it, WebSocket lengths on both sides of 65,535. Made at run time
rather than committed: together they are several MiB.

Usage: large_seeds.py DIR"""

import os
import pathlib
import sys

HEAD_LIMIT = 1 << 20


def request_of(total, start=b"GET /files HTTP/1.1\r\nUpgrade: websocket\r\nX-Big: "):
    """A request head of exactly `total` bytes: one field fills it up."""
    return start + b"v" * (total - len(start) - 4) + b"\r\n\r\n"


def response_of(total, start=b"HTTP/1.1 101 Switching Protocols\r\nX-Big: "):
    return start + b"v" * (total - len(start) - 4) + b"\r\n\r\n"


def frame(payload, opcode=0x1, fin=True, mask=b"\x01\x02\x03\x04"):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def seeds():
    yield "http_head", "field-65534", request_of(65534 + 60)
    yield "http_head", "name-65534", b"GET / HTTP/1.1\r\n" + b"N" * 65534 + b": v\r\n\r\n"
    yield "http_head", "head-1mib", request_of(HEAD_LIMIT) + b"GET / HTTP/1.1\r\n\r\n"
    yield "http_head", "head-1mib-plus-1", request_of(HEAD_LIMIT + 1)
    many = b"GET / HTTP/1.1\r\n"
    while len(many) < HEAD_LIMIT - 64:
        many += b"X-F: " + b"f" * 40 + b"\r\n"
    yield "http_head", "many-fields", many + b"\r\n"
    yield "response_head", "field-70000", response_of(70000) + b"\x81\x02hi"
    yield "response_head", "head-1mib", response_of(HEAD_LIMIT) + b"\x81\x02hi"
    yield "response_head", "head-1mib-plus-1", response_of(HEAD_LIMIT + 1)
    yield "ws_read", "len-65535", frame(b"a" * 65535)
    yield "ws_read", "len-65536", frame(b"b" * 65536)
    yield "ws_read", "fragments-over-64k", (frame(b"c" * 40000, fin=False) +
                                            frame(b"d" * 40000, opcode=0x0))


def main():
    out = pathlib.Path(sys.argv[1])
    for fuzzer, name, data in seeds():
        (out / fuzzer).mkdir(parents=True, exist_ok=True)
        (out / fuzzer / name).write_bytes(data)


if __name__ == "__main__":
    main()
