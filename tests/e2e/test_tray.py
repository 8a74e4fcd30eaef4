"""The tray mode as a streamer meets it, on a real desktop stack: Xvfb, a
session bus and xfce4-panel's status tray, HOME and the XDG folders in a
temporary folder. The menu is read and clicked over the indicator's
dbusmenu, the folder dialog is driven with xdotool, pages are python
websockets clients, and OBS is a websockets server on loopback."""

import asyncio
import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import websockets

import files_support as fs
import kelvane as k
from desktop import Session, wait_until
from test_relay import FakeObs

CHOOSER = "Choose the shared folder for the Kelvane Overlay profiles"
ENTRY = "autostart/kelvane-overlay-connector.desktop"
SETTINGS = "Kelvane Overlay Connector/settings.json"
LOG = "Kelvane Overlay Connector/connector.log"
# Where the screenshots go (else into the session's temporary folder); the
# README's pictures are crops of tray-menu.png, tray-folder-dialog.png and
# tray-missing-notification.png.
SHOTS = os.environ.get("KELVANE_SCREENSHOTS")

READY = "Ready: waiting for the control panel"


def menu_rows(session, indicator):
    return [(e["type"], e["label"], e["enabled"], e["toggle-state"])
            for e in session.menu(indicator) if e["visible"]]


class TrayMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        k.require_tools("Xvfb", "dbus-daemon", "xfce4-panel", "xdotool", "import", "gdbus",
                        "xdg-open")

    def setUp(self):
        k.wait_port_free()
        self.session = Session(panel=True)
        self.session.__enter__()
        self.addCleanup(self.session.close)
        self.config = pathlib.Path(self.session.env["XDG_CONFIG_HOME"])
        self.shots = pathlib.Path(SHOTS) if SHOTS else pathlib.Path(self.session.root) / "shots"
        self.shots.mkdir(parents=True, exist_ok=True)
        # The desktop's default browser and file manager record what they are
        # given: a desktop entry of ours is the default for both.
        self.opened = pathlib.Path(self.session.root) / "opened.txt"
        recorder = pathlib.Path(self.session.root) / "record-opened"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        recorder.chmod(0o755)
        apps = pathlib.Path(self.session.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "kelvane-test-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
            "inode/directory;\n")
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(
                f"{kind}=kelvane-test-opener.desktop\n" for kind in
                ("x-scheme-handler/http", "x-scheme-handler/https", "inode/directory")))
        self.env = dict(self.session.env, BROWSER=str(recorder))
        self.seen = 0

    def start(self):
        program = k.Program(env=self.env)
        self.addCleanup(program.stop)
        self.indicator = self.session.find_indicator(program.proc.pid)
        return program

    def entry(self, label):
        return self.session.menu_entry(self.indicator, label)

    def wait_entry(self, label, timeout=10, **want):
        """The entry once it shows what is wanted."""
        end = time.monotonic() + timeout
        while True:
            entry = next((e for e in self.session.menu(self.indicator) if e["label"] == label),
                         None)
            if entry is not None and all(entry[key] == value for key, value in want.items()):
                return entry
            if time.monotonic() > end:
                self.fail(f"menu entry {label!r} is {entry}, wanted {want}; the menu: "
                          f"{[e['label'] for e in self.session.menu(self.indicator)]}")
            time.sleep(0.1)

    def wait_label(self, index, label, timeout=10):
        end = time.monotonic() + timeout
        while True:
            rows = menu_rows(self.session, self.indicator)
            if rows[index][1] == label:
                return
            if time.monotonic() > end:
                self.fail(f"row {index + 1} reads {rows[index][1]!r}, wanted {label!r}")
            time.sleep(0.1)

    def wait_title(self, title, timeout=10):
        end = time.monotonic() + timeout
        while (now := self.session.indicator_title(self.indicator)) != title:
            if time.monotonic() > end:
                self.fail(f"the icon's title is {now!r}, wanted {title!r}")
            time.sleep(0.1)

    def click(self, label):
        self.session.click(self.indicator, self.entry(label)["id"])

    def open_menu_and_screenshot(self, name):
        # The status tray is the panel's only plugin: the icon is its first
        # square at the top left.
        self.session.tool(["xdotool", "mousemove", "16", "16", "click", "1"])
        time.sleep(1.0)  # the menu to draw, for the picture only
        self.session.screenshot(self.shots / name)
        self.session.tool(["xdotool", "key", "Escape"])

    def click_until_opened(self, label):
        """Clicks until the opener is started. A click that comes while the
        previous one is still being handled is dropped, not queued; the
        test's clicks come faster than a person's."""
        for _ in range(3):
            self.click(label)
            try:
                return self.next_opened(timeout=3)
            except AssertionError:
                continue
        self.fail(f"{label!r} opened nothing")

    def next_opened(self, timeout=10):
        """The next thing the desktop's opener was given."""
        end = time.monotonic() + timeout
        while True:
            lines = self.opened.read_text().splitlines() if self.opened.exists() else []
            if len(lines) > self.seen:
                self.seen += 1
                return lines[self.seen - 1]
            if time.monotonic() > end:
                raise AssertionError("nothing was opened")
            time.sleep(0.1)

    def settings(self):
        return json.loads((self.config / SETTINGS).read_text())

    async def call(self, fn, *args, **kwargs):
        return await asyncio.to_thread(fn, *args, **kwargs)

    def test_a_first_run_from_start_to_quit(self):
        program = self.start()
        version = f"Version {k.APP_VERSION}"
        choose = "Choose Shared Folder\u2026"
        want = [
            ("standard", READY, False, -1),
            ("separator", "", True, -1),
            ("standard", "Open Kelvane Overlay Control", False, -1),
            ("separator", "", True, -1),
            ("standard", "Shared Folder: None", False, -1),
            ("standard", choose, True, -1),
            ("standard", "Open Shared Folder", False, -1),
            ("separator", "", True, -1),
            ("standard", "Start when I log in", True, 1),
            ("separator", "", True, -1),
            ("standard", version, False, -1),
            ("standard", "Quit Kelvane Overlay Connector", True, -1),
        ]
        self.wait_entry("Start when I log in", **{"toggle-state": 1})
        rows = menu_rows(self.session, self.indicator)
        self.assertEqual([(t, l, e if t != "separator" else True, s) for t, l, e, s in rows], want)
        self.assertEqual(self.session.indicator_title(self.indicator), k.APP_NAME)
        # The first run turned start at login on and remembered that it did.
        entry = (self.config / ENTRY).read_text()
        self.assertIn(f"Exec={k.binary()}\n", entry)
        self.assertEqual(self.settings(), {"setupDone": True})
        self.assertEqual(k.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").body,
                         k.STATUS_TEXT.encode())

        # Its underscore must show as itself, not as an access key.
        chosen = pathlib.Path(self.session.root) / "Stream_Profiles"
        chosen.mkdir()
        k.run(self.panels_and_obs(chosen), 120)

        # Start when I log in: off, then on again.
        self.click("Start when I log in")
        self.wait_entry("Start when I log in", **{"toggle-state": 0})
        self.assertFalse((self.config / ENTRY).exists())
        self.click("Start when I log in")
        self.wait_entry("Start when I log in", **{"toggle-state": 1})
        self.assertTrue((self.config / ENTRY).exists())

        # The control panel's page opens in the browser.
        self.assertEqual(self.click_until_opened("Open Kelvane Overlay Control"),
                         "http://localhost:3000/control-panel.html")

        # Quit with a panel connected: it is closed and the program ends with 0.
        k.run(self.quit_with_a_panel(program), 30)

        # The log a user can send: what the headless mode would have printed,
        # line for line, and how the program ended; stamped, readable by the
        # user alone.
        log = (self.config / LOG).read_text()
        lines = [line[20:] for line in log.splitlines()]
        for line in log.splitlines():
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
        obs = lines[1].split(" ")[3]
        self.assertEqual(lines, [
            f'{k.APP_NAME} {k.APP_VERSION} listening on {k.HOST}:{k.PORT} (shared folder: "")',
            f"1 connected (last: {obs} from {k.PAGE_ORIGIN})",
            f"2 connected (last: {obs} from {k.PAGE_ORIGIN})",
            f"1 connected (last: {obs} from {k.PAGE_ORIGIN})",
            f"0 connected (last: {obs} from {k.PAGE_ORIGIN})",
            "Stopped: Quit from the menu",
        ])
        self.assertRegex(obs, r"^127\.0\.0\.1:\d+$")
        self.assertEqual(stat.S_IMODE((self.config / LOG).stat().st_mode), 0o600)

    async def panels_and_obs(self, chosen):
        async with FakeObs() as obs:
            uri = f"ws://{k.HOST}:{k.PORT}/obs?host=127.0.0.1&port={obs.port}"
            first = await websockets.connect(uri, origin=k.PAGE_ORIGIN, open_timeout=10)
            await obs.next_connection()
            await self.call(self.wait_label, 0, f"Connected to OBS at 127.0.0.1:{obs.port}")
            await self.call(self.wait_title, f"{k.APP_NAME}: connected to OBS")
            await self.call(self.wait_entry, "Open Kelvane Overlay Control", 10, enabled=True)
            await self.call(k.wait_for_setting, self.config / SETTINGS, "panelUrl",
                            "http://localhost:3000/control-panel.html")
            second = await websockets.connect(uri, origin=k.PAGE_ORIGIN, open_timeout=10)
            await obs.next_connection()
            await self.call(self.wait_label, 0, "Connected to OBS (2 panels)")

            # A panel asks for a folder: the dialog opens, a cancel changes
            # nothing, a folder typed in becomes the shared folder.
            panel = await fs.Panel.open()
            await panel.send('{"op":"hello"}')
            await panel.next(what="the folder message")
            await panel.next(what="the greeting's folder message")
            await panel.send('{"op":"choose"}')
            await panel.next(what="the folder message before the dialog")
            dialog = await self.call(self.session.find_window, CHOOSER)
            await self.call(self.session.press, dialog, "Escape")
            await self.call(self.session.window_gone, CHOOSER)
            after = json.loads(await panel.next(what="the folder after a cancel"))
            self.assertEqual((after["path"], after["state"], after["picker"], after["picking"]),
                             ("", "none", True, False))
            await self.call(self.wait_entry, "Shared Folder: None", 5, enabled=False)

            await panel.send('{"op":"choose"}')
            await panel.next(what="the folder message before the dialog")
            dialog = await self.call(self.session.find_window, CHOOSER)
            await self.call(self.session.type_path, dialog, f"{chosen}/")
            await self.call(self.session.window_gone, CHOOSER)
            message = json.loads(await panel.next(what="the chosen folder"))
            self.assertEqual((message["path"], message["state"], message["picking"]),
                             (str(chosen), "ok", False))
            await self.call(self.wait_entry, f"Shared Folder: {chosen}", 10, enabled=False)
            await self.call(self.wait_entry, "Open Shared Folder", 10, enabled=True)
            await self.call(k.wait_for_setting, self.config / SETTINGS, "sharedFolder",
                            str(chosen))

            # The menu as the streamer sees it, opened from the icon.
            await self.call(self.open_menu_and_screenshot, "tray-menu.png")

            # Open Shared Folder makes the profiles folder and opens it.
            profiles = chosen / "Kelvane Overlay Profiles"
            self.assertEqual(await self.call(self.click_until_opened, "Open Shared Folder"),
                             str(profiles))
            self.assertTrue(profiles.is_dir())
            await panel.close()

            await second.close()
            await self.call(self.wait_label, 0, f"Connected to OBS at 127.0.0.1:{obs.port}")
            await first.close()
            await self.call(self.wait_label, 0, READY)
            await self.call(self.wait_title, k.APP_NAME)

    async def quit_with_a_panel(self, program):
        panel = await fs.Panel.open()
        await panel.send('{"op":"hello"}')
        await panel.next(what="the folder message")
        await self.call(self.click, "Quit Kelvane Overlay Connector")
        self.assertEqual(await self.call(program.wait_exit, 15), 0, program.stderr)
        await asyncio.wait_for(panel._pump, 10)
        told = panel.ws.close_rcvd
        self.assertEqual((told.code, told.reason) if told else None, (1001, "going away"))

    def test_later_run_keeps_start_at_login_off_and_shows_what_is_stored(self):
        folder = pathlib.Path(self.session.root) / "Overlay"
        folder.mkdir()
        (self.config / SETTINGS).parent.mkdir(parents=True)
        (self.config / SETTINGS).write_text(json.dumps(
            {"setupDone": True, "panelUrl": "https://panel.kelvane.app/control-panel.html",
             "sharedFolder": str(folder)}))
        legacy = self.config / "Kelvane OBS Connector"
        legacy.mkdir()
        (legacy / "settings.json").write_text("{}")
        (self.config / "autostart").mkdir()
        (self.config / "autostart/kelvane-obs-connector.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Kelvane OBS Connector\nExec=/opt/old\n")
        program = self.start()
        self.wait_entry("Quit Kelvane Overlay Connector")
        self.assertEqual(self.entry("Start when I log in")["toggle-state"], 0)
        self.assertTrue(self.entry("Open Kelvane Overlay Control")["enabled"])
        self.assertEqual(self.entry(f"Shared Folder: {folder}")["enabled"], False)
        self.assertTrue(self.entry("Open Shared Folder")["enabled"])
        end = time.monotonic() + 10
        while legacy.exists() or (self.config / "autostart/kelvane-obs-connector.desktop").exists():
            self.assertLess(time.monotonic(), end, "the predecessor's leftovers stayed")
            time.sleep(0.1)
        self.assertFalse((self.config / ENTRY).exists(), "start at login stays off")

        # A second start shows the already-running box, then ends with 0.
        second = k.Program(env=self.env)
        self.addCleanup(second.stop)
        box = self.session.find_window("Kelvane Overlay Connector is already running")
        self.session.press(box, "Return")
        self.assertEqual(second.wait_exit(15), 0, second.stderr)

        # Quit while a panel's folder dialog is open: nothing waits for it.
        k.run(self.quit_with_the_dialog_open(program), 30)

    async def quit_with_the_dialog_open(self, program):
        panel = await fs.Panel.open()
        await panel.send('{"op":"hello"}')
        await panel.next(what="the folder message")
        await panel.next(what="the greeting's folder message")
        await panel.send('{"op":"choose"}')
        await self.call(self.session.find_window, CHOOSER)
        # Opened at the stored folder, as a streamer changing it sees it (the
        # pause lets it draw, for the picture only).
        await asyncio.sleep(0.5)
        await self.call(self.session.screenshot, self.shots / "tray-folder-dialog.png")
        await self.call(self.click, "Quit Kelvane Overlay Connector")
        self.assertEqual(await self.call(program.wait_exit, 15), 0, program.stderr)
        await asyncio.wait_for(panel._pump, 10)
        await self.call(self.session.window_gone, CHOOSER)

    def test_a_shared_folder_moved_away_is_not_made_again(self):
        """"Open Shared Folder" after the chosen folder was renamed: nothing is
        made in its place and nothing opened; a box and the log say the
        folder can't be found, Cancel leaves it at that and OK opens the
        folder dialog."""
        chosen = pathlib.Path(self.session.root) / "Streaming"
        (chosen / "Kelvane Overlay Profiles").mkdir(parents=True)
        (self.config / SETTINGS).parent.mkdir(parents=True)
        (self.config / SETTINGS).write_text(json.dumps(
            {"setupDone": True, "sharedFolder": str(chosen)}))
        program = self.start()
        self.wait_entry("Open Shared Folder", enabled=True)
        chosen.rename(chosen.with_name("Streaming old"))
        title = "Shared folder not found"
        line = f'Shared folder not found: "{chosen}"'
        for key, dialog in (("Escape", False), ("Return", True)):
            with self.subTest(key):
                self.click("Open Shared Folder")
                box = self.session.find_window(title)
                if dialog:
                    time.sleep(0.5)  # the box to draw, for the picture only
                    self.session.screenshot(self.shots / "tray-shared-folder-missing.png")
                self.session.press(box, key)
                self.session.window_gone(title)
                if dialog:
                    self.session.press(self.session.find_window(CHOOSER), "Escape")
                    self.session.window_gone(CHOOSER)
                self.assertFalse(chosen.exists())
        logged = [entry[20:] for entry in (self.config / LOG).read_text().splitlines()]
        self.assertEqual(logged.count(line), 2, logged)
        self.assertFalse(self.opened.exists())
        # Logging out of a Linux desktop sends SIGTERM: it ends as Quit does.
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(15), 0, program.stderr)
        last = (self.config / LOG).read_text().splitlines()[-1]
        self.assertEqual(last[20:], "Stopped: asked to end by the system or another program")

    def test_without_the_plugin_it_says_to_use_no_tray(self):
        alone = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-alone-"))
        self.addCleanup(shutil.rmtree, alone, True)
        copy = alone / "kelvane-overlay-connector"
        shutil.copy(k.binary(), copy)
        program = subprocess.run([str(copy)], env=self.env, capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(program.returncode, 2, program.stderr)
        self.assertEqual(len(program.stderr.splitlines()), 1, program.stderr)
        self.assertIn("--no-tray", program.stderr)


NO_TRAY_TITLE = "Kelvane Overlay Connector is running without its tray icon"
NO_TRAY_LINE = ("No system tray on this desktop: the icon and its menu are not shown (on GNOME: "
                "the AppIndicator and KStatusNotifierItem Support extension); the control panel "
                "can still use the program")


class TrayModeWithoutATray(unittest.TestCase):
    """A desktop with no tray to show the icon in, as GNOME is without its
    AppIndicator extension: no StatusNotifier host and no XEmbed tray, only
    a notification service (dunst)."""

    @classmethod
    def setUpClass(cls):
        k.require_tools("Xvfb", "dbus-daemon", "xfce4-panel", "dunst", "dunstctl", "import",
                        "gdbus")

    def test_the_user_is_told_once_it_serves_on_and_the_icon_comes_with_a_tray(self):
        k.wait_port_free()
        session = Session(panel=False)
        session.__enter__()
        self.addCleanup(session.close)
        shots = pathlib.Path(SHOTS) if SHOTS else pathlib.Path(session.root) / "shots"
        shots.mkdir(parents=True, exist_ok=True)
        session.start_notification_daemon()
        program = k.Program(env=session.env)
        self.addCleanup(program.stop)

        # Told by a notification, which says what to install and that the
        # control panel can still use the program.
        wait_until(lambda: session.notification_count("displayed") == 1, 30,
                   "the notification")
        session.screenshot(shots / "tray-missing-notification.png")
        k.run(self.panel_is_served(), 30)
        session.tool(["dunstctl", "close"])
        [told] = wait_until(session.notification_history, 10, "the notification in dunst's history")
        self.assertEqual((told["appname"], told["summary"]), (k.APP_NAME, NO_TRAY_TITLE))
        for words in ("gnome-shell-extension-appindicator", "control panel can still use"):
            self.assertIn(words, told["body"])
        self.assertTrue(told["icon_path"].endswith(".png"), told)

        # A tray appears: the icon shows in it, with its menu.
        session.start_panel()
        indicator = session.find_indicator(program.proc.pid)
        self.assertEqual(session.menu(indicator)[0]["label"], READY)
        session.screenshot(shots / "tray-after-the-panel-started.png")
        session.click(indicator, session.menu_entry(indicator,
                                                    "Quit Kelvane Overlay Connector")["id"])
        self.assertEqual(program.wait_exit(15), 0, program.stderr)

        # Told once, logged once.
        self.assertEqual([session.notification_count(which)
                          for which in ("displayed", "waiting", "history")], [0, 0, 1])
        log = pathlib.Path(session.env["XDG_CONFIG_HOME"]) / LOG
        self.assertEqual([line[20:] for line in log.read_text().splitlines()], [
            f'{k.APP_NAME} {k.APP_VERSION} listening on {k.HOST}:{k.PORT} (shared folder: "")',
            NO_TRAY_LINE,
            "Stopped: Quit from the menu",
        ])

    async def panel_is_served(self):
        panel = await fs.Panel.open()
        await panel.send('{"op":"hello"}')
        folder = json.loads(await panel.next(what="the folder message"))
        self.assertEqual((folder["op"], folder["picker"]), ("folder", True))
        await panel.close()


if __name__ == "__main__":
    unittest.main()
