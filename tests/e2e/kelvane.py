"""Runs the real program on its fixed address for end-to-end tests, and small
loopback peers (raw HTTP, closed ports, plain web servers) to talk to it."""

import asyncio
import ctypes
import http.server
import json
import os
import pathlib
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST = "127.0.0.1"
PORT = 4456
REPO = pathlib.Path(__file__).resolve().parents[2]

APP_NAME = "Kelvane Overlay Connector"
# As the build has them: the project's version, and the room for a close
# reason in a close frame.
APP_VERSION = re.search(r"^project\(\S+ VERSION (\S+)", (REPO / "CMakeLists.txt").read_text(),
                        re.M).group(1)
CLOSE_REASON_LIMIT = int(re.search(r"kMaxCloseReason = (\d+);",
                                   (REPO / "src/wsconn/ws_conn.h").read_text()).group(1))
STATUS_TEXT = f"{APP_NAME} {APP_VERSION} is running.\n"
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
PAGE_ORIGIN = "http://localhost:3000"


def binary():
    path = os.environ.get("KELVANE_BIN") or str(REPO / "build/debug/kelvane-overlay-connector")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"no program to test at {path}; build it or set KELVANE_BIN")
    return path


def runner():
    """What runs the binary: KELVANE_RUNNER (wine64 for the Windows build),
    else nothing."""
    return shlex.split(os.environ.get("KELVANE_RUNNER", ""))


def command(*args):
    return [*runner(), binary(), *args]


def windows():
    """The binary under test is the Windows build, run under Wine."""
    return binary().endswith(".exe")


def native_path(path):
    """A path as the program under test names it: Wine shows the Unix root
    as drive Z:."""
    path = str(path)
    return "Z:" + path.replace("/", "\\") if windows() else path


def port_answers(timeout=0.5):
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout):
            return True
    except OSError:
        return False


def wait_port_free(deadline=5.0):
    """A leftover from an earlier test would turn every start into a second
    instance, so say so plainly instead."""
    end = time.monotonic() + deadline
    while port_answers():
        if time.monotonic() > end:
            raise AssertionError(f"{HOST}:{PORT} is already taken before the test starts")
        time.sleep(0.1)


def no_display_env():
    """The environment without a desktop: start-up messages go to standard
    error instead of a dialog that a test would have to dismiss."""
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


