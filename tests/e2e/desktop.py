"""A private desktop session for tray tests: a virtual X display (Xvfb), a
session D-Bus, optionally a StatusNotifier host (xfce4-panel with its
status tray) and a notification daemon (dunst), and HOME and the XDG
folders in a temp dir. Helpers read and
click the tray menu over dbusmenu, drive dialogs with xdotool and take
screenshots. Every wait has a time-out, and leaving the session ends every
process started in it, also the ones D-Bus started on its own."""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""

# Notifications stay until closed, top right, large enough to read whole.
DUNST_CONFIG = """[global]
    monitor = 0
    follow = none
    origin = top-right
    offset = 20x60
    width = 640
    height = 400
    frame_width = 2
    font = DejaVu Sans 11
    format = "<b>%s</b>\\n%b"
    word_wrap = yes
    icon_position = left
    max_icon_size = 48
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
ITEM_ROOT = "/org/ayatana/NotificationItem"
MARKER = "KELVANE_DESKTOP_SESSION"


class DesktopError(RuntimeError):
    pass


def wait_until(probe, timeout, what):
    """The first truthy result of probe(), polled until the time-out."""
    end = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > end:
            raise DesktopError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


# --- GVariant text, as gdbus prints it -------------------------------------

_TOKEN = re.compile(
    r"""\s*(?:
      (?P<str>'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")
    | (?P<typed>@[^\s\[\](){}<>,:]+)
    | (?P<num>-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)
    | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
    | (?P<punct>[\[\](){}<>,:])
    )""",
    re.VERBOSE,
)
_TYPE_WORDS = {"byte", "int16", "uint16", "int32", "uint32", "int64", "uint64", "handle",
               "double", "objectpath", "signature", "string"}


def _tokens(text):
    pos = 0
    text = text.strip()
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise DesktopError(f"cannot read GVariant text at {text[pos:pos + 40]!r}")
        pos = m.end()
        yield next((k, v) for k, v in m.groupdict().items() if v is not None)


def _unquote(s):
    body = s[1:-1]
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def parse_gvariant(text):
    """The value of gdbus's output: tuples, arrays (lists), dicts, variants
    (unwrapped), strings, numbers and booleans."""
    tokens = list(_tokens(text))
    pos = 0

    def peek():
        return tokens[pos] if pos < len(tokens) else (None, None)

    def take(expected=None):
        nonlocal pos
        kind, value = peek()
        if expected is not None and value != expected:
            raise DesktopError(f"expected {expected!r} in GVariant text, got {value!r}")
        pos += 1
        return kind, value

    def items(close, pairs=False):
        out = {} if pairs else []
        while peek()[1] != close:
            key = value()
            if pairs:
                take(":")
                out[key] = value()
            else:
                out.append(key)
            if peek()[1] == ",":
                take(",")
        take(close)
        return out

    def value():
        kind, tok = take()
        while kind == "typed" or (kind == "word" and tok in _TYPE_WORDS):
            kind, tok = take()
        if kind == "str":
            return _unquote(tok)
        if kind == "num":
            return float(tok) if any(c in tok for c in ".eE") else int(tok)
        if kind == "word":
            if tok in ("true", "false"):
                return tok == "true"
            if tok == "nothing":
                return None
            if tok == "just":
                return value()
            raise DesktopError(f"unknown word {tok!r} in GVariant text")
        if tok == "(":
            return tuple(items(")"))
        if tok == "[":
            return items("]")
        if tok == "{":
            return items("}", pairs=True)
        if tok == "<":
            inner = value()
            take(">")
            return inner
        raise DesktopError(f"unexpected {tok!r} in GVariant text")

    result = value()
    if pos != len(tokens):
        raise DesktopError(f"trailing GVariant text: {text!r}")
    return result


# --- The session ------------------------------------------------------------


class Indicator:
    """Where a tray icon lives on the bus."""

    def __init__(self, bus_name, item_path, menu_path):
        self.bus_name = bus_name
        self.item_path = item_path
        self.menu_path = menu_path

    def __repr__(self):
        return f"Indicator({self.bus_name} {self.item_path} menu {self.menu_path})"


class Session:
    """with Session(panel=True) as s: s.spawn([...]) runs a program inside."""

    def __init__(self, panel=True, screen="1280x1024x24", timeout=15.0):
        self.want_panel = panel
        self.screen = screen
        self.timeout = timeout
        self.procs = []
        self.root = None
        self.env = None
        self.display = None

    # Start and stop.

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-desktop-"))
        home = self.root / "home"
        folders = {
            "XDG_CONFIG_HOME": home / ".config",
            "XDG_DATA_HOME": home / ".local/share",
            "XDG_CACHE_HOME": home / ".cache",
            "XDG_STATE_HOME": home / ".local/state",
            "XDG_RUNTIME_DIR": self.root / "runtime",
        }
        for folder in [home, *folders.values()]:
            folder.mkdir(parents=True, exist_ok=True)
        os.chmod(folders["XDG_RUNTIME_DIR"], 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "GTK_", "GDK_")) and
               k not in ("DISPLAY", "SESSION_MANAGER")}
        env.update({k: str(v) for k, v in folders.items()})
        env.update(HOME=str(home), NO_AT_BRIDGE="1", GDK_GL="disable", GDK_BACKEND="x11",
                   XDG_DATA_DIRS="/usr/local/share:/usr/share",
                   XDG_CONFIG_DIRS="/etc/xdg")
        # Every process of the session carries this, also the ones the bus
        # starts: the teardown finds them all by it.
        env[MARKER] = str(self.root)
        self.env = env

        self._start_display()
        self._start_bus()
        if self.want_panel:
            self.start_panel()

    def _start_display(self):
        read_end, write_end = os.pipe()
        try:
            self._spawn_raw(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen,
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,))
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as pipe:
            line = self._read_line(pipe, "Xvfb's display number")
        self.display = f":{int(line)}"
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        proc = self._spawn_raw(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=1"], stdout=subprocess.PIPE)
        address = self._read_line(proc.stdout, "the session bus address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def start_panel(self):
        """xfce4-panel with its status tray, the StatusNotifier host."""
        xml = (pathlib.Path(self.env["XDG_CONFIG_HOME"]) /
               "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml")
        xml.parent.mkdir(parents=True, exist_ok=True)
        xml.write_text(PANEL_CONFIG)
        self.spawn(["xfce4-panel", "--disable-wm-check"])
        wait_until(lambda: self.name_has_owner(WATCHER), self.timeout,
                   "the panel's StatusNotifier watcher")

    def start_notification_daemon(self):
        """dunst as the session's notification service."""
        config = pathlib.Path(self.env["XDG_CONFIG_HOME"]) / "dunst/dunstrc"
        config.parent.mkdir(parents=True, exist_ok=True)
        config.write_text(DUNST_CONFIG)
        self.spawn(["dunst", "-config", str(config)])
        wait_until(lambda: self.name_has_owner(NOTIFICATIONS), self.timeout,
                   "dunst on the bus")

    def notification_count(self, which):
        """dunst's number of notifications 'displayed', 'waiting' or in 'history'."""
        return int(self.tool(["dunstctl", "count", which]))

    def notification_history(self):
        """The notifications dunst has closed, each as {field: value}."""
        data = json.loads(self.tool(["dunstctl", "history"]))["data"]
        return [{key: field["data"] for key, field in entry.items()} for entry in data[0]]

    def _read_line(self, stream, what):
        # A blocking read, bounded: the caller's clean-up ends the writer.
        box = []
        reader = threading.Thread(target=lambda: box.append(stream.readline()), daemon=True)
        reader.start()
        reader.join(self.timeout)
        if not box or not box[0].strip():
            raise DesktopError(f"no {what} within {self.timeout} s")
        return box[0].strip()

    def _spawn_raw(self, args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(args, env=self.env, start_new_session=True, text=True, **kwargs)
        self.procs.append(proc)
        return proc

    def spawn(self, args, env=None, **kwargs):
        """A program in the session (its own process group), ended with it."""
        if env is None:
            return self._spawn_raw(args, **kwargs)
        saved, self.env = self.env, env
        try:
            return self._spawn_raw(args, **kwargs)
        finally:
            self.env = saved

    def env_without_host(self):
        """The session's environment with a bus of its own that has no
        StatusNotifier watcher: a tray icon started with it falls back to an
        XEmbed icon, which the panel's status tray still shows."""
        proc = self._spawn_raw(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=1"], stdout=subprocess.PIPE)
        env = dict(self.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(proc.stdout, "a second bus address")
        return env

    def close(self):
        for proc in reversed(self.procs):
            _end(proc)
        self.procs.clear()
        if self.root is not None:
            for pid in _marked_pids(str(self.root)):
                _kill(pid, signal.SIGKILL)
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    # Tools run inside the session.

    def tool(self, args, timeout=None):
        done = subprocess.run(args, env=self.env, capture_output=True, text=True,
                              timeout=timeout or self.timeout)
        if done.returncode != 0:
            raise DesktopError(f"{' '.join(args)} failed: {done.stderr.strip()}")
        return done.stdout

    def gdbus(self, dest, path, method, *args):
        out = self.tool(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                         "--method", method, "--", *args])
        return parse_gvariant(out)

    def name_has_owner(self, name):
        try:
            return self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", name)[0]
        except (DesktopError, subprocess.TimeoutExpired):
            return False

    def get_property(self, dest, path, interface, name):
        return self.gdbus(dest, path, "org.freedesktop.DBus.Properties.Get", interface, name)[0]

    # The tray icon over D-Bus.

    def find_indicator(self, pid, timeout=None):
        """The indicator of process `pid`: its connection, item and menu.
        With a StatusNotifier host, only an item the host has registered
        counts: one the host never took shows nothing."""

        def probe():
            names = self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.ListNames")[0]
            hosted = self.registered_items() if self.name_has_owner(WATCHER) else None
            for name in names:
                if not name.startswith(":"):
                    continue
                try:
                    owner = self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                       name)[0]
                    if owner != pid:
                        continue
                    xml = self.tool(["gdbus", "introspect", "--session", "--dest", name,
                                     "--object-path", ITEM_ROOT, "--xml"])
                except DesktopError:
                    continue
                for node in re.findall(r'<node name="([^"]+)"', xml):
                    item = f"{ITEM_ROOT}/{node}"
                    if hosted is not None and name + item not in hosted:
                        continue
                    menu = self.get_property(name, item, "org.kde.StatusNotifierItem", "Menu")
                    return Indicator(name, item, menu)
            return None

        return wait_until(probe, timeout or self.timeout, f"the tray icon of process {pid}")

    def registered_items(self):
        """What the StatusNotifier watcher knows ("busname/path" each)."""
        return self.get_property(WATCHER, "/StatusNotifierWatcher", WATCHER,
                                 "RegisteredStatusNotifierItems")

    def indicator_title(self, indicator):
        return self.get_property(indicator.bus_name, indicator.item_path,
                                 "org.kde.StatusNotifierItem", "Title")

    def menu(self, indicator):
        """The menu's entries in order: id, type ('standard' or 'separator'),
        label, enabled, visible, toggle-type ('' or 'checkmark') and
        toggle-state (0 or 1, -1 when not a toggle)."""
        _revision, root = self.gdbus(indicator.bus_name, indicator.menu_path,
                                     "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        entries = []
        for item_id, props, _children in root[2]:
            entries.append({
                "id": item_id,
                "type": props.get("type", "standard"),
                "label": _unmnemonic(props.get("label", "")),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
                "toggle-type": props.get("toggle-type", ""),
                "toggle-state": props.get("toggle-state", -1),
            })
        return entries

    def menu_entry(self, indicator, label):
        for entry in self.menu(indicator):
            if entry["label"] == label:
                return entry
        raise DesktopError(f"no menu entry {label!r}")

    def click(self, indicator, item_id):
        self.gdbus(indicator.bus_name, indicator.menu_path, "com.canonical.dbusmenu.Event",
                   str(item_id), "clicked", "<int32 0>", "0")

    # Windows, keys and pictures.

    def find_window(self, name, timeout=None):
        """The id of a visible window whose title matches `name`."""

        def probe():
            done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                  env=self.env, capture_output=True, text=True,
                                  timeout=self.timeout)
            ids = done.stdout.split()
            return ids[-1] if ids else None

        return wait_until(probe, timeout or self.timeout, f"a window named {name!r}")

    def window_gone(self, name, timeout=None):
        def probe():
            done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                  env=self.env, capture_output=True, text=True,
                                  timeout=self.timeout)
            return not done.stdout.split()

        wait_until(probe, timeout or self.timeout, f"the window {name!r} to close")

    def focus(self, window):
        # No window manager runs: focus is set directly, not activated.
        self.tool(["xdotool", "windowfocus", "--sync", window])

    def press(self, window, *keys):
        self.focus(window)
        self.tool(["xdotool", "key", "--clearmodifiers", *keys])

    def type_path(self, window, path):
        """Types a path into a GTK file chooser and confirms it. A leading
        '/' opens the chooser's location field, which takes a moment to
        appear: keys typed before it is there are lost."""
        path = str(path)
        self.focus(window)
        if path.startswith("/"):
            self.tool(["xdotool", "type", "/"])
            time.sleep(0.5)
            path = path[1:]
        self.tool(["xdotool", "type", "--delay", "20", path])
        time.sleep(0.3)
        self.tool(["xdotool", "key", "Return"])

    def screenshot(self, path):
        self.tool(["import", "-window", "root", str(path)])
        return path


def region_color(png, x, y, width, height):
    """The mean (red, green, blue) of a screenshot's rectangle, each 0..1."""
    out = subprocess.run(
        ["convert", str(png), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
         "-format", "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]", "info:"],
        capture_output=True, text=True, timeout=30, check=True).stdout
    return tuple(float(v) for v in out.split())


def make_icon(path, color):
    """An ICO file of several sizes: a filled circle of `color`."""
    subprocess.run(
        ["convert", "-size", "256x256", "xc:none", "-fill", color, "-draw",
         "circle 128,128 128,8", "-define", "icon:auto-resize=256,64,48,32,16", str(path)],
        capture_output=True, timeout=30, check=True)
    return path


def _unmnemonic(label):
    """A dbusmenu label as shown: "__" is an underscore, a single "_" marks
    the access key and is not shown."""
    return re.sub(r"_(.)", r"\1", label)


def _end(proc, grace=3.0):
    if proc.poll() is None:
        _kill_group(proc.pid, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            _kill_group(proc.pid, signal.SIGKILL)
            proc.wait(grace)
    else:
        _kill_group(proc.pid, signal.SIGKILL)
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


def _kill_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _kill(pid, sig):
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _marked_pids(root):
    wanted = f"{MARKER}={root}".encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if wanted in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            continue
    return found
