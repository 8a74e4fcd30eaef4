"""The Windows program's tray mode under Wine, as a streamer meets it: an
Xvfb display with openbox, Wine's notification area, the program's icon,
its menu clicked with the mouse, the folder dialog driven with xdotool,
pages as python websockets clients and OBS as a websockets server on
loopback. Start at login is read back with `reg query`.

Wine's menus cannot be read from another process, so the menu's rows are
found by their layout (checked against the menu's height) and what they say
is checked in the screenshots, and through what clicking them does."""

import asyncio
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import files_support as fs
import kelvane as k
import websockets
from test_relay import FakeObs
from wine_desktop import WineDesktop

CHOOSER = "Choose the shared folder for the Kelvane Overlay profiles"
ALREADY_RUNNING = "Kelvane Overlay Connector is already running"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APP_VALUE = "Kelvane Overlay Connector"
LEGACY_VALUE = "Kelvane OBS Connector"
SHOTS = os.environ.get("KELVANE_SCREENSHOTS")

# The menu's rows, top to bottom, separators left out.
ROWS = ["status", "open", "folder", "choose", "openDir", "autostart", "version", "quit"]
SEPARATORS_BEFORE = {"open": 1, "folder": 2, "choose": 2, "openDir": 2, "autostart": 3,
                     "version": 4, "quit": 4}
# Wine's menu metrics on this desktop: frame, row and separator heights.
FRAME, ROW, SEPARATOR = 3, 17, 9
# Wide enough for the status line when no panel is connected.
ROW_WIDTH = 230


def run_async(test, coro, timeout=120):
    return k.run(coro, timeout)


