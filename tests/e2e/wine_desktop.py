"""A desktop for Windows programs under Wine: a private Xvfb display, the
openbox window manager (without one, closing Wine windows stalls), and a
wineserver started after DISPLAY is set, so that the programs it runs can
show windows there.

    with WineDesktop() as desk:
        desk.run("setup.exe", "/S")
        desk.reg_query(r"HKCU\\Software\\...", "DisplayName")
        desk.screenshot("shot.png")

Uses the prefix in WINEPREFIX when set, else a temporary one that is removed
again (with its Desktop, Documents and such as folders of its own, not links
to the Unix home folder as Wine makes them). Everything it starts is ended when the block is left. Run it inside the
tests' network namespace: Wine makes its sockets in the wineserver.
"""

import getpass
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

WINE_DIR = "/usr/lib/wine"


class WineDesktop:
    def __init__(self, screen="1280x800x24"):
        self.screen = screen
        self._own_prefix = not os.environ.get("WINEPREFIX")
        self.prefix = pathlib.Path(
            os.environ.get("WINEPREFIX") or tempfile.mkdtemp(prefix="kelvane-wine-desktop-")
        )
        self.display = None
        self._xvfb = None
        self._wm = None
        self.env = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        read_fd, write_fd = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp"],
                pass_fds=(write_fd,),
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            os.close(write_fd)
            write_fd = None
            # Xvfb writes its display number once it accepts clients.
            with os.fdopen(read_fd, "rb") as pipe:
                read_fd = None
                number = pipe.readline().strip()
        finally:
            for fd in (read_fd, write_fd):
                if fd is not None:
                    os.close(fd)
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode()
        self.env = {
            **os.environ,
            "DISPLAY": self.display,
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # No Mono or Gecko: asking for them stalls the prefix's creation.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LC_ALL": "C.UTF-8",
            "PATH": os.environ.get("PATH", "") + ":" + WINE_DIR,
        }
        self.env.pop("WAYLAND_DISPLAY", None)
        self._wm = subprocess.Popen(
            ["openbox", "--sm-disable"],
            env=self.env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self._wait(self._wm_running, 10, "openbox did not take the display")
        # A wineserver that runs without DISPLAY binds Wine's desktop to no
        # display at all: end it, and start one here.
        self._wineserver("-k", check=False)
        self._wineserver("-w", check=False)
        self._wineserver("-p")
        subprocess.run(
            ["wine64", "wineboot", "--init"],
            env=self.env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=120,
            check=True,
        )
        if self._own_prefix:
            self._keep_user_folders_inside()

    def _keep_user_folders_inside(self):
        """Wine links the user's Desktop, Documents and the like to the Unix
        home folder; in a prefix of its own they become folders of the
        prefix, so that what a test makes there stays in the prefix."""
        users = self.prefix / "drive_c" / "users" / getpass.getuser()
        for entry in users.iterdir():
            if entry.is_symlink():
                entry.unlink()
                entry.mkdir()

    def _wineserver(self, *args, check=True):
        subprocess.run(["wineserver", *args], env=self.env, timeout=60, check=check)

    def _wm_running(self):
        probe = subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
            env=self.env,
            capture_output=True,
            text=True,
        )
        return probe.returncode == 0 and "window id" in probe.stdout

    @staticmethod
    def _wait(ready, timeout, what):
        end = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > end:
                raise RuntimeError(what)
            time.sleep(0.1)

    def close(self):
        """Ends Wine's programs and server, the window manager and the
        display, and removes a prefix made here."""
        if self.env is not None:
            self._wineserver("-k", check=False)
            self._wineserver("-w", check=False)
        for proc in (self._wm, self._xvfb):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self._wm = self._xvfb = self.env = None
        if self._own_prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)

    # Windows programs

    def end_programs(self):
        """Ends every Windows program of the prefix (with Wine's own desktop
        processes, which hold the standard streams of the programs that
        started them) and starts a fresh server on the same display."""
        self._wineserver("-k", check=False)
        self._wineserver("-w", check=False)
        self._wineserver("-p")

    def command(self, program, *args):
        return ["wine64", str(program), *map(str, args)]

    def run(self, program, *args, timeout=60):
        """Runs a Windows program until it ends; returns the CompletedProcess
        with its output as text. The output goes through files, not pipes:
        processes it starts (Wine's desktop, a program a setup starts)
        inherit its handles, and a pipe would wait for them too."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run(
                self.command(program, *args),
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                timeout=timeout,
            )
            texts = []
            for f in (out, err):
                f.seek(0)
                texts.append(f.read().decode("utf-8", "replace"))
        return subprocess.CompletedProcess(proc.args, proc.returncode, *texts)

    def popen(self, program, *args, **kwargs):
        """Starts a Windows program and returns at once."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        return subprocess.Popen(self.command(program, *args), env=self.env, **kwargs)

    def processes(self, image):
        """Unix process ids of this prefix's running Windows programs whose
        file name is image (any case), as Wine shows them to the system."""
        found = []
        marker = f"WINEPREFIX={self.prefix}".encode()
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0].decode("utf-8", "replace")
                environ = (entry / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            name = argv0.replace("\\", "/").rsplit("/", 1)[-1]
            if name.lower() == image.lower() and marker in environ:
                found.append(int(entry.name))
        return found

    def reg_values(self, key):
        """A registry key's values as {name: data as text}; None when the key
        is missing."""
        done = self.run("reg", "query", key)
        if done.returncode != 0:
            return None
        # "    NAME    REG_TYPE    DATA"; names may hold spaces.
        values = {}
        for line in done.stdout.splitlines():
            m = re.fullmatch(r"\s+(.+?)\s+(REG_[A-Z_]+)(?:\s+(.*))?", line.rstrip("\r\n"))
            if m:
                values[m.group(1)] = m.group(3) or ""
        return values

    def reg_query(self, key, value):
        """One registry value's data as text, or None when the key or value
        is missing."""
        values = self.reg_values(key) or {}
        return next((data for name, data in values.items() if name.lower() == value.lower()), None)

    def reg_add(self, key, value, data):
        done = self.run("reg", "add", key, "/v", value, "/d", data, "/f")
        if done.returncode != 0:
            raise RuntimeError(f"reg add {key} {value} failed: {done.stdout}{done.stderr}")

    def unix_path(self, windows_path):
        """The Unix path of a path on one of the prefix's drives."""
        drive, rest = windows_path[0].lower(), windows_path[2:].lstrip("\\")
        root = os.path.realpath(self.prefix / "dosdevices" / f"{drive}:")
        return pathlib.Path(root, *rest.split("\\"))

    def user_folder(self, name):
        """A folder of the prefix's user as Windows names it (name is one of
        AppData\\Roaming, AppData\\Local, ...), and as a Unix path."""
        windows = f"C:\\users\\{getpass.getuser()}\\{name}"
        return windows, self.unix_path(windows)

    # The screen

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", str(path)], env=self.env, check=True, timeout=30)

    def wait_window(self, name=None, window_class=None, timeout=20):
        """The ids of the matching windows once one is shown; raises after
        timeout seconds without one."""
        end = time.monotonic() + timeout
        while not (found := self.find_windows(name, window_class)):
            if time.monotonic() > end:
                raise AssertionError(f"no window named {name!r} of class {window_class!r} within {timeout}s")
            time.sleep(0.2)
        return found

    def find_windows(self, name=None, window_class=None):
        """X window ids of the visible windows whose title or class matches
        (regular expressions)."""
        args = ["xdotool", "search", "--onlyvisible", "--all"]
        if name is not None:
            args += ["--name", name]
        if window_class is not None:
            args += ["--class", window_class]
        found = subprocess.run(args, env=self.env, capture_output=True, text=True)
        return [int(w) for w in found.stdout.split()]
