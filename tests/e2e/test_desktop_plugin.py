"""The Linux desktop backend (the GTK plugin) on a real desktop stack: Xvfb,
a session bus, xfce4-panel as the tray host. A small driver opens it as the
tray mode does and calls it from a thread other than the GTK one; the menu
is read and clicked over dbusmenu, dialogs are driven with xdotool, and the
panel is checked in screenshots."""

import os
import pathlib
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from desktop import Session, make_icon, region_color, wait_until
from kelvane import HOST, PORT, binary, port_answers, require_tools, wait_port_free

CHOOSER = "Choose the shared folder for the Kelvane Overlay profiles"
# The panel is the top 32 pixels; the status tray is its only plugin.
PANEL_ICON = (0, 0, 32, 32)


def driver_path():
    return str(pathlib.Path(binary()).parent / "kelvane-tray-driver")


class Driver:
    """The driver in a session, its output lines in a queue."""

    def __init__(self, session, *args, env=None):
        self.proc = session.spawn([driver_path(), *args], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors.append),
                         daemon=True).start()

    @staticmethod
    def _read(stream, keep):
        for line in stream:
            keep(line.rstrip("\n"))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern, timeout=15.0):
        """The next output line, which must match the whole pattern."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output within {timeout} s waiting for {pattern!r}; "
                                 f"stderr: {self.errors}") from None
        if not re.fullmatch(pattern, line):
            raise AssertionError(f"expected {pattern!r}, got {line!r}; stderr: {self.errors}")
        return line

    def do(self, command):
        self.send(command)
        self.expect("done " + command.split()[0])

    def quit(self):
        self.send("quit")
        self.expect("ended")
        return self.proc.wait(15)


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


class DesktopPluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools("Xvfb", "dbus-daemon", "xfce4-panel", "xdotool", "import", "gdbus")
        if not os.access(driver_path(), os.X_OK):
            raise AssertionError(f"no driver at {driver_path()}; build the tests")
        cls.icons = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-icons-"))
        cls.blue = make_icon(cls.icons / "blue.ico", "#1e64ff")
        cls.red = make_icon(cls.icons / "red.ico", "#ff2020")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.icons, ignore_errors=True)

    def session(self, **kwargs):
        session = Session(**kwargs)
        session.__enter__()
        self.addCleanup(session.close)
        return session

    def assert_entry(self, session, indicator, label, **expected):
        """The entry once it shows what is expected: changes made on the
        driver's thread reach the bus a moment later."""
        end = time.monotonic() + 5
        while True:
            entry = next((e for e in session.menu(indicator) if e["label"] == label), None)
            if entry is not None and {k: entry[k] for k in expected} == expected:
                return entry
            if time.monotonic() > end:
                self.fail(f"menu entry {label!r} is {entry}, expected {expected}")
            time.sleep(0.1)

    def test_menu_over_dbusmenu_follows_the_program(self):
        s = self.session(panel=True)
        d = Driver(s, str(self.blue))
        d.expect("ready")
        indicator = s.find_indicator(d.proc.pid)
        self.assertEqual(
            [(e["type"], e["label"], e["toggle-type"]) for e in s.menu(indicator)],
            [("standard", "Open panel", ""), ("standard", "Start at login", "checkmark"),
             ("separator", "", ""), ("standard", "Quit", "")])
        self.assertEqual(s.indicator_title(indicator), "Kelvane driver")
        login = self.assert_entry(s, indicator, "Start at login", **{"toggle-state": 0})["id"]

        # A click on the checkbox is reported and leaves the tick alone; the
        # tick follows setChecked only (made on another thread).
        for shown, then in ((0, 1), (1, 0)):
            s.click(indicator, login)
            d.expect("clicked 1")
            # What is checked is that the tick does not move: a change would
            # reach the bus within this while.
            time.sleep(0.3)
            self.assert_entry(s, indicator, "Start at login", **{"toggle-state": shown})
            d.do(f"checked 1 {then}")
            self.assert_entry(s, indicator, "Start at login", **{"toggle-state": then})

        d.do("title 0 Open the panel again")
        d.do("enabled 0 0")
        opener = self.assert_entry(s, indicator, "Open the panel again", enabled=False)["id"]
        s.click(indicator, opener)  # disabled: nothing reported
        d.do("enabled 0 1")
        s.click(indicator, opener)
        d.expect("clicked 0")

        d.do("tooltip Kelvane: 2 panels")
        wait_until(lambda: s.indicator_title(indicator) == "Kelvane: 2 panels", 5,
                   "the title to follow the tooltip")

        # Quit from the menu ends the loop.
        s.click(indicator, self.assert_entry(s, indicator, "Quit")["id"])
        d.expect("clicked 2")
        d.expect("ended")
        d.proc.stdin.close()
        self.assertEqual(d.proc.wait(15), 0)

    def test_icon_in_the_panel_changes_by_file(self):
        s = self.session(panel=True)
        d = Driver(s, str(self.blue))
        d.expect("ready")
        indicator = s.find_indicator(d.proc.pid)
        shots = pathlib.Path(s.root)
        blue = region_color(s.screenshot(shots / "blue.png"), *PANEL_ICON)
        self.assertGreater(blue[2], blue[0] + 0.1, f"no blue icon in the panel: {blue}")

        def icon():
            return [s.get_property(indicator.bus_name, indicator.item_path,
                                   "org.kde.StatusNotifierItem", name)
                    for name in ("IconThemePath", "IconName")]

        folder, first = icon()
        d.do(f"icon {self.red}")
        def renamed():
            now = icon()
            return now if now[1] != first else None

        # Hosts cache icons by name: a new icon comes under a new name.
        same_folder, second = wait_until(renamed, 5, "a new name for the new icon")
        self.assertEqual(same_folder, folder)

        def shown_red():
            red = region_color(s.screenshot(shots / "red.png"), *PANEL_ICON)
            return red[0] > red[2] + 0.1

        wait_until(shown_red, 5, "the panel to show the red icon")

        # A private folder in the user's runtime dir, gone at the end.
        self.assertEqual(pathlib.Path(folder).parent, pathlib.Path(s.env["XDG_RUNTIME_DIR"]))
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertTrue((pathlib.Path(folder) / f"{second}.png").is_file())
        self.assertLess(rss_kib(d.proc.pid), 64 * 1024, "GTK with software OpenGL?")
        self.assertEqual(d.quit(), 0)
        self.assertFalse(os.path.exists(folder))

    def test_dialogs_answer_the_waiting_worker(self):
        s = self.session(panel=False)
        d = Driver(s)
        d.expect("ready")
        home = pathlib.Path(s.env["HOME"])
        chosen = home / "Shared profiles"
        chosen.mkdir()

        d.send("alert The panel was closed.")
        s.press(s.find_window("Kelvane test"), "Return")
        d.expect("alerted")

        cases = [
            ("a typed folder", lambda w: s.type_path(w, f"{chosen}/"), f"picked 1 {chosen}"),
            ("Escape", lambda w: s.press(w, "Escape"), "picked 0 "),
        ]
        for name, act, answer in cases:
            with self.subTest(name):
                d.send(f"pick {home}")
                window = s.find_window(CHOOSER)
                time.sleep(0.5)
                act(window)
                d.expect(re.escape(answer))
                s.window_gone(CHOOSER)

        # The loop ends while the chooser is open: the worker is released.
        d.send(f"pick {home}")
        s.find_window(CHOOSER)
        d.send("quit")
        answers = {d.expect(r"picked 0 |ended"), d.expect(r"picked 0 |ended")}
        self.assertEqual(answers, {"picked 0 ", "ended"})
        self.assertEqual(d.proc.wait(15), 0)

    def test_without_a_status_notifier_host_an_xembed_icon_with_tooltip(self):
        s = self.session(panel=True)
        d = Driver(s, str(self.blue), env=s.env_without_host())
        d.expect("ready")
        shots = pathlib.Path(s.root)

        def blue_in_panel():
            color = region_color(s.screenshot(shots / "xembed.png"), *PANEL_ICON)
            return color[2] > color[0] + 0.1

        # The fallback comes a moment after the start.
        wait_until(blue_in_panel, 10, "an XEmbed icon in the panel")
        d.do("tooltip Kelvane fallback")
        # Hovering shows the tooltip: a dark box below the panel.
        before = region_color(shots / "xembed.png", 0, 34, 150, 40)
        s.tool(["xdotool", "mousemove", "15", "16"])
        s.tool(["xdotool", "mousemove", "16", "16"])
        wait_until(lambda: region_color(s.screenshot(shots / "tooltip.png"), 0, 34, 150, 40)
                   != before, 10, "a tooltip below the panel")
        self.assertEqual(d.quit(), 0)

    def test_no_tray_says_why(self):
        s = self.session(panel=False)
        alone = pathlib.Path(s.root) / "alone"
        alone.mkdir()
        shutil.copy(driver_path(), alone)
        no_display = {k: v for k, v in s.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cases = [
            ("no display", [driver_path()], no_display, r"no tray: no display .*"),
            ("no plugin", [str(alone / "kelvane-tray-driver")], s.env,
             r"no tray: cannot load the desktop plugin: .*kelvane-overlay-connector-gtk\.so.*"),
            ("display gone", [driver_path()], dict(s.env, DISPLAY=":65000"),
             r"no tray: GTK cannot open the display"),
        ]
        for name, args, env, line in cases:
            with self.subTest(name):
                done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 2)
                self.assertRegex(done.stderr.strip(), "^" + line + "$")

    def test_headless_never_loads_gtk(self):
        s = self.session(panel=False)
        wait_port_free()
        program = s.spawn([binary(), "--no-tray"], cwd=s.root, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not port_answers():
            self.assertLess(time.monotonic(), end, f"{HOST}:{PORT} does not answer")
            time.sleep(0.05)
        loaded = {pathlib.Path(line.split()[-1]).name
                  for line in pathlib.Path(f"/proc/{program.pid}/maps").read_text().splitlines()
                  if "/" in line}
        self.assertEqual([name for name in loaded if re.match(r"lib(gtk|gdk)-3|kelvane-.*gtk", name)],
                         [])


if __name__ == "__main__":
    unittest.main()