class Program:
    """One run of the binary with its standard error collected line by line.
    `wrapper` is a command line that the program's own is appended to."""

    def __init__(self, *args, env=None, wrapper=()):
        self.args = args
        # A shared folder named on the command line is relative to the working
        # folder; keep whatever the program makes there out of the work tree.
        self.cwd = tempfile.mkdtemp(prefix="kelvane-e2e-")
        self.proc = subprocess.Popen(
            [*wrapper, *command(*args)],
            cwd=self.cwd,
            env=env if env is not None else no_display_env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._cond = threading.Condition()
        self._err = []
        self._out = []
        self._readers = [
            threading.Thread(target=self._collect, args=(self.proc.stderr, self._err), daemon=True),
            threading.Thread(target=self._collect, args=(self.proc.stdout, self._out), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _collect(self, stream, into):
        for raw in stream:
            with self._cond:
                # Windows writes its text streams with CR LF line ends.
                into.append(raw.decode("utf-8", "replace").replace("\r\n", "\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stderr_lines(self):
        with self._cond:
            return [line.rstrip("\n") for line in self._err]

    @property
    def stderr(self):
        with self._cond:
            return "".join(self._err)

    def wait_for_line(self, pattern, timeout=10.0, start=0):
        """First stderr line at index >= start that matches the whole pattern;
        returns (index, match)."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self._err)):
                    m = rx.fullmatch(self._err[i].rstrip("\n"))
                    if m:
                        return i, m
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._readers_alive()):
                    raise AssertionError(
                        f"no stderr line matching {pattern!r} within {timeout}s; "
                        f"exit status {self.proc.poll()}; stderr so far:\n{''.join(self._err)}"
                    )
                self._cond.wait(min(left, 0.2))

    def _readers_alive(self):
        return any(t.is_alive() for t in self._readers)

    def wait_exit(self, timeout=15.0):
        status = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        for t in self._readers:
            t.join(timeout=5)
        # A stream that another process still holds open (one the program
        # started, under Wine) keeps its reader waiting, and closing the
        # stream would wait for that reader: such a stream is left to the
        # garbage collector.
        if not self._readers_alive():
            self.proc.stdout.close()
            self.proc.stderr.close()
        shutil.rmtree(self.cwd, ignore_errors=True)


def start(test, *args, wrapper=()):
    """Starts the program headless on its fixed port, stopped when the test ends."""
    wait_port_free()
    program = Program("--no-tray", *args, wrapper=wrapper)
    test.addCleanup(program.stop)
    program.wait_for_line(LOG_PREFIX + re.escape(f"{APP_NAME} {APP_VERSION} listening on {HOST}:{PORT}") + r" .*")
    end = time.monotonic() + 5
    while not port_answers():
        if time.monotonic() > end:
            raise AssertionError(f"the program logged its start but {HOST}:{PORT} does not answer")
        time.sleep(0.05)
    return program


def require_tools(*tools):
    """Skips the test class when a desktop tool it drives is missing."""
    for tool in tools:
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is not installed")


def wait_for_setting(path, key, value, timeout=10):
    """Waits until the settings file at `path` holds `value` under `key`:
    the program saves it from a copy on a thread of its own, after the
    panels and the menu are told."""
    end = time.monotonic() + timeout
    while True:
        try:
            got = json.loads(pathlib.Path(path).read_text()).get(key)
        except FileNotFoundError:
            got = None
        if got == value:
            return
        if time.monotonic() > end:
            raise AssertionError(f"settings hold {key} = {got!r}, not {value!r}")
        time.sleep(0.05)


def run(coro, timeout=30.0):
    """Runs one asyncio scenario with a deadline so that no test can hang."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


# Raw HTTP, for exact bytes.

class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) as sent
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None


def read_head(sock, buf=b""):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed before a whole response head; got {buf!r}")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


def parse_head(raw_head):
    lines = raw_head.decode("latin-1").split("\r\n")
    version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
    headers = []
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
    return int(status), reason, headers


def read_response(sock):
    """One response with a Content-Length body, or a body up to the close."""
    raw_head, rest = read_head(sock)
    status, reason, headers = parse_head(raw_head)
    length = next((int(v) for n, v in headers if n.lower() == "content-length"), None)
    body = rest
    while length is None or len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return Response(status, reason, headers, body, raw_head)


def connect(timeout=15.0):
    return socket.create_connection((HOST, PORT), timeout=timeout)


def exchange(request, timeout=15.0):
    with connect(timeout) as sock:
        sock.sendall(request)
        return read_response(sock)


def read_to_close(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


# Loopback peers that are not OBS.

def closed_port(family=socket.AF_INET, host=HOST):
    """A port on which nothing listens (bound, then released)."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class WebServer:
    """A plain HTTP server on a loopback port answering every GET with one status."""

    def __init__(self, status, body=b"hello\n", host=HOST, port=0):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


class Acceptor:
    """A loopback listener whose thread hands each accepted connection to
    on_accept. Subclasses set up what on_accept needs before calling
    __init__, since the thread starts there."""

    def __init__(self, port=0, backlog=8):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, port))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.on_accept(conn)

    def on_accept(self, conn):
        raise NotImplementedError


class SilentListener(Acceptor):
    """Accepts connections and never answers."""

    def __init__(self, port=0):
        self.accepted = []
        super().__init__(port)

    def on_accept(self, conn):
        self.accepted.append(conn)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=5)
        for c in self.accepted:
            c.close()


# What the running program holds, from /proc (Linux).

def raise_fd_limit(wanted=8192):
    """Raises the soft descriptor limit of this process, and so of the
    programs it starts, to `wanted` (or the hard limit when lower)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def held(pid):
    """(open descriptors, threads) of a running process."""
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def resident(pid):
    """(resident memory now, its peak so far) of a running process, in bytes
    (VmRSS and VmHWM)."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def descriptor_targets(pid):
    """What each open descriptor names, for messages about leaks."""
    out = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            out.append(f"{fd} -> {os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    return out


def settled_held(pid, still=0.5, deadline=10.0):
    """(descriptors, threads) once the reading has stayed the same for
    `still` seconds: connections of a moment ago may still be ending."""
    end = time.monotonic() + deadline
    last, since = held(pid), time.monotonic()
    while time.monotonic() - since < still and time.monotonic() < end:
        time.sleep(0.05)
        now = held(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def wait_held(pid, baseline, deadline=15.0):
    """Polls until the process holds no more (descriptors, threads) than
    `baseline`, or the deadline passes; returns the last reading."""
    end = time.monotonic() + deadline
    while True:
        now = held(pid)
        if (now[0] <= baseline[0] and now[1] <= baseline[1]) or time.monotonic() > end:
            return now
        time.sleep(0.1)


# Shared-folder helpers for the load and fault tests.

def snapshot_versions(message: str) -> dict:
    """The files of a shared-folder snapshot ("all") as {path: version}."""
    doc = json.loads(message)
    if doc.get("op") != "all" or list(doc) != ["op", "files"]:
        raise AssertionError(f"not a snapshot: {message[:300]}")
    return {path: entry["v"] for path, entry in doc["files"].items()}


def report(text):
    """Prints measured figures under the running test's name (with -v)."""
    print(f"\n    figures: {text}", file=sys.stderr, flush=True)


def swap_paths(a, b):
    """Swaps two paths in one step (renameat2 RENAME_EXCHANGE), so nothing
    watching ever sees neither of them."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(a), None, str(b))
