"""Real peers for the shared-folder endpoint: the program run headless on a
test folder, and panels built on python3-websockets that keep every message
as the exact text received."""

import asyncio
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import websockets

from kelvane import APP_VERSION, HOST, PORT, command, native_path, port_answers

FILES_URL = f"ws://{HOST}:{PORT}/files"
PAGE_ORIGIN = "http://localhost:3000"
PROFILES = "Kelvane Overlay Profiles"
REFRESH = 1.5  # seconds between timer refreshes
UNREACHABLE = "The shared folder can't be reached"
NOT_PROFILE = "Not a profile file"
TOO_BIG = "Too big for the shared folder"
NOT_JSON = "Not valid JSON"
MAX_FILE_SIZE = 50_331_648


def version(data: bytes) -> str:
    return hashlib.sha256(data).digest()[:8].hex()


def jstr(text) -> str:
    """A JSON string as the program writes it (compact, HTML-safe escapes,
    non-ASCII unchanged); bytes are decoded with U+FFFD for bad UTF-8."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    text = str(text)
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f",
             "\r": "\\r", "<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
             "\u2028": "\\u2028", "\u2029": "\\u2029"}
    out = []
    for ch in text:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def folder_msg(path, state):
    """The folder message of the mode without tray (no folder dialog), for a
    folder named as the test names it."""
    if str(path).startswith("/"):
        path = native_path(path)
    return ('{"op":"folder","path":' + jstr(path) + ',"picker":false,"picking":false,"state":'
            + jstr(state) + "}")


def changed_msg(path, data: bytes | None):
    if data is None:
        return '{"op":"changed","path":' + jstr(path) + ',"v":null,"data":null}'
    return ('{"op":"changed","path":' + jstr(path) + ',"v":"' + version(data)
            + '","data":' + data.decode() + "}")


def conflict_msg(id_, path, data: bytes | None):
    tail = ',"v":null,"data":null}' if data is None else (
        ',"v":"' + version(data) + '","data":' + data.decode() + "}")
    return '{"op":"conflict","id":' + str(id_) + ',"path":' + jstr(path) + tail


def wrote_msg(id_, path, data: bytes | None):
    v = "null" if data is None else '"' + version(data) + '"'
    return '{"id":' + str(id_) + ',"op":"wrote","path":' + jstr(path) + ',"v":' + v + "}"


def error_msg(id_, path, text):
    return '{"error":' + jstr(text) + ',"id":' + str(id_) + ',"op":"error","path":' + jstr(path) + "}"


def write_req(id_, path, data: bytes | None = None, base: str | None = None) -> bytes:
    """A write request with `data` inserted byte for byte (None: a delete)."""
    parts = [b'{"op":"write","id":', str(id_).encode(), b',"path":', json.dumps(path).encode()]
    if base is not None:
        parts += [b',"base":', json.dumps(base).encode()]
    if data is not None:
        parts += [b',"data":', data]
    return b"".join(parts) + b"}"


def expected_all(files: dict) -> str:
    """The snapshot text for one file or none (the order of several is free)."""
    assert len(files) <= 1
    body = ",".join(jstr(p) + ':{"v":"' + version(d) + '","data":' + d.decode() + "}"
                    for p, d in files.items())
    return '{"op":"all","files":{' + body + "}}"


def disk_profiles(root) -> dict:
    """Every profile-looking file below root (two or three path segments,
    hidden names left out) as {relative path: bytes}."""
    root = pathlib.Path(root)
    out = {}
    if not root.is_dir():
        return out
    for p in root.rglob("*"):
        rel = p.relative_to(root)
        if p.is_file() and not any(part.startswith(".") for part in rel.parts):
            out["/".join(rel.parts)] = p.read_bytes()
    return out


def tree(path) -> list:
    """Every entry below path (files with their bytes), to prove nothing moved."""
    path = pathlib.Path(path)
    return sorted((str(p.relative_to(path)), p.read_bytes() if p.is_file() else None)
                  for p in path.rglob("*"))


class Folder:
    """A temporary shared folder; `root` is its profiles folder."""

    def __init__(self, test, name="shared"):
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-files-"))
        test.addCleanup(self._remove)
        self.dir = self.base / name
        self.dir.mkdir()
        self.root = self.dir / PROFILES

    def _remove(self):
        for p in [self.base, *self.base.rglob("*")]:
            if p.is_dir() and not p.is_symlink():
                os.chmod(p, 0o755)
        shutil.rmtree(self.base, ignore_errors=True)

    def put(self, rel, data: bytes, mtime=None):
        p = self.root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p


class Program:
    """The program, headless, on one folder; stopped with SIGTERM then SIGKILL."""

    LISTENING = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Kelvane Overlay Connector "
                           + re.escape(APP_VERSION) + r" listening on 127\.0\.0\.1:4456 .*")

    def __init__(self, folder, prefix=()):
        end = time.monotonic() + 5
        while port_answers():
            if time.monotonic() > end:
                raise AssertionError(f"{HOST}:{PORT} is taken before the program starts")
            time.sleep(0.1)
        args = [*prefix, *command("--no-tray")]
        if folder is not None:
            args += ["--folder", native_path(folder)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()
        try:
            self._wait_started()
        except BaseException:
            self.stop()
            raise

    def _collect(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._cond.notify_all()

    def _wait_started(self):
        end = time.monotonic() + 10
        with self._cond:
            while not any(self.LISTENING.fullmatch(l) for l in self.lines):
                if time.monotonic() > end or self.proc.poll() is not None:
                    raise AssertionError("the program did not start; stderr:\n" + "\n".join(self.lines))
                self._cond.wait(0.1)
        while not port_answers():
            if time.monotonic() > end:
                raise AssertionError("the program logged its start but its port does not answer")
            time.sleep(0.05)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self._reader.join(timeout=5)
        self.proc.stderr.close()


def start(test, folder, prefix=()):
    program = Program(folder, prefix)
    test.addCleanup(program.stop)
    return program


def trace(test, pid, log, calls, failed_only=True):
    """strace on every thread of process `pid`, writing its `calls` (strace's
    trace= list; only the failed ones unless told otherwise, with the paths
    of descriptors) to `log`; returns once it is attached. Stopped by the
    test's cleanup, or earlier by calling what it returns."""
    if not shutil.which("strace"):
        test.fail("this test needs strace (Debian package strace)")
    which = ["-e", "status=failed"] if failed_only else ["-y"]
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-s", "512", "-o", str(log), "-p", str(pid), "-e",
         f"trace={calls}", *which],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        if tracer.poll() is None:
            tracer.terminate()
            try:
                tracer.wait(5)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait(5)
    test.addCleanup(stop)
    tasks = pathlib.Path(f"/proc/{pid}/task")
    end = time.monotonic() + 10
    while not all(int(re.search(r"TracerPid:\s*(\d+)", (t / "status").read_text()).group(1))
                  for t in tasks.iterdir()):
        test.assertLess(time.monotonic(), end, "strace did not attach")
        time.sleep(0.05)
    return stop


