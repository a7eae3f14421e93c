#!/usr/bin/env python3
"""The desktop program under a real X server, as a person meets it.

Xvfb gives the X server and openbox the window manager; xdotool moves the pointer and the
windows, xprop and xwininfo read what the window manager sees. Checked: the caption in both of
its properties, the maximised start, the size when un-maximised (with and without a window
manager), the minimum size, a drop from another program onto the file list, a second start
handing its files over, and a screen of two device pixels per unit. Screenshots go to
$VELLOMIR_SCREENSHOTS.

Environment: VELLOMIR_PROGRAM (the vellomir program), VELLOMIR_X11_HELPER (the helper that drags
files and takes screenshots). Exit status 77 (skipped) when the X tools are missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CAPTION = "Vellomir - Ver 8.12.01"
TOOLS = ["Xvfb", "openbox", "xdotool", "xprop", "xwininfo"]
PROGRAM = os.environ.get("VELLOMIR_PROGRAM", "")
HELPER = os.environ.get("VELLOMIR_X11_HELPER", "")
SCREENSHOTS = os.environ.get("VELLOMIR_SCREENSHOTS", tempfile.gettempdir())


def wait_for(condition, seconds=20.0, step=0.1):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class Output:
    """Collects what a process writes to one stream, as it comes."""

    def __init__(self, stream):
        self.text = ""
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            with self._lock:
                self.text += line

    def __str__(self):
        with self._lock:
            return self.text


class Screen:
    """An X server of its own, with openbox unless told otherwise."""

    def __init__(self, size, window_manager=True):
        self.processes = []
        read, write = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.processes.append(server)
        with os.fdopen(read) as numbers:
            self.display = ":" + numbers.readline().strip()
        # Every Qt program here draws on this server, whatever platform the tests run on.
        self.env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb")
        self.env.pop("WAYLAND_DISPLAY", None)
        if window_manager:
            self.start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run("xprop", "-root"))

    def start(self, command, env=None, **options):
        process = subprocess.Popen(command, env=env or self.env, **options)
        self.processes.append(process)
        return process

    def run(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True).stdout

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()

    # What the window manager and the X server know of a window.
    def find_window(self, title, seconds=30.0):
        def found():
            ids = self.run("xdotool", "search", "--onlyvisible", "--name",
                           "^" + re.escape(title) + "$").split()
            return ids[0] if ids else None
        return wait_for(found, seconds)

    def text_property(self, window, name):
        line = self.run("xprop", "-id", window, name)
        match = re.search(r'= "(.*)"$', line.strip())
        return match.group(1) if match else None

    def state(self, window):
        return self.run("xprop", "-id", window, "_NET_WM_STATE")

    def size(self, window):
        info = self.run("xwininfo", "-id", window)
        return (int(re.search(r"Width: (\d+)", info).group(1)),
                int(re.search(r"Height: (\d+)", info).group(1)))

    def position(self, window):
        info = self.run("xwininfo", "-id", window)
        return (int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)),
                int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)))

    def minimum_size(self, window):
        hints = self.run("xprop", "-id", window, "WM_NORMAL_HINTS")
        match = re.search(r"program specified minimum size: (\d+) by (\d+)", hints)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def screenshot(self, name):
        path = os.path.join(SCREENSHOTS, name + ".png")
        os.makedirs(SCREENSHOTS, exist_ok=True)
        subprocess.run([HELPER, "screenshot", path], env=self.env, check=True,
                       capture_output=True)
        return path


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vellomir-x11-")
        runtime = os.path.join(self.home, "runtime")
        os.mkdir(runtime, 0o700)
        self.screens = []
        self.program_env = {
            "QT_QPA_PLATFORM": "xcb",
            "VELLOMIR_NONINTERACTIVE": "1",
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "TMPDIR": self.home,
        }

    def tearDown(self):
        for screen in self.screens:
            screen.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def screen(self, size="1366x768", window_manager=True):
        screen = Screen(size, window_manager)
        self.screens.append(screen)
        return screen

    def document(self, name):
        path = os.path.join(self.home, name)
        with open(path, "wb") as out:
            out.write(b"PK\x03\x04 not a whole spreadsheet")
        return path

    def start_program(self, screen, arguments=(), extra_env=None):
        env = dict(screen.env, **self.program_env, **(extra_env or {}))
        process = screen.start([PROGRAM, *arguments], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        return process, Output(process.stderr)

    def drag(self, screen, files, target):
        """Drags `files` from the helper's window to the screen point `target`."""
        helper = screen.start([HELPER, "drag", *files], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        source = screen.find_window("vellomir drag source")
        self.assertIsNotNone(source, "the drag source did not come up")
        screen.run("xdotool", "windowmove", "--sync", source, "1150", "620")
        time.sleep(0.3)
        x, y = screen.position(source)
        screen.run("xdotool", "mousemove", "--sync", str(x + 80), str(y + 40))
        screen.run("xdotool", "mousedown", "1")
        # Moved in steps, as a hand moves it, so both programs see the drag pass over.
        for step in range(1, 11):
            px = x + 80 + (target[0] - x - 80) * step // 10
            py = y + 40 + (target[1] - y - 40) * step // 10
            screen.run("xdotool", "mousemove", "--sync", str(px), str(py))
            time.sleep(0.05)
        time.sleep(0.3)
        screen.run("xdotool", "mouseup", "1")
        result = helper.stdout.readline()
        try:
            helper.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            helper.kill()
            helper.communicate()
        return result.strip()

    def test_caption_sizes_drop_and_a_second_start_under_a_window_manager(self):
        screen = self.screen()
        listed = self.document("Listed.ods")
        program, errors = self.start_program(screen, [listed])
        window = screen.find_window(CAPTION)
        self.assertIsNotNone(window, str(errors))

        # The caption exactly, in the old and in the EWMH property.
        self.assertEqual(screen.text_property(window, "WM_NAME"), CAPTION)
        self.assertEqual(screen.text_property(window, "_NET_WM_NAME"), CAPTION)
        # Started maximised, over the whole screen's width.
        self.assertTrue(wait_for(lambda: "MAXIMIZED_HORZ" in screen.state(window)))
        self.assertIn("MAXIMIZED_VERT", screen.state(window))
        self.assertEqual(screen.size(window)[0], 1366)
        print("screenshot:", screen.screenshot("x11-maximised-1366x768"))

        # Un-maximised with a double click on its title bar: its normal size.
        screen.run("xdotool", "mousemove", "--sync", "683", "8")
        screen.run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        self.assertTrue(wait_for(lambda: "MAXIMIZED" not in screen.state(window)))
        self.assertTrue(wait_for(lambda: screen.size(window) == (1000, 700)),
                        screen.size(window))

        # Made as small as the window manager lets it: its minimum, which the window keeps.
        minimum = screen.minimum_size(window)
        self.assertIsNotNone(minimum)
        self.assertGreaterEqual(minimum[0], 356)
        screen.run("xdotool", "windowsize", window, "200", "150")
        self.assertTrue(wait_for(lambda: screen.size(window) == minimum), screen.size(window))
        screen.run("xdotool", "windowmove", "--sync", window, "40", "40")
        time.sleep(0.5)
        print("screenshot:", screen.screenshot("x11-minimum-size"))

        # Files dragged from another program onto the list: a folder gives its .ods files, a
        # file listed already is named, as Select Files would name it.
        folder = os.path.join(self.home, "folder")
        os.mkdir(folder)
        inside = os.path.join(folder, "Inside.ods")
        with open(inside, "wb") as out:
            out.write(b"PK")
        x, y = screen.position(window)
        width, height = screen.size(window)
        # Below the list's header, in its rows: at the minimum the list takes the lower middle.
        on_the_list = (x + width // 2, y + height * 65 // 100)
        self.assertEqual(self.drag(screen, [listed, folder], on_the_list), "copied")
        self.assertTrue(
            wait_for(lambda: "Vellomir: %s already exist in the list" % listed in str(errors)),
            str(errors))
        # Other files are refused.
        notes = os.path.join(self.home, "notes.txt")
        with open(notes, "w") as out:
            out.write("notes")
        self.assertEqual(self.drag(screen, [notes], on_the_list), "refused")

        # A second start hands its file to this window, which lists it by the same rules (the
        # dropped folder's file is there already), and ends without a word.
        second = subprocess.run([PROGRAM, inside], env=dict(screen.env, **self.program_env),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stderr, "")
        self.assertTrue(
            wait_for(lambda: "Vellomir: %s already exist in the list" % inside in str(errors)),
            str(errors))
        # The running window came forward.
        self.assertTrue(wait_for(lambda: screen.run("xdotool", "getactivewindow").strip() ==
                                 window))
        self.assertIsNone(program.poll())

    def test_without_a_window_manager_the_window_takes_its_normal_size(self):
        screen = self.screen(window_manager=False)
        program, errors = self.start_program(screen)
        window = screen.find_window(CAPTION)
        self.assertIsNotNone(window, str(errors))
        self.assertEqual(screen.text_property(window, "_NET_WM_NAME"), CAPTION)
        self.assertTrue(wait_for(lambda: screen.size(window) == (1000, 700)),
                        screen.size(window))

    def test_a_screen_of_two_device_pixels_per_unit(self):
        screen = self.screen("2732x1536")
        program, errors = self.start_program(screen, [self.document("Budget.ods")],
                                             {"QT_SCALE_FACTOR": "2"})
        window = screen.find_window(CAPTION)
        self.assertIsNotNone(window, str(errors))
        self.assertTrue(wait_for(lambda: "MAXIMIZED_HORZ" in screen.state(window)))
        self.assertTrue(wait_for(lambda: screen.size(window)[0] == 2732))
        time.sleep(1)
        print("screenshot:", screen.screenshot("x11-scale-2"))


def main():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing or not os.path.exists(PROGRAM) or not os.path.exists(HELPER):
        print("skipped: missing", " ".join(missing) or "VELLOMIR_PROGRAM or VELLOMIR_X11_HELPER")
        return 77
    result = unittest.main(exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
