#!/usr/bin/env python3
"""Tray mode on a private desktop (Xvfb, a session bus, xfce4-panel as the
StatusNotifier host; tests/e2e/desktop.py): how long from exec until the icon
is registered with the panel, the resident memory once it idles, and how long
Quit from the menu takes. Prints `key value` lines for bench/run.sh.

Usage: tray.py STARTS BINARY

The first start runs on fresh settings (the first run, which also turns start
at login on); the STARTS that follow are later runs (setup done, start at
login off), the case of every day. A start whose icon does not appear within
ICON_TIMEOUT is ended, counted and replaced by another; more such starts than
STARTS, or a Quit that does not end the program with status 0, fails the run.
The program claims 127.0.0.1:4456: nothing else may hold it.
"""
import json
import os
import pathlib
import select
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/e2e"))
from desktop import Indicator, Session, wait_until  # noqa: E402

SETTINGS = "Kelvane Overlay Connector/settings.json"
AUTOSTART = "autostart/kelvane-overlay-connector.desktop"
QUIT = "Quit Kelvane Overlay Connector"
ROWS = 12
REGISTERED = "member=StatusNotifierItemRegistered"
# Far beyond a normal start (well under a second).
ICON_TIMEOUT = 10.0


def fail(message):
    print(f"tray: {message}", file=sys.stderr)
    sys.exit(1)


