"""A throw-away X desktop (Xvfb, openbox, optionally trayer) and the real
quilvo on it, driven only from outside: xdotool, ImageMagick's import, the
settings file, the log and the run marker."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time


# Asks the X server who owns the tray selection (xprop cannot): Xlib through
# ctypes, so no more tools are needed.
SELECTION_OWNER = """
import ctypes, ctypes.util
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
d = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)) if d else 0)
"""


class Failure(Exception):
    pass


def wait_for(what, cond, timeout=60, interval=0.05):
    """Polls `cond` until it returns something truthy, and returns it; fails
    after `timeout` s, a limit a loaded two-core machine stays well within."""
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= end:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


class Desktop:
    def __init__(self, tray, width=1280, height=800, tray_args=()):
        self.tray = tray
        self.tray_args = list(tray_args)  # more trayer options (its colours)
        self.size = (width, height)
        self.procs = []
        self.display = None
        self.tray_proc = None
        self.tray_host_window = None  # a tray host other than trayer names its window here

    def start(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        got = b""
        end = time.monotonic() + 60
        while not got.endswith(b"\n") and time.monotonic() < end:
            chunk = os.read(r, 16)
            if not chunk:
                break
            got += chunk
        os.close(r)
        if not got.strip():
            raise Failure("Xvfb did not start")
        self.display = ":" + got.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        # No session bus: Qt's tray then embeds into the X tray host.
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        wait_for("the X server", lambda: self.run(["xdpyinfo"], check=False).returncode == 0)
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("openbox", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False).stdout)
        if self.tray:
            self.start_tray()

    def start_tray(self, tray_args=None):
        """Starts a tray host (trayer at the top right, reserving no screen
        space) and waits until it owns the tray selection."""
        args = self.tray_args if tray_args is None else list(tray_args)
        self.tray_proc = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "24", "--SetDockType", "true", "--expand", "true", *args],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.tray_proc)
        wait_for("the tray host's selection", lambda: self.selection_owner() != 0)
        return self.tray_proc

    def stop_tray(self):
        """Ends the tray host as a crash would, and waits until its selection
        is free."""
        self.tray_proc.kill()
        self.tray_proc.wait()
        self.procs.remove(self.tray_proc)
        self.tray_proc = None
        wait_for("the tray selection to be free", lambda: self.selection_owner() == 0)

    def selection_owner(self):
        """The window owning _NET_SYSTEM_TRAY_S0, 0 for none."""
        r = self.run(["python3", "-c", SELECTION_OWNER], check=False)
        try:
            return int(r.stdout.strip() or "0")
        except ValueError:
            return 0

    def start_session_bus(self):
        """A private session bus for the programs started after it, with no
        services to activate (a real portal or accessibility bus)."""
        self.bus_dir = tempfile.mkdtemp(prefix="quilvo-bus-")
        config = os.path.join(self.bus_dir, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={self.bus_dir}</listen>'
                    '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise Failure("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def tray_owner(self):
        # trayer owns _NET_SYSTEM_TRAY_S0 once its window exists.
        if self.tray_host_window:
            return str(self.tray_host_window)
        return "\n".join(self.search("--class", "trayer"))

    def search(self, *criteria):
        """The ids of the windows `xdotool search` finds. Its search ends on
        an X error when any window goes away while it walks the tree (a
        popup or the indicator closing): the walk is taken again, never read
        as "no windows"."""
        for _ in range(20):
            r = self.run(["xdotool", "search", *criteria], check=False)
            if "X Error" not in r.stderr:
                break
        return r.stdout.split()

    def run(self, args, check=True, timeout=10):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise Failure(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
        return r

    def xdo(self, *args):
        return self.run(["xdotool", *[str(a) for a in args]]).stdout

    def screenshot(self, path):
        self.run(["import", "-window", "root", str(path)], check=False, timeout=20)

    def window_shot(self, window):
        """The window's pixels as bytes (PPM), or None when it cannot be read."""
        r = subprocess.run(["import", "-silent", "-window", str(window), "-depth", "8", "ppm:-"], env=self.env,
                           capture_output=True, timeout=10)
        return r.stdout if r.returncode == 0 and r.stdout else None

    def window_pixels(self, window):
        """(width, height, rgb bytes) of the window, or None."""
        ppm = self.window_shot(window)
        if not ppm:
            return None
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
        if not m or m.group(3) != b"255":
            return None
        w, h = int(m.group(1)), int(m.group(2))
        return w, h, ppm[m.end():m.end() + 3 * w * h]

    def window_hash(self, window):
        shot = self.window_shot(window)
        return hashlib.sha1(shot).hexdigest() if shot else None

    def geometry(self, window):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", str(window)], check=False).stdout
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        if not all(k in g for k in ("X", "Y", "WIDTH", "HEIGHT")):
            return None
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def windows_of(self, pid):
        """(id, x, y, w, h, name) of the visible windows of process `pid`."""
        found = []
        for w in self.search("--onlyvisible", "--pid", str(pid)):
            g = self.geometry(w)
            if g:
                name = self.run(["xdotool", "getwindowname", w], check=False).stdout.strip()
                found.append((w, *g, name))
        return found

    # Points are relative to the window: the window manager's frame makes the
    # positions xdotool reports for framed windows unreliable.
    def click(self, window, x, y, button=1):
        self.xdo("mousemove", "--window", window, "--sync", x, y)
        self.xdo("click", button)

    def drag(self, window, x0, y, x1, steps=8):
        self.xdo("mousemove", "--window", window, "--sync", x0, y)
        self.xdo("mousedown", 1)
        for i in range(1, steps + 1):
            self.xdo("mousemove", "--window", window, "--sync", x0 + (x1 - x0) * i // steps, y)
            time.sleep(0.02)
        self.xdo("mouseup", 1)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        if getattr(self, "bus_dir", None):
            shutil.rmtree(self.bus_dir, ignore_errors=True)
            self.bus_dir = None


class Quilvo:
    """The real program with a scratch home; folders as a user would find them."""

    def __init__(self, binary, desktop, extra_env=None):
        self.binary = binary
        self.desktop = desktop
        self.home = tempfile.mkdtemp(prefix="quilvo-desktop-")
        runtime = os.path.join(self.home, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(desktop.env, HOME=self.home,
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_STATE_HOME=os.path.join(self.home, "state"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        XDG_RUNTIME_DIR=runtime,
                        QUILVO_OPENER="true")
        self.env.pop("QUILVO_WORLD", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.update(extra_env or {})
        folder = "com.morrant.quilvo"
        self.settings_file = os.path.join(self.home, "data", folder, "settings.toml")
        self.log_file = os.path.join(self.home, "state", folder, "quilvo.log")
        self.marker = os.path.join(self.home, "state", folder, "run-marker")
        self.stdout_file = os.path.join(self.home, "stdout.txt")
        self.proc = None

    def start(self):
        self.started = time.monotonic()
        self.out = open(self.stdout_file, "w")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        return self.started

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def settings_text(self):
        try:
            with open(self.settings_file, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def log_text(self):
        text = ""
        for path in (self.log_file, self.stdout_file):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def app_percent(self, key):
        m = re.search(r'^\[apps\."' + re.escape(key) + r'"\]\s*\n(?:[^\[].*\n)*?percent\s*=\s*(\d+)',
                      self.settings_text(), re.M)
        return int(m.group(1)) if m else None

    def stop(self):
        if self.alive():
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            self.out.close()

    def cleanup(self):
        shutil.rmtree(self.home, ignore_errors=True)