def run(coro, timeout=60.0):
    """Runs one asyncio scenario under a deadline, so no test can hang."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Panel:
    """One control panel connection to /files; every message is kept as text."""

    def __init__(self, ws):
        self.ws = ws
        self.inbox = asyncio.Queue()
        self.closed = None  # the ConnectionClosed error once the connection ends
        self._pump = asyncio.create_task(self._read())

    @classmethod
    async def open(cls, origin=PAGE_ORIGIN):
        ws = await asyncio.wait_for(
            websockets.connect(FILES_URL, origin=origin, max_size=None, ping_interval=None,
                               close_timeout=2, compression=None), 10)
        return cls(ws)

    async def _read(self):
        try:
            async for message in self.ws:
                await self.inbox.put(message)
        except websockets.ConnectionClosed as err:
            self.closed = err
        else:
            self.closed = self.ws.close_code
        await self.inbox.put(None)

    async def send(self, message):
        await self.ws.send(message)

    async def next(self, timeout=5.0, what="a message"):
        try:
            message = await asyncio.wait_for(self.inbox.get(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"no {what} within {timeout} s") from None
        if message is None:
            raise AssertionError(f"connection ended while waiting for {what}: {self.closed!r}")
        return message

    async def quiet(self, seconds):
        """Messages that arrive within `seconds` (expected: none)."""
        got = []
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            try:
                message = await asyncio.wait_for(self.inbox.get(), left)
            except asyncio.TimeoutError:
                break
            got.append(message if message is not None else f"<closed {self.closed!r}>")
            if message is None:
                break
        return got

    async def sync(self):
        """hello with sync once the folder state is settled (see `prime`);
        returns (folder message, snapshot text)."""
        await self.send('{"op":"hello","sync":true}')
        folder = await self.next(what="the folder message")
        snapshot = await self.next(what="the snapshot")
        return folder, snapshot

    async def close(self):
        await self.ws.close()
        try:
            await asyncio.wait_for(self._pump, 5)
        except asyncio.TimeoutError:
            self._pump.cancel()


async def prime():
    """Lets the program make its first refresh with a panel that greets
    without sync, so later greetings get exactly the folder message and the
    snapshot. Returns the two folder messages that panel got."""
    panel = await Panel.open()
    await panel.send('{"op":"hello"}')
    got = [await panel.next(what="the first folder message"),
           await panel.next(what="the greeting's folder message")]
    await panel.close()
    return got


async def synced_panels(count):
    """`count` panels, each syncing and ready; returns (panels, snapshots)."""
    panels, snapshots = [], []
    for _ in range(count):
        panel = await Panel.open()
        panels.append(panel)
        folder, snapshot = await panel.sync()
        assert json.loads(folder)["op"] == "folder", folder
        snapshots.append(snapshot)
    return panels, snapshots