def rss(pid):
    """VmRSS, RssAnon and RssFile of the process, in bytes."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "RssAnon", "RssFile"):
            fields[key] = int(value.split()[0]) * 1024
    return fields


class Registrations:
    """The watcher's StatusNotifierItemRegistered signals as a bus monitor
    sees them, each with the moment its line arrived. The monitor flushes
    every message, so the moment is the signal's, not a poll's."""

    def __init__(self, session):
        self.proc = session.spawn(
            ["dbus-monitor", "--session",
             "type='signal',interface='org.kde.StatusNotifierWatcher',"
             "member='StatusNotifierItemRegistered'"],
            stdout=subprocess.PIPE)
        self.fd = self.proc.stdout.fileno()
        self.pending = b""
        self.in_signal = None
        # The monitor's own NameAcquired/NameLost lines show it is listening.
        self._lines(session.timeout, lambda line, _t: b"NameLost" in line)

    def _lines(self, timeout, done):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return None
            arrived = time.monotonic()
            chunk = os.read(self.fd, 65536)
            if not chunk:
                fail("the bus monitor ended")
            self.pending += chunk
            *lines, self.pending = self.pending.split(b"\n")
            for line in lines:
                result = done(line, arrived)
                if result:
                    return result

    def next(self, timeout):
        """(arrival, "busname/path") of the next registration, or None."""

        def match(line, arrived):
            if REGISTERED.encode() in line:
                self.in_signal = arrived
            elif self.in_signal is not None and line.strip().startswith(b'string "'):
                service = line.strip()[len('string "'):-1].decode()
                at, self.in_signal = self.in_signal, None
                return at, service
            return None

        return self._lines(timeout, match)


def wait_exit(proc, timeout):
    """The exit status and the moment the process ended (a pidfd wakes up at
    the exit itself, not at the next poll)."""
    fd = os.pidfd_open(proc.pid)
    try:
        ready, _, _ = select.select([fd], [], [], timeout)
        ended = time.monotonic()
    finally:
        os.close(fd)
    if not ready:
        return None, None
    return proc.wait(), ended


class Bench:
    def __init__(self, session, binary):
        self.session = session
        self.binary = binary
        self.config = pathlib.Path(session.env["XDG_CONFIG_HOME"])
        self.scratch = pathlib.Path(session.root) / "scratch"
        self.scratch.mkdir()
        # Nothing the program opens may reach a real browser.
        opener = self.scratch / "opener"
        opener.write_text("#!/bin/sh\nexit 0\n")
        opener.chmod(0o755)
        self.env = dict(session.env, BROWSER=str(opener))
        self.monitor = Registrations(session)
        self.no_icon = []  # (start, its standard error)
        self.current = 0

    def first_run_settings(self):
        shutil.rmtree(self.config / pathlib.Path(SETTINGS).parent, ignore_errors=True)
        (self.config / AUTOSTART).unlink(missing_ok=True)

    def later_run_settings(self):
        settings = self.config / SETTINGS
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text(json.dumps({"setupDone": True}))
        (self.config / AUTOSTART).unlink(missing_ok=True)

    def one_start(self, n):
        """One start to Quit: a dict of what it took."""
        self.current = n
        log = open(self.scratch / f"stderr-{n}.txt", "w+", encoding="utf-8")
        start = time.monotonic()
        proc = self.session.spawn([self.binary], env=self.env, stderr=log, cwd=self.scratch)
        seen = self.monitor.next(ICON_TIMEOUT)
        if seen is None:
            # Counted, not fatal: a start without an icon is a finding to
            # show, and the run goes on to its count of good starts. (Seen in
            # a few per cent of starts: the indicator library can ask for the
            # watcher before it has its bus connection, and never asks again.)
            self.end(proc)
            log.seek(0)
            self.no_icon.append((n, log.read().strip()))
            log.close()
            return None
        registered, service = seen
        bus_name, _, _ = service.partition("/")
        item_path = service[len(bus_name):]
        menu_path = self.session.get_property(bus_name, item_path,
                                              "org.kde.StatusNotifierItem", "Menu")
        indicator = Indicator(bus_name, item_path, menu_path)
        reads = 0

        def menu_complete():
            nonlocal reads
            reads += 1
            entries = self.session.menu(indicator)
            return entries if len(entries) == ROWS else None

        entries = wait_until(menu_complete, self.session.timeout, f"a menu of {ROWS} rows")
        menu_read = time.monotonic()
        # Checked after the timing: the icon is the program's, and the panel
        # lists it.
        owner = self.session.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                   bus_name)[0]
        if owner != proc.pid:
            self.give_up(proc, log, f"the registered icon {service} is not the program's")
        if service not in self.session.registered_items():
            self.give_up(proc, log, f"{service} is not among the watcher's items")

        time.sleep(max(0.0, registered + 1.0 - time.monotonic()))
        memory = rss(proc.pid)

        quit_id = next((e["id"] for e in entries if e["label"] == QUIT), None)
        if quit_id is None:
            self.give_up(proc, log, f"no {QUIT!r} row")
        clicked = time.monotonic()
        self.session.click(indicator, quit_id)
        status, ended = wait_exit(proc, self.session.timeout)
        if status != 0:
            self.give_up(proc, log, f"Quit ended the program with status {status}")
        wait_until(lambda: not self.session.registered_items(), self.session.timeout,
                   "the watcher to forget the icon")
        log.close()
        return {
            "icon_ms": (registered - start) * 1e3,
            "menu_ms": (menu_read - start) * 1e3,
            "menu_at_once": reads == 1,
            "rss": memory["VmRSS"],
            "anon": memory["RssAnon"],
            "file": memory["RssFile"],
            "quit_ms": (ended - clicked) * 1e3,
        }

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def give_up(self, proc, log, message):
        self.end(proc)
        log.seek(0)
        fail(f"start {self.current}: {message} (exit {proc.returncode}); "
             f"its standard error:\n{log.read()}")

    def call_cost_ms(self, rounds=10):
        """What one gdbus call costs on its own: part of the Quit figure."""
        times = []
        for _ in range(rounds):
            before = time.monotonic()
            self.session.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetId")
            times.append((time.monotonic() - before) * 1e3)
        return statistics.median(times)


def main():
    if len(sys.argv) != 3:
        fail("usage: tray.py STARTS BINARY")
    starts, binary = int(sys.argv[1]), os.path.abspath(sys.argv[2])
    with Session(panel=True) as session:
        bench = Bench(session, binary)
        attempt = 0

        def good_start(prepare):
            nonlocal attempt
            while len(bench.no_icon) <= starts:
                prepare()
                result = bench.one_start(attempt)
                attempt += 1
                if result is not None:
                    return result
            fail(f"{len(bench.no_icon)} starts showed no icon; the last one's standard "
                 f"error:\n{bench.no_icon[-1][1]}")

        first = good_start(bench.first_run_settings)
        if not (bench.config / AUTOSTART).exists():
            fail("the first run did not turn start at login on")
        later = []
        for _ in range(starts):
            later.append(good_start(bench.later_run_settings))
            if (bench.config / AUTOSTART).exists():
                fail("a later run turned start at login on")
        call = bench.call_cost_ms()
    for n, stderr in bench.no_icon:
        print(f"tray: start {n} showed no icon within {ICON_TIMEOUT:.0f} s; its standard "
              f"error: {stderr or '(empty)'}", file=sys.stderr)

    def med(key):
        return statistics.median(r[key] for r in later)

    print(f"tray.starts {starts}")
    print(f"tray.attempts {attempt}")
    print(f"tray.no_icon_starts {len(bench.no_icon)}")
    print(f"tray.first_run_icon_ms {first['icon_ms']:.2f}")
    print(f"tray.first_run_rss_bytes {first['rss']}")
    print(f"tray.startup_ms {med('icon_ms'):.2f}")
    print(f"tray.startup_max_ms {max(r['icon_ms'] for r in later):.2f}")
    print(f"tray.menu_ms {med('menu_ms'):.2f}")
    print(f"tray.menu_at_once {sum(r['menu_at_once'] for r in later)}")
    print(f"tray.idle_rss_bytes {med('rss'):.0f}")
    print(f"tray.idle_rss_anon_bytes {med('anon'):.0f}")
    print(f"tray.idle_rss_file_bytes {med('file'):.0f}")
    print(f"tray.quit_ms {med('quit_ms'):.2f}")
    print(f"tray.quit_max_ms {max(r['quit_ms'] for r in later):.2f}")
    print(f"tray.gdbus_call_ms {call:.2f}")


if __name__ == "__main__":
    main()
