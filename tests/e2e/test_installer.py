"""The Windows installer under Wine, on a desktop: a silent install, a
silent update over a running copy that starts it again, an update that
cannot replace a file, a downgrade, a move to another folder, a silent
uninstall that ends the program and removes everything but the user's
settings and shared folder, start at login over an uninstall and a
reinstall, and the pages a user clicks through: the finish page that starts
the program, the uninstaller's choice to remove the settings and log.
KELVANE_SETUP names the setup program; KELVANE_SCREENSHOTS=DIR keeps
screenshots of those pages."""

import json
import os
import pathlib
import re
import subprocess
import time
import unittest

import kelvane as k
from wine_desktop import WineDesktop

EXE = "Kelvane Overlay Connector.exe"
# What installs made before named the program: the build's name.
EARLIER_EXE = "kelvane-overlay-connector.exe"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KelvaneOverlayConnector"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
# The program's own key, where the uninstaller leaves what a reinstall gives back.
APP_KEY = r"HKCU\Software\Kelvane Overlay Connector"
SHOTS = os.environ.get("KELVANE_SCREENSHOTS")
# Holds a file open without delete sharing; built with the Windows tests.
HOLD_FILE = pathlib.Path(os.environ.get("KELVANE_BIN", "")).parent / "tests" / "kelvane-hold-file.exe"


def wait_until(ready, timeout, what):
    """What ready returns once it is true."""
    end = time.monotonic() + timeout
    while not (got := ready()):
        if time.monotonic() > end:
            raise AssertionError(f"{what} within {timeout}s")
        time.sleep(0.2)
    return got


