"""Start-up: claiming the fixed port from whoever holds it, the command line,
and the headless log."""

import datetime
import getpass
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import kelvane as k

ALREADY_RUNNING = ("Kelvane Overlay Connector is already running",
                   "Look for its icon in the system tray (bottom right of the screen; "
                   "you may need to click the ^ arrow).")
COULD_NOT_START = ("Kelvane Overlay Connector couldn't start",
                   "Another program on this computer is using port 4456. "
                   "Restart the computer and try again.")
NOT_HEADLESS_STATUS = 2  # tray mode without a display to show the icon on

def status_body():
    return k.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5).body


def private_config_env(test):
    """No display, and a configuration folder of the test's own, where the
    tray mode keeps its settings and log."""
    config = tempfile.mkdtemp(prefix="kelvane-config-")
    test.addCleanup(shutil.rmtree, config, True)
    return {**k.no_display_env(), "XDG_CONFIG_HOME": config}


def tray_log_lines(env):
    """The tray's log: in the test's own configuration folder, or for the
    Windows build in the Wine prefix's application data, which the whole run
    shares (so a test reads what its own start added)."""
    if k.windows():
        config = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", getpass.getuser(),
                              "AppData", "Roaming")
    else:
        config = env["XDG_CONFIG_HOME"]
    try:
        with open(os.path.join(config, "Kelvane Overlay Connector", "connector.log"),
                  encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class SecondStart(unittest.TestCase):
    def test_second_instance_leaves_the_first_alone(self):
        first = k.start(self)
        for args in (("--no-tray",), ("--no-tray", "--folder", "elsewhere"), ()):
            with self.subTest(args=args):
                second = k.Program(*args)
                self.addCleanup(second.stop)
                self.assertEqual(second.wait_exit(), 0, second.stderr)
                for text in ALREADY_RUNNING:
                    self.assertIn(text, second.stderr)
                self.assertNotIn("listening on", second.stderr)
                self.assertIsNone(first.proc.poll())
                self.assertEqual(status_body(), k.STATUS_TEXT.encode())
        self.assertEqual(len(first.stderr_lines), 1, first.stderr)


class ForeignHolder(unittest.TestCase):
    def assertCouldNotStart(self, program):
        self.assertEqual(program.wait_exit(20), 1, program.stderr)
        for text in COULD_NOT_START:
            self.assertIn(text, program.stderr)
        self.assertNotIn("listening on", program.stderr)

    def test_unrecognised_owner(self):
        cases = [
            ("another program", b"Some other program 1.0\n"),
            ("name without a following space", b"Kelvane Overlay Connector\n"),
            ("name glued to the version",
             f"Kelvane Overlay Connector{k.APP_VERSION} is running.\n".encode()),
            ("name after the first 512 bytes",
             b"x" * 512 + f"Kelvane Overlay Connector {k.APP_VERSION}\n".encode()),
            # Answers like the predecessor, but is no process of that name: it
            # survives the attempt to end it and still holds the port.
            ("predecessor's answer from a process that cannot be ended",
             b"Kelvane OBS Connector 2.0 is running.\n"),
        ]
        for name, body in cases:
            with self.subTest(name):
                k.wait_port_free()
                holder = k.WebServer(200, body, port=k.PORT)
                try:
                    program = k.Program("--no-tray")
                    self.addCleanup(program.stop)
                    self.assertCouldNotStart(program)
                    self.assertEqual(status_body(), body)
                finally:
                    holder.close()

    def test_owner_that_never_answers(self):
        k.wait_port_free()
        holder = k.SilentListener(port=k.PORT)
        try:
            program = k.Program("--no-tray")
            self.addCleanup(program.stop)
            self.assertCouldNotStart(program)
        finally:
            holder.close()


class Predecessor(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        # The predecessor's processes are found by their executable's name, so
        # a port holder built for the same OS stands in for it under that name.
        name = "Kelvane OBS Connector.exe" if k.windows() else "Kelvane OBS Connector"
        self.exe = os.path.join(tmp.name, name)
        suffix = ".exe" if k.windows() else ""
        shutil.copy(os.path.join(os.path.dirname(k.binary()), "kelvane-port-holder" + suffix), self.exe)

    def start_holder(self, body):
        k.wait_port_free()
        holder = subprocess.Popen([*k.runner(), self.exe, body], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self._reap, holder)
        self.assertEqual(holder.stdout.readline().rstrip(b"\r\n"), b"serving")
        self.assertEqual(status_body(), body.encode())
        return holder

    def test_predecessor_is_ended_and_the_port_taken_over(self):
        legacy = self.start_holder("Kelvane OBS Connector 2.0 is running.\n")
        program = k.Program("--no-tray")
        self.addCleanup(program.stop)
        program.wait_for_line(k.LOG_PREFIX + ".* listening on 127.0.0.1:4456 .*", timeout=15)
        # Killed on Linux; on Windows, terminated with exit code 1.
        self.assertEqual(legacy.wait(timeout=10), 1 if k.windows() else -signal.SIGKILL)
        self.assertEqual(status_body(), k.STATUS_TEXT.encode())

    def test_owner_is_judged_by_its_answer_not_its_name(self):
        holder = self.start_holder("Some other program 1.0\n")
        program = k.Program("--no-tray")
        self.addCleanup(program.stop)
        self.assertEqual(program.wait_exit(20), 1, program.stderr)
        self.assertIsNone(holder.poll(), "a port holder that did not answer as the predecessor was ended")
        self.assertEqual(status_body(), b"Some other program 1.0\n")

    @staticmethod
    def _reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=5)
        proc.stdout.close()


class CommandLine(unittest.TestCase):
    def test_headless_start_line(self):
        cases = [
            (["--no-tray"], '""'),
            (["--no-tray", "--folder"], '""'),
            (["--no-tray", "folder"], '""'),
            (["--no-tray", "--folder=folder"], '""'),
            (["--no-tray", "--FOLDER", "folder"], '""'),
            (["--no-tray", "--folder", "C:\\Profiles"], '"C:\\\\Profiles"'),
            # Outside the ANSI code page on Windows, and whole as UTF-8.
            (["--no-tray", "--folder", "D:\\Jörg ✓"], '"D:\\\\Jörg ✓"'),
            (["--no-tray", "--folder", "rel/dir", "extra"], '"rel/dir"'),
            (["--no-tray", "--folder", 'say "hi"'], '"say \\"hi\\""'),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                k.wait_port_free()
                program = k.Program(*args)
                self.addCleanup(program.stop)
                _, m = program.wait_for_line(
                    r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) " +
                    re.escape(f"Kelvane Overlay Connector {k.APP_VERSION} listening on 127.0.0.1:4456 "
                              f"(shared folder: {shown})"))
                logged = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")
                # Local time, not UTC or another zone.
                self.assertLess(abs((logged - datetime.datetime.now()).total_seconds()), 120)
                self.assertEqual(status_body(), k.STATUS_TEXT.encode())
                program.stop()

    def test_anything_else_is_not_headless(self):
        cases = [[], ["--folder", "X", "--no-tray"], ["--NO-TRAY"], ["--no-tray=1"],
                 ["X", "--no-tray"]]
        for args in cases:
            with self.subTest(args=args):
                k.wait_port_free()
                program = k.Program(*args, env=private_config_env(self))
                self.addCleanup(program.stop)
                self.assertEqual(program.wait_exit(), NOT_HEADLESS_STATUS, program.stderr)
                self.assertNotIn("listening on", program.stderr)
                self.assertEqual(len(program.stderr_lines), 1, program.stderr)
                self.assertIn("--no-tray", program.stderr)


class TrayStartFailures(unittest.TestCase):
    """A start in tray mode that fails is in the log a user can send along,
    not only in a box."""

    def test_failures_are_logged(self):
        busy = ": ".join(COULD_NOT_START)
        no_icon = "can't show its tray icon (no display"
        cases = [("port busy", True, 1, busy), ("no display", False, NOT_HEADLESS_STATUS, no_icon)]
        for name, holder_there, status, line in cases:
            if name == "no display" and k.windows():
                continue  # Windows always has a desktop to show the icon on
            with self.subTest(name):
                k.wait_port_free()
                holder = k.WebServer(200, b"Some other program 1.0\n", port=k.PORT) \
                    if holder_there else None
                try:
                    env = private_config_env(self)
                    before = len(tray_log_lines(env))
                    program = k.Program(env=env)
                    self.addCleanup(program.stop)
                    self.assertEqual(program.wait_exit(20), status, program.stderr)
                    logged = tray_log_lines(env)[before:]
                    self.assertEqual(len(logged), 1, logged)
                    self.assertRegex(logged[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
                    self.assertIn(line, logged[0])
                finally:
                    if holder:
                        holder.close()

    def test_headless_failures_write_no_tray_log(self):
        k.wait_port_free()
        holder = k.WebServer(200, b"Some other program 1.0\n", port=k.PORT)
        try:
            env = private_config_env(self)
            program = k.Program("--no-tray", env=env)
            self.addCleanup(program.stop)
            self.assertEqual(program.wait_exit(20), 1, program.stderr)
            self.assertFalse(os.path.exists(os.path.join(env["XDG_CONFIG_HOME"],
                                                         "Kelvane Overlay Connector")))
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