class WineTray(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not k.windows():
            raise unittest.SkipTest("the program under test is not the Windows build")
        for tool in ("Xvfb", "openbox", "xdotool", "import", "wine64"):
            if shutil.which(tool) is None and not os.path.exists(f"/usr/lib/wine/{tool}"):
                raise unittest.SkipTest(f"{tool} is not installed")

    def setUp(self):
        k.wait_port_free()
        self.desk = WineDesktop()
        self.desk.__enter__()
        self.addCleanup(self.desk.close)
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-wine-tray-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.shots = pathlib.Path(SHOTS) if SHOTS else self.root / "shots"
        self.shots.mkdir(parents=True, exist_ok=True)
        _, roaming = self.desk.user_folder(r"AppData\Roaming")
        self.config = roaming / "Kelvane Overlay Connector"
        self.legacy = roaming / "Kelvane OBS Connector"
        for path in (self.config, self.legacy):
            if path.is_dir():
                shutil.rmtree(path)
            elif path.exists():
                path.unlink()
        for value in (APP_VALUE, LEGACY_VALUE):
            self.desk.run("reg", "delete", RUN_KEY, "/v", value, "/f")
        # Wine hands web addresses to the first of these programs it finds.
        self.opened = self.root / "opened.txt"
        recorder = self.root / "record-opened"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        recorder.chmod(0o755)
        self.desk.reg_add(r"HKCU\Software\Wine\WineBrowser", "Browsers", str(recorder))

    # The program and its icon

    def start(self):
        program = k.Program(env=self.desk.env)
        self.addCleanup(program.stop)
        # Before the program's streams are closed: what Wine started for it
        # (Explorer, say) holds them open.
        self.addCleanup(self.desk.end_programs)
        self.wait(lambda: k.port_answers(), 60, "the program to answer on its port")
        self.tray = self.wait(lambda: self.desk.find_windows(name="^Wine System Tray$"), 30,
                              "Wine's notification area")[0]
        return program

    def wait(self, probe, timeout, what):
        end = time.monotonic() + timeout
        while not (found := probe()):
            if time.monotonic() > end:
                self.fail(f"waited {timeout} s for {what}")
            time.sleep(0.1)
        return found

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.desk.env, check=True, timeout=30)

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                             env=self.desk.env, capture_output=True, text=True, check=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def open_menu(self):
        """Clicks the icon (the first slot of the notification area) and
        returns the menu's geometry once it shows."""
        before = set(self.desk.find_windows(name=""))
        self.xdotool("mousemove", "--window", self.tray, 10, 10, "click", 1)

        def menu():
            for window in set(self.desk.find_windows(name="")) - before:
                x, y, width, height = self.geometry(window)
                if width > 100 and height > 100:
                    return window, (x, y, width, height)
            return None

        self.menu_window, found = self.wait(menu, 10, "the menu to open")
        rows = len(ROWS) * ROW + max(SEPARATORS_BEFORE.values()) * SEPARATOR + 2 * FRAME
        self.assertEqual(found[3], rows, "the menu's rows are not where this test clicks them")
        return found

    def drawn(self, x, y, width, height):
        """The rectangle's pixels (PNG bytes) once they have content and stay
        the same from one look to the next: a menu that has just opened may
        still be drawing."""
        last = None

        def settled():
            nonlocal last
            before, last = last, subprocess.run(
                ["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "png:-"],
                env=self.desk.env, capture_output=True, check=True).stdout
            if before != last:
                return None
            spread = subprocess.run(
                ["convert", "png:-", "-format", "%[fx:standard_deviation]", "info:"],
                input=last, capture_output=True, check=True).stdout
            return last if float(spread) > 0 else None

        return self.wait(settled, 10, "the menu to be drawn")

    def row(self, menu, name):
        x, y, width, _ = menu
        index = ROWS.index(name)
        top = y + FRAME + index * ROW + SEPARATORS_BEFORE.get(name, 0) * SEPARATOR
        return x, top, width

    def close_menu(self):
        self.xdotool("mousemove", 700, 600, "click", 1)
        self.wait(lambda: self.menu_window not in self.desk.find_windows(name=""), 10,
                  "the menu to close")

    def click_row(self, name):
        menu = self.open_menu()
        x, top, _ = self.row(menu, name)
        self.xdotool("mousemove", x + 40, top + ROW // 2, "click", 1)

    def row_pixels(self, name, whole=False):
        """The row as it is drawn, as PNG bytes: equal bytes, equal pixels.
        The menu grows with its longest title: a fixed width is compared,
        unless the whole row is asked for."""
        menu = self.open_menu()
        x, top, width = self.row(menu, name)
        shot = self.drawn(x, top, width if whole else ROW_WIDTH, ROW)
        self.close_menu()
        return shot

    def screenshot(self, name):
        self.desk.screenshot(self.shots / name)

    def poke(self, *what):
        poke = pathlib.Path(k.binary()).with_name("kelvane-tray-poke.exe")
        self.assertEqual(self.desk.run(poke, *what).returncode, 0, f"tray poke {what}")

    # What the program keeps

    def run_value(self):
        return self.desk.reg_query(RUN_KEY, APP_VALUE)

    def log_lines(self):
        """The log's lines without their time stamps."""
        return [line[20:] for line in (self.config / "connector.log").read_text().splitlines()]

    def settings(self):
        return json.loads((self.config / "settings.json").read_text())

    async def call(self, fn, *args, **kwargs):
        return await asyncio.to_thread(fn, *args, **kwargs)

    def find_dialog(self):
        return self.wait(lambda: self.desk.find_windows(name=f"^{CHOOSER}$"), 30,
                         "the folder dialog")[0]

    def dialog_gone(self):
        self.wait(lambda: not self.desk.find_windows(name=f"^{CHOOSER}$"), 30,
                  "the folder dialog to close")

    def press(self, window, *keys):
        self.xdotool("windowactivate", "--sync", window)
        self.xdotool("key", "--clearmodifiers", *keys)

    # The tests

    def test_a_first_run_from_start_to_quit(self):
        program = self.start()
        self.assertEqual(k.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").body,
                         k.STATUS_TEXT.encode())
        # The first run turned start at login on, for this very program.
        exe = self.wait(self.run_value, 30, "the start-at-login value")
        self.assertEqual(exe, '"' + k.native_path(k.binary()) + '"')
        self.wait(lambda: (self.config / "settings.json").exists(), 10, "the settings file")
        self.assertEqual(self.settings(), {"setupDone": True})

        idle = {name: self.row_pixels(name) for name in ("status", "open", "openDir")}
        chosen = self.root / "Stream Profiles"
        chosen.mkdir()
        run_async(self, self.panels_and_obs(program, chosen, idle))

        # Start when I log in: off, then on again.
        self.click_row("autostart")
        self.wait(lambda: self.run_value() is None, 10, "the value to go")
        self.click_row("autostart")
        self.assertEqual(self.wait(self.run_value, 10, "the value to come back"), exe)

        run_async(self, self.quit_with_a_panel(program), 30)

        # The log beside the settings: the headless mode's lines, stamped,
        # and how the program ended.
        lines = self.log_lines()
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[0], f'{k.APP_NAME} {k.APP_VERSION} listening on '
                                   f'{k.HOST}:{k.PORT} (shared folder: "")')
        self.assertRegex(lines[1], r"^1 connected \(last: 127\.0\.0\.1:\d+ from "
                                   + re.escape(k.PAGE_ORIGIN) + r"\)$")
        self.assertEqual(lines[2], "0" + lines[1][1:])
        self.assertEqual(lines[3], "Stopped: Quit from the menu")

    async def panels_and_obs(self, program, chosen, idle):
        async with FakeObs() as obs:
            uri = f"ws://{k.HOST}:{k.PORT}/obs?host=127.0.0.1&port={obs.port}"
            page = await websockets.connect(uri, origin=k.PAGE_ORIGIN, open_timeout=10)
            await obs.next_connection()
            # The status line changes and the panel's page can be opened.
            await self.call(self.wait, lambda: self.row_pixels("status") != idle["status"], 15,
                            "the status line to change")
            self.assertNotEqual(await self.call(self.row_pixels, "open"), idle["open"])
            await self.call(k.wait_for_setting, self.config / "settings.json", "panelUrl",
                            "http://localhost:3000/control-panel.html")
            await self.call(self.drawn, *await self.call(self.open_menu))
            await self.call(self.screenshot, "windows-tray-menu-connected.png")
            await self.call(self.close_menu)

            # A panel asks for a folder: a cancel changes nothing, a folder
            # chosen becomes the shared folder.
            panel = await fs.Panel.open()
            await panel.send('{"op":"hello"}')
            await panel.next(what="the folder message")
            await panel.next(what="the greeting's folder message")
            await panel.send('{"op":"choose"}')
            await panel.next(what="the folder message before the dialog")
            dialog = await self.call(self.find_dialog)
            await asyncio.sleep(0.5)  # the dialog to draw, for the picture only
            await self.call(self.screenshot, "windows-folder-dialog.png")
            await self.call(self.press, dialog, "Escape")
            await self.call(self.dialog_gone)
            after = json.loads(await panel.next(what="the folder after a cancel"))
            self.assertEqual((after["path"], after["state"], after["picking"]), ("", "none", False))

            await panel.send('{"op":"choose"}')
            await panel.next(what="the folder message before the dialog")
            dialog = await self.call(self.find_dialog)
            await self.call(self.press, dialog, "ctrl+a")
            await self.call(self.xdotool, "type", "--delay", 20, k.native_path(chosen))
            await self.call(self.xdotool, "key", "Return")
            await self.call(self.dialog_gone)
            message = json.loads(await panel.next(what="the chosen folder"))
            self.assertEqual((message["path"], message["state"], message["picking"]),
                             (k.native_path(chosen), "ok", False))
            await self.call(k.wait_for_setting, self.config / "settings.json", "sharedFolder",
                            k.native_path(chosen))
            self.assertNotEqual(await self.call(self.row_pixels, "openDir"), idle["openDir"])
            await panel.close()

            # Open Shared Folder makes the profiles folder and opens it in
            # Explorer; the panel's page opens in the browser Wine hands web
            # addresses to.
            profiles = chosen / "Kelvane Overlay Profiles"
            await self.call(self.click_row, "openDir")
            explorer = await self.call(
                self.wait, lambda: self.desk.find_windows(name="Kelvane Overlay Profiles"), 30,
                "Explorer to show the profiles folder")
            self.assertTrue(profiles.is_dir())
            # Closed as the streamer would: it covers the notification area.
            await self.call(self.press, explorer[0], "alt+F4")
            await self.call(self.wait,
                            lambda: not self.desk.find_windows(name="Kelvane Overlay Profiles"), 30,
                            "Explorer to close")
            await self.call(self.click_row, "open")
            await self.call(self.wait, lambda: self.opened.exists(), 30, "the browser to be started")
            self.assertEqual(self.opened.read_text().split(),
                             ["http://localhost:3000/control-panel.html"])

            await page.close()
            await self.call(self.wait, lambda: self.row_pixels("status") == idle["status"], 15,
                            "the status line to read as before")

    async def quit_with_a_panel(self, program):
        panel = await fs.Panel.open()
        await panel.send('{"op":"hello"}')
        await panel.next(what="the folder message")
        await self.call(self.click_row, "quit")
        self.assertEqual(await self.call(program.wait_exit, 20), 0, program.stderr)
        await asyncio.wait_for(panel._pump, 10)
        self.assertIsNotNone(panel.closed, "the panel's connection was closed")

    def test_later_run_keeps_start_at_login_off_and_clears_the_predecessor(self):
        # A menu would take '&' for the mark of a shortcut key.
        folder = self.root / "R&D Overlay"
        folder.mkdir()
        self.config.mkdir(parents=True)
        (self.config / "settings.json").write_text(json.dumps(
            {"setupDone": True, "panelUrl": "https://panel.kelvane.app/control-panel.html",
             "sharedFolder": k.native_path(folder)}))
        self.legacy.mkdir(parents=True)
        (self.legacy / "settings.json").write_text("{}")
        self.desk.reg_add(RUN_KEY, LEGACY_VALUE, r'"C:\Old\Kelvane OBS Connector.exe"')
        program = self.start()
        self.wait(lambda: not self.legacy.exists(), 15, "the predecessor's folder to go")
        self.wait(lambda: self.desk.reg_query(RUN_KEY, LEGACY_VALUE) is None, 15,
                  "the predecessor's start value to go")
        self.assertIsNone(self.run_value(), "start at login stays off")
        self.drawn(*self.open_menu())
        self.screenshot("windows-tray-menu.png")
        self.close_menu()
        run_async(self, self.choose_from_the_current_folder(folder), 60)

        # Explorer crashes and comes back: the icon is added again.
        self.poke("remove")
        self.wait(lambda: not self.desk.find_windows(name="^Wine System Tray$"), 15,
                  "the icon to be gone")
        self.poke("announce")
        self.tray = self.wait(lambda: self.desk.find_windows(name="^Wine System Tray$"), 15,
                              "the icon to come back")[0]
        self.open_menu()
        self.close_menu()

        # A second start shows the already-running box, then ends with 0.
        second = k.Program(env=self.desk.env)
        self.addCleanup(second.stop)
        box = self.wait(lambda: self.desk.find_windows(name=f"^{ALREADY_RUNNING}$"), 30,
                        "the already-running box")[0]
        self.press(box, "Return")
        self.assertEqual(second.wait_exit(20), 0, second.stderr)

        # Quit while a panel's folder dialog is open: nothing waits for it.
        run_async(self, self.quit_with_the_dialog_open(program), 60)

    async def choose_from_the_current_folder(self, folder):
        """The dialog has its Choose button and opens at the shared folder: a
        name typed there is a folder in it. The menu shows the folder's name
        as it is written."""
        written = await self.call(self.row_pixels, "folder", True)
        inside = folder / "Inside"
        inside.mkdir()
        panel = await fs.Panel.open()
        await panel.send('{"op":"hello"}')
        await panel.next(what="the folder message")
        await panel.next(what="the greeting's folder message")
        await panel.send('{"op":"choose"}')
        await panel.next(what="the folder message before the dialog")
        dialog = await self.call(self.find_dialog)
        poke = pathlib.Path(k.binary()).with_name("kelvane-tray-poke.exe")
        texts = await self.call(self.desk.run, poke, "texts", CHOOSER)
        self.assertIn("Choose", texts.stdout.splitlines(), texts.stdout)
        await self.call(self.press, dialog, "ctrl+a")
        await self.call(self.xdotool, "type", "--delay", 20, inside.name)
        await self.call(self.poke, "click", CHOOSER, "Choose")
        await self.call(self.dialog_gone)
        message = json.loads(await panel.next(what="the folder chosen"))
        self.assertEqual((message["path"], message["state"]), (k.native_path(inside), "ok"))

        # Without the '&', the row reads otherwise.
        plain = self.root / "RD Overlay"
        plain.mkdir()
        await panel.send('{"op":"choose"}')
        await panel.next(what="the folder message before the dialog")
        dialog = await self.call(self.find_dialog)
        await self.call(self.press, dialog, "ctrl+a")
        await self.call(self.xdotool, "type", "--delay", 20, k.native_path(plain))
        await self.call(self.xdotool, "key", "Return")
        await self.call(self.dialog_gone)
        message = json.loads(await panel.next(what="the folder without the '&'"))
        self.assertEqual(message["path"], k.native_path(plain))
        await panel.close()
        self.assertNotEqual(await self.call(self.row_pixels, "folder", True), written)

    async def quit_with_the_dialog_open(self, program):
        # Not the first panel: its greeting is one folder message.
        panel = await fs.Panel.open()
        await panel.send('{"op":"hello"}')
        await panel.next(what="the folder message")
        await panel.send('{"op":"choose"}')
        await self.call(self.find_dialog)
        await self.call(self.click_row, "quit")
        self.assertEqual(await self.call(program.wait_exit, 20), 0, program.stderr)
        await asyncio.wait_for(panel._pump, 10)
        await self.call(self.dialog_gone)

    def test_the_log_tells_how_the_program_ended(self):
        """Closed by another program, or at the end of the session, where
        Windows ends the process as soon as the window has been told: the
        last line is on disk before. A change of display scale on the way
        leaves the icon in place and working."""
        log = self.config / "connector.log"
        # The log as it was when the window had been told of the session's end.
        told = self.root / "told.log"
        cases = [(("close",), "Stopped: closed by another program", log),
                 (("endsession", k.native_path(log), k.native_path(told)),
                  "Stopped: the session is ending (sign out or shut down)", told)]
        for step, line, read in cases:
            with self.subTest(step[0]):
                program = self.start()
                self.wait(lambda: log.is_file() and self.log_lines(), 15, "the log's first line")
                if step[0] == "close":
                    self.poke("rescale")
                    self.open_menu()
                    self.close_menu()
                self.poke(*step)
                status = program.wait_exit(20)
                if step[0] == "close":
                    self.assertEqual(status, 0, program.stderr)
                self.assertEqual(read.read_text().splitlines()[-1][20:], line)
                self.desk.end_programs()
                k.wait_port_free(10)

    def test_start_at_login_that_cannot_be_changed_says_so(self):
        """When the start-at-login value cannot be written (a policy lets the
        user only read its key), the click shows "Couldn't change the
        setting" with the system's reason, and the tick stays as it was."""
        self.config.mkdir(parents=True)
        (self.config / "settings.json").write_text(json.dumps({"setupDone": True}))
        program = self.start()
        unticked = self.row_pixels("autostart")
        self.poke("lockrun")
        self.click_row("autostart")
        title = "Couldn't change the setting"
        box = self.wait(lambda: self.desk.find_windows(name=f"^{title}$"), 30, "the box")[0]
        poke = pathlib.Path(k.binary()).with_name("kelvane-tray-poke.exe")
        texts = self.desk.run(poke, "texts", title).stdout.splitlines()
        # The system's reason (Wine: "Access denied.", Windows: "Access is denied.").
        self.assertTrue(any("denied" in text for text in texts), texts)
        time.sleep(0.5)  # the box to draw, for the picture only
        self.screenshot("windows-autostart-failed.png")
        self.press(box, "Return")
        self.wait(lambda: not self.desk.find_windows(name=f"^{title}$"), 15, "the box to close")
        self.assertIsNone(self.run_value())
        self.assertEqual(self.row_pixels("autostart"), unticked)
        self.click_row("quit")
        self.assertEqual(program.wait_exit(20), 0, program.stderr)

    def test_a_shared_folder_moved_away_is_not_made_again(self):
        """"Open Shared Folder" after the chosen folder was renamed: nothing is
        made in its place; a box and the log say the folder can't be found,
        and OK in the box opens the folder dialog."""
        chosen_win = "C:\\Streaming"
        chosen = self.desk.unix_path(chosen_win)
        (chosen / "Kelvane Overlay Profiles").mkdir(parents=True, exist_ok=True)
        self.addCleanup(shutil.rmtree, chosen, True)
        renamed = chosen.with_name("Streaming old")
        self.addCleanup(shutil.rmtree, renamed, True)
        self.config.mkdir(parents=True)
        (self.config / "settings.json").write_text(
            json.dumps({"setupDone": True, "sharedFolder": chosen_win}))
        program = self.start()
        chosen.rename(renamed)
        self.click_row("openDir")
        title = "Shared folder not found"
        box = self.wait(lambda: self.desk.find_windows(name=f"^{title}$"), 30, "the box")[0]
        poke = pathlib.Path(k.binary()).with_name("kelvane-tray-poke.exe")
        texts = self.desk.run(poke, "texts", title).stdout
        self.assertIn(chosen_win, texts)
        self.assertIn("Cancel", texts.splitlines())
        time.sleep(0.5)  # the box to draw, for the picture only
        self.screenshot("windows-shared-folder-missing.png")
        self.wait(lambda: 'Shared folder not found: "C:\\\\Streaming"' in self.log_lines(), 15,
                  "the log line")
        self.press(box, "Return")  # OK: choose another
        self.press(self.find_dialog(), "Escape")
        self.dialog_gone()
        self.assertFalse(chosen.exists())
        self.click_row("quit")
        self.assertEqual(program.wait_exit(20), 0, program.stderr)

    def test_settings_that_cannot_be_saved_leave_the_tray_working(self):
        # A file where the settings folder belongs: nothing can be saved.
        self.config.parent.mkdir(parents=True, exist_ok=True)
        self.config.write_text("in the way")
        program = self.start()
        exe = self.wait(self.run_value, 30, "the start-at-login value")
        self.click_row("autostart")
        self.wait(lambda: self.run_value() is None, 10, "the value to go")
        self.click_row("autostart")
        self.assertEqual(self.wait(self.run_value, 10, "the value to come back"), exe)
        self.click_row("quit")
        self.assertEqual(program.wait_exit(20), 0, program.stderr)
        self.assertEqual(self.config.read_text(), "in the way")


if __name__ == "__main__":
    unittest.main()