def end(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


@unittest.skipUnless(os.environ.get("KELVANE_SETUP"), "KELVANE_SETUP names no installer to test")
class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup = pathlib.Path(os.environ["KELVANE_SETUP"]).resolve()
        cls.desk = WineDesktop()
        cls.desk.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def setUp(self):
        k.wait_port_free()
        desk = self.desk
        self.install_dir_win, self.install_dir = desk.user_folder(
            r"AppData\Local\Programs\Kelvane Overlay Connector"
        )
        _, roaming = desk.user_folder(r"AppData\Roaming")
        self.shortcut = roaming / "Microsoft/Windows/Start Menu/Programs/Kelvane Overlay Connector.lnk"
        # The user's own data, which an uninstall keeps.
        shared_win = "C:\\Overlay shared"
        self.shared = desk.unix_path(shared_win)
        self.shared.mkdir(parents=True, exist_ok=True)
        (self.shared / "note.txt").write_text("mine\n")
        self.settings = roaming / "Kelvane Overlay Connector" / "settings.json"
        self.settings.parent.mkdir(parents=True, exist_ok=True)
        self.settings.write_text(json.dumps({"sharedFolder": shared_win}))
        desk.reg_add(RUN_KEY, k.APP_NAME, f'"{self.install_dir_win}\\{EXE}"')
        self.assertIsNotNone(desk.reg_query(RUN_KEY, k.APP_NAME))
        desk.run("reg", "delete", APP_KEY, "/f")
        self.addCleanup(self.remove_install)

    def remove_install(self):
        """Whatever a test left installed goes, so that the next one starts
        from a machine without the program."""
        desk = self.desk
        desk.end_programs()
        where = desk.reg_query(UNINSTALL_KEY, "InstallLocation")
        if where is not None:
            desk.run(desk.unix_path(where) / "uninstall.exe", "/S")
            wait_until(lambda: desk.reg_values(UNINSTALL_KEY) is None, 30,
                       "the uninstall key is still there")
        k.wait_port_free(10)

    def install(self, *args):
        done = self.desk.run(self.setup, "/S", *args)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def uninstall(self, *args):
        desk = self.desk
        done = desk.run(pathlib.Path(self.install_dir) / "uninstall.exe", "/S", *args)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # The uninstaller hands over to a copy of itself in the temporary
        # folder and returns; removing the uninstall key is its last step.
        wait_until(lambda: desk.reg_values(UNINSTALL_KEY) is None, 30,
                   "the uninstall key is still there")

    def stop_programs(self):
        self.desk.end_programs()
        k.wait_port_free(10)

    def check_started(self, step):
        """The installer leaves the program running in tray mode."""
        with self.subTest(f"the program the {step} started answers"):
            self.assertTrue(self.wait_answering(10), f"nothing answers after the {step}")
            self.assertEqual(k.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5).body,
                             k.STATUS_TEXT.encode())

    def running_copy(self):
        """Makes sure the installed program runs, so that the installer has to
        end it: the tray the installer started, else a headless copy started
        here (returned, to see it end)."""
        if k.port_answers():
            return None
        proc = self.desk.popen(self.install_dir / EXE, "--no-tray")
        self.addCleanup(end, proc)
        self.assertTrue(self.wait_answering(15), "the installed program does not answer")
        return proc

    @staticmethod
    def wait_answering(timeout):
        end = time.monotonic() + timeout
        while not k.port_answers():
            if time.monotonic() > end:
                return False
            time.sleep(0.2)
        return True

    def test_install_update_and_uninstall(self):
        desk = self.desk
        self.install()
        for name in (EXE, "uninstall.exe"):
            self.assertTrue((self.install_dir / name).is_file(), name)
        self.assertTrue(self.shortcut.is_file())
        uninstaller = f"{self.install_dir_win}\\uninstall.exe"
        expected = {
            "DisplayName": k.APP_NAME,
            "DisplayVersion": k.APP_VERSION,
            "Publisher": "Kelvane",
            "URLInfoAbout": "https://panel.kelvane.app/",
            "HelpLink": "https://panel.kelvane.app/",
            "DisplayIcon": f"{self.install_dir_win}\\{EXE},0",
            "InstallLocation": self.install_dir_win,
            "UninstallString": f'"{uninstaller}"',
            "QuietUninstallString": f'"{uninstaller}" /S',
            "NoModify": "0x1",
            "NoRepair": "0x1",
        }
        values = desk.reg_values(UNINSTALL_KEY)
        self.assertIsNotNone(values, "no uninstall key")
        for value, data in expected.items():
            self.assertEqual(values.get(value), data, value)
        # In KiB; the program alone is more than a megabyte.
        self.assertGreater(int(values.get("EstimatedSize", "0"), 16), 1000, values)

        # Silently, setup starts only a copy it ended.
        self.assertEqual(desk.processes(EXE), [], "a silent first install started the program")

        # An update over a running program: its file is locked until the
        # installer ends it, and the new one starts.
        running = self.running_copy()
        old = set(desk.processes(EXE))
        self.assertTrue(old)
        self.install()
        if running is not None:
            running.wait(timeout=10)
        self.check_started("update")
        self.assertFalse(old & set(desk.processes(EXE)), "the old program still runs")

        # The tray the update started is closed by the next update, then by
        # the uninstaller: its log says which.
        log = self.settings.with_name("connector.log")
        def stops():
            return [line[20:] for line in log.read_text().splitlines() if line[20:].startswith("Stopped:")]
        self.install()
        self.check_started("second update")
        self.assertEqual(stops(), ["Stopped: closed by the installer"])
        self.uninstall()
        k.wait_port_free(10)
        self.assertEqual(stops(), ["Stopped: closed by the installer",
                                   "Stopped: closed by the uninstaller"])
        self.install()

        # A headless copy (started from a console, say) has no window to
        # close: the uninstaller ends it by force.
        desk.end_programs()
        k.wait_port_free(10)
        running = self.running_copy()
        self.assertIsNotNone(running)
        settings_before = self.settings.read_bytes()
        self.uninstall()
        if running is not None:
            running.wait(timeout=10)
        k.wait_port_free(10)
        self.assertEqual(desk.processes(EXE), [])
        self.assertFalse(self.install_dir.exists())
        self.assertFalse(self.shortcut.exists())
        self.assertIsNone(desk.reg_query(RUN_KEY, k.APP_NAME))
        self.assertEqual(self.settings.read_bytes(), settings_before)
        self.assertEqual((self.shared / "note.txt").read_text(), "mine\n")

    def test_reinstall_gives_back_start_at_login(self):
        """A program that was set up keeps its settings over an uninstall, so
        a reinstall is no first run: the installer turns start at login back
        on when the uninstaller removed it, and only then."""
        desk = self.desk
        self.settings.write_text(json.dumps({"setupDone": True}))
        exe = f'"{self.install_dir_win}\\{EXE}"'
        for was_on in (True, False):
            with self.subTest(start_at_login=was_on):
                self.install()
                self.stop_programs()
                if was_on:
                    desk.reg_add(RUN_KEY, k.APP_NAME, exe)
                else:
                    desk.run("reg", "delete", RUN_KEY, "/v", k.APP_NAME, "/f")
                self.uninstall()
                self.assertIsNone(desk.reg_query(RUN_KEY, k.APP_NAME))
                self.assertEqual(desk.reg_values(APP_KEY) is not None, was_on, desk.reg_values(APP_KEY))

                self.install()
                self.assertEqual(desk.reg_query(RUN_KEY, k.APP_NAME), exe if was_on else None)
                self.assertIsNone(desk.reg_values(APP_KEY), "the record outlives the reinstall")
                self.stop_programs()
                self.uninstall()

    @unittest.skipUnless(HOLD_FILE.is_file(), f"no {HOLD_FILE}: KELVANE_BIN names the windows build")
    def test_update_that_cannot_replace_a_file_fails(self):
        """A file held open by another program (a virus scanner, an editor)
        cannot be replaced: the update fails, leaves the installed version
        as it was, and starts again the copy it ended."""
        desk = self.desk
        self.install()
        self.stop_programs()
        exe = self.install_dir / EXE
        # Trailing bytes tell the installed copy from the packed one and
        # still run.
        with exe.open("ab") as f:
            f.write(b"\0installed before the update\0")
        before = {p.name: p.read_bytes() for p in self.install_dir.iterdir()}
        tray = desk.popen(exe)
        self.addCleanup(end, tray)
        self.assertTrue(self.wait_answering(15), "the installed program does not answer")

        holder = desk.popen(HOLD_FILE, f"{self.install_dir_win}\\{EXE}",
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(end, holder)
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        done = desk.run(self.setup, "/S")
        self.assertEqual(done.returncode, 2, "a failed update's exit code")
        self.assertEqual({p.name: p.read_bytes() for p in self.install_dir.iterdir()}, before,
                         "the update changed the installed files")
        self.check_started("failed update")

        # Clicked through, over the copy it started again, setup asks to
        # retry, then says it failed.
        setup = desk.popen(self.setup)
        self.addCleanup(end, setup)
        title = rf"^{k.APP_NAME} Setup\s*$"
        window = desk.wait_window(name=title)[0]
        # Install, once the page takes keys; then a second window asks.
        self.press_until(window, lambda: set(desk.find_windows(name=title)) - {window},
                         "no question to retry", timeout=60)
        box = (set(desk.find_windows(name=title)) - {window}).pop()
        self.press(box, "Escape")  # Cancel
        self.press_until(window, lambda: setup.poll() is not None, "setup does not end")
        self.assertEqual(setup.returncode, 2)
        self.assertEqual({p.name: p.read_bytes() for p in self.install_dir.iterdir()}, before)
        self.check_started("failed update, clicked through")
        holder.stdin.close()
        holder.wait(timeout=10)

        # Let go, the same update goes through.
        self.install()
        self.assertNotEqual(exe.read_bytes(), before[EXE])


    def test_update_over_an_install_under_the_build_name(self):
        """Installs made before held the program under the build's name: an
        update ends that copy, running in the tray or headless, removes its
        file and starts the program under its own name, with start at login
        and the shortcut pointing at it."""
        desk = self.desk
        exe = f'"{self.install_dir_win}\\{EXE}"'
        for tray in (True, False):
            with self.subTest(tray=tray):
                self.install()
                self.stop_programs()
                (self.install_dir / EXE).rename(self.install_dir / EARLIER_EXE)
                desk.reg_add(RUN_KEY, k.APP_NAME, f'"{self.install_dir_win}\\{EARLIER_EXE}"')
                earlier = desk.popen(self.install_dir / EARLIER_EXE, *(() if tray else ("--no-tray",)))
                self.addCleanup(end, earlier)
                self.assertTrue(self.wait_answering(15), "the earlier program does not answer")
                self.assertTrue(desk.processes(EARLIER_EXE))

                self.install()
                earlier.wait(timeout=10)
                self.check_started("update")
                self.assertEqual(desk.processes(EARLIER_EXE), [], "the earlier program still runs")
                self.assertTrue(desk.processes(EXE))
                self.assertEqual(sorted(p.name for p in self.install_dir.iterdir()),
                                 sorted([EXE, "uninstall.exe"]))
                self.assertEqual(desk.reg_query(RUN_KEY, k.APP_NAME), exe)
                self.assertIn(f"{self.install_dir_win}\\{EXE}".encode("utf-16-le"),
                              self.shortcut.read_bytes())
                self.stop_programs()
                self.uninstall()

    def test_no_silent_downgrade(self):
        """The setup's version against the installed one, compared by number:
        an older setup fails silently unless told /ALLOWDOWNGRADE, and leaves
        the installed files alone."""
        desk = self.desk
        exe = self.install_dir / EXE
        cases = [  # installed version, options, whether setup installs
            ("1.10.0", (), False),
            ("1.3.0.1", (), False),
            ("9.0.0", ("/ALLOWDOWNGRADE",), True),
            ("1.3.0", (), True),
            ("1.2.10", (), True),
        ]
        self.install()
        for installed, options, installs in cases:
            with self.subTest(installed=installed, options=options):
                desk.reg_add(UNINSTALL_KEY, "DisplayVersion", installed)
                with exe.open("ab") as f:
                    f.write(b"\0installed\0")
                before = exe.read_bytes()
                done = desk.run(self.setup, "/S", *options)
                if installs:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertNotEqual(exe.read_bytes(), before)
                    self.assertEqual(desk.reg_query(UNINSTALL_KEY, "DisplayVersion"), k.APP_VERSION)
                else:
                    self.assertEqual(done.returncode, 3, "a silent downgrade's exit code")
                    self.assertEqual(exe.read_bytes(), before)
                    self.assertEqual(desk.reg_query(UNINSTALL_KEY, "DisplayVersion"), installed)
        self.stop_programs()
        self.uninstall()

    def test_install_into_another_folder_moves_the_program(self):
        """One install at a time: the earlier copy's files and folder go, the
        entries point at the new one, and start at login follows it."""
        desk = self.desk
        self.install()
        elsewhere_win = "C:\\Tools\\KelvaneOverlay"
        elsewhere = desk.unix_path(elsewhere_win)
        self.install(f"/D={elsewhere_win}")
        self.assertFalse(self.install_dir.exists())
        self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), sorted([EXE, "uninstall.exe"]))
        self.assertEqual(desk.reg_query(UNINSTALL_KEY, "InstallLocation"), elsewhere_win)
        self.assertEqual(desk.reg_query(RUN_KEY, k.APP_NAME), f'"{elsewhere_win}\\{EXE}"')
        self.assertIn(elsewhere_win.encode("utf-16-le"), self.shortcut.read_bytes())

        # An update in place keeps the folder and its files.
        self.install()
        self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), sorted([EXE, "uninstall.exe"]))
        self.assertFalse(self.install_dir.exists())
        self.stop_programs()
        self.install_dir = elsewhere
        self.uninstall()
        self.assertFalse(elsewhere.exists())

    # The pages a user sees

    def press(self, window, *keys):
        subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], env=self.desk.env,
                       check=True, timeout=30)
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=self.desk.env,
                       check=True, timeout=30)

    def press_until(self, window, done, what, timeout=30):
        end = time.monotonic() + timeout
        while not done():
            if time.monotonic() > end:
                raise AssertionError(what)
            try:
                self.press(window, "Return")
            except subprocess.CalledProcessError:
                pass  # the window went away meanwhile
            time.sleep(0.5)

    def shoot(self, name, window):
        """A picture of the window with its frame, for the README."""
        def query(*args):
            return subprocess.run(args, env=self.desk.env, capture_output=True, text=True,
                                  check=True).stdout
        info = query("xwininfo", "-id", str(window))
        x, y, w, h = (int(re.search(rf"{field}:\s+(-?\d+)", info).group(1)) for field in
                      ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
        # The window manager's frame: left, right, top, bottom.
        left, right, top, bottom = map(int, re.findall(r"\d+", query(
            "xprop", "-id", str(window), "_NET_FRAME_EXTENTS").split("=", 1)[1]))
        pathlib.Path(SHOTS).mkdir(parents=True, exist_ok=True)
        query("import", "-window", "root", "-crop",
              f"{w + left + right}x{h + top + bottom}+{x - left}+{y - top}", "+repage",
              str(pathlib.Path(SHOTS) / name))

    def texts(self, title, wanted, timeout=30):
        """The texts of the controls of the window of that title, once one
        of them holds `wanted`."""
        poke = pathlib.Path(k.binary()).with_name("kelvane-tray-poke.exe")

        def read():
            # NSIS ends its captions with a space.
            for caption in (title, title + " "):
                texts = self.desk.run(poke, "texts", caption).stdout.splitlines()
                if any(wanted in text for text in texts):
                    return texts
            return None
        return wait_until(read, timeout, f"no {wanted!r} in the window {title!r}")

    def wait_title(self, title, timeout=30):
        # NSIS ends its captions with a space.
        return self.desk.wait_window(name=rf"^{title}\s*$", timeout=timeout)[0]

    def test_pages(self):
        """Clicked through: the folder page gives the space the files take and,
        over an installed copy, that it will be updated, as the finish page
        says after; the finish page's ticked box starts the program;
        the uninstaller removes the settings and log when its box is ticked,
        and never the shared folder."""
        desk = self.desk
        self.settings.write_text(json.dumps({"setupDone": True, "sharedFolder": "C:\\Overlay shared"}))
        log = self.settings.with_name("connector.log")
        title = f"{k.APP_NAME} Setup"
        for step in ("install", "update"):
            with self.subTest(step):
                setup = desk.popen(self.setup)
                self.addCleanup(end, setup)
                window = self.wait_title(title)
                # The folder page: what is done to which copy, and the space
                # the installed files take (the uninstall entry's estimate
                # is measured on the disk once they are there).
                page = "\n".join(self.texts(title, "Space required"))
                if step == "install":
                    self.assertNotIn("is installed", page)
                    required = re.search(r"Space required: ([0-9.]+) MB", page)
                    self.assertIsNotNone(required, page)
                else:
                    self.assertIn(f"{k.APP_NAME} {k.APP_VERSION} is installed in the following "
                                  f"folder. Setup will update it to {k.APP_VERSION}", page)
                    if SHOTS:
                        time.sleep(1)  # the page to draw, for the picture only
                        self.shoot("windows-setup-update.png", window)
                self.press(window, "Return")  # Install, on the folder page
                wait_until(lambda: desk.reg_values(UNINSTALL_KEY) is not None, 30,
                           "no uninstall key")
                finish = "\n".join(self.texts(title, "Click Finish"))
                self.assertIn(f"has been updated to {k.APP_VERSION}" if step == "update" else
                              f"{k.APP_VERSION} has been installed on your computer", finish)
                if SHOTS and step == "install":
                    time.sleep(2)  # the finish page to draw, for the picture only
                    self.shoot("windows-setup-finish.png", window)
                # Return presses Finish once the finish page shows.
                self.press_until(window, lambda: setup.poll() is not None, "setup does not finish")
                self.assertEqual(setup.returncode, 0)
                self.check_started("finish page")
                wait_until(log.is_file, 15, "the program writes no log")
        estimated_kb = int(desk.reg_query(UNINSTALL_KEY, "EstimatedSize"), 0)
        shown_kb = float(required.group(1)) * 1024
        self.assertLess(abs(shown_kb - estimated_kb), max(0.1 * estimated_kb, 110),
                        f"the folder page says {required.group(0)}, the files take "
                        f"{estimated_kb} KB")

        uninstall = desk.popen(self.install_dir / "uninstall.exe")
        self.addCleanup(end, uninstall)
        title = f"{k.APP_NAME} Uninstall"
        window = self.wait_title(title)
        if SHOTS:
            time.sleep(1)  # the page to draw, for the picture only
            self.shoot("windows-uninstall-settings.png", window)
        self.press(window, "alt+r")  # Also remove my settings and log
        self.press(window, "Return")  # Uninstall
        wait_until(lambda: desk.reg_values(UNINSTALL_KEY) is None, 30,
                   "the uninstall key is still there")
        # Close, if the last page waits for it.
        self.press_until(window, lambda: not desk.find_windows(name=rf"^{title}\s*$"),
                         "the uninstaller stays open")
        k.wait_port_free(10)
        self.assertFalse(self.settings.exists())
        self.assertFalse(log.exists())
        self.assertFalse(self.settings.parent.exists())
        self.assertEqual((self.shared / "note.txt").read_text(), "mine\n")
        self.assertIsNone(desk.reg_query(RUN_KEY, k.APP_NAME))
        self.assertIsNone(desk.reg_values(APP_KEY))


if __name__ == "__main__":
    unittest.main()
