#!/usr/bin/env python3
"""The whole program on an X desktop, as a user drives it: once with a tray
host (trayer) and once without (the strip window), the tray icon on a dark
and a light tray, then once on a saved world, once with a tray that
starts late, goes and comes back, once with a tray that gives the icon
no room, with a tray that announces itself again or moves the icon, a
dark one that gives the icon room only after the strip stood in, one that
gives it room back while the volume indicator covers it, one that
destroys the icon's window (login_steps.py), and once opening the panel
without a click
(panel_open_steps.py).
Every step waits on a condition with a timeout; a failure saves a
screenshot next to the log.

usage: desktop_test.py QUILVO_BINARY OUT_DIR"""
import glob
import json
import os
import re
import select
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdesk import Desktop, Failure, Quilvo, wait_for  # noqa: E402
from panel_open_steps import run_panel_open_session  # noqa: E402

APP_KEY = "us.zoom.xos"  # the demo world's last application row: the call app, not ducked
SETTINGS_SWITCH = (829, 506)  # "Show Silent Apps" on the General page of a fresh settings window
DOCK_SWITCH = (829, 297)  # "Show in Dock" on the same page
PERMISSIONS_TAB = (75, 306)  # the settings sidebar's "Permissions"
ALLOW_ACCESSIBILITY = (720, 179)  # "Allow…" on the Permissions page
OUTPUT_ROW = (60, 110)  # the panel's output device row: reveals the device list
BLUETOOTH_ROW = (120, 222)  # "Bluetooth Speaker" in the revealed list
BLUETOOTH_UID = "00-11-22-33-44-55:output"
MASTER_ROW = 60  # a row through the master slider's white fill, clear of its glyph


def status_window(desktop, q):
    """The status item's window: the tray icon, or the strip window."""
    small = [w for w in desktop.windows_of(q.pid) if w[3] <= 96 and w[4] <= 64]
    return small[0] if small else None


def strip_beside_tray(desktop, q, tray_windows):
    """The one small window of the program outside the tray's windows that
    the window manager manages: the strip. Qt's tray icon windows bypass
    the window manager, so one the tray has not taken in yet (Qt makes a
    new one when a tray announces itself again) is not the strip."""
    tree = desktop.run(["xwininfo", "-root", "-tree"], check=False).stdout
    small = [w for w in desktop.windows_of(q.pid) if w[3] <= 96 and w[4] <= 64]
    outside = [w for w in small if not in_tray(tree, tray_windows, w[0]) and not bypasses_manager(desktop, w[0])]
    return outside[0] if len(outside) == 1 else None


def bypasses_manager(desktop, window):
    out = desktop.run(["xwininfo", "-id", str(window)], check=False).stdout
    return "Override Redirect State: yes" in out


def log_says(q, text, timeout=10):
    """Waits for `text` in the program's log: the window it speaks of may
    show a moment before the line is written."""
    try:
        wait_for(f"\"{text}\" in the log", lambda: text in q.log_text(), timeout)
        return True
    except Failure:
        return False


def panel_window(desktop, q):
    big = [w for w in desktop.windows_of(q.pid) if w[5] == "Quilvo" and w[3] >= 200 and w[4] >= 120]
    return big[0] if big else None


def settings_window(desktop, q):
    big = [w for w in desktop.windows_of(q.pid) if w[5] != "Quilvo" and w[3] >= 400]
    return big[0] if big else None


def indicator_window(desktop, q):
    """The volume indicator: a window of about 300 × 80 near the top right."""
    found = [w for w in desktop.windows_of(q.pid) if 250 <= w[3] <= 330 and 40 <= w[4] <= 150]
    return found[0] if found else None


def net_wm_state(desktop, window):
    return desktop.run(["xprop", "-id", str(window), "_NET_WM_STATE"], check=False).stdout


def master_fill_end(desktop, panel):
    """The last x of the master slider's white fill, or -1."""
    got = desktop.window_pixels(panel[0]) if panel else None
    if not got:
        return -1
    w, h, rgb = got
    x = 30
    while x + 1 < w and all(c >= 250 for c in rgb[3 * (MASTER_ROW * w + x + 1):3 * (MASTER_ROW * w + x + 2)]):
        x += 1
    return x if x > 30 else -1


PANEL_MARGIN = 6  # the least room the panel keeps from the screen's sides
CENTRING_SLACK = 3  # px: the icon's window and the program's anchor may differ by a rounding or a border


def not_under(desktop, icon, panel):
    """Why `panel` is not where it opens from `icon` (under it, never over
    it, centred on it unless that would take it closer than the margin to a
    side of the screen, inside the screen), or None. (No bar in these
    sessions reserves screen space: the whole screen is the room.)"""
    ix, iy, iw, ih = icon[1:5]
    px, py, pw, ph = panel[1:5]
    if py < iy + ih:
        return f"the panel ({px},{py} {pw}x{ph}) covers the icon ({ix},{iy} {iw}x{ih})"
    if py > iy + ih + 40:
        return f"the panel ({px},{py} {pw}x{ph}) is not under the icon ({ix},{iy} {iw}x{ih})"
    centred = (2 * ix + iw - pw) // 2
    expected = min(max(centred, PANEL_MARGIN), desktop.size[0] - pw - PANEL_MARGIN)
    if abs(px - expected) > CENTRING_SLACK:
        how = "centred on the icon" if expected == centred else f"kept {PANEL_MARGIN} px inside the screen"
        return (f"the panel ({px},{py} {pw}x{ph}) is not {how} ({expected},{py}) under the icon "
                f"({ix},{iy} {iw}x{ih})")
    if py + ph > desktop.size[1]:
        return f"the panel ({px},{py} {pw}x{ph}) runs off the screen's bottom"
    return None


def status_item(desktop, q):
    """("tray" or "strip", window) of the status item when exactly one shows."""
    small = [w for w in desktop.windows_of(q.pid) if w[3] <= 96 and w[4] <= 64]
    if len(small) != 1:
        return None
    owner = desktop.tray_owner().split()
    tree = desktop.run(["xwininfo", "-root", "-tree"], check=False).stdout
    return ("tray" if owner and in_tray(tree, owner, small[0][0]) else "strip"), small[0]


def tray_icon(desktop, q):
    """The status item's window when it shows in the tray, else None."""
    s = status_item(desktop, q)
    return s[1] if s and s[0] == "tray" else None


def open_panel(desktop, q):
    """Opens the panel with a left click on the status item, from wherever
    the pointer is (a click's synced move never ends when the pointer is
    there already). A click right after the panel lost the focus only
    closes it, so a click that opened nothing is repeated."""
    deadline = time.monotonic() + 60
    while True:
        desktop.xdo("mousemove", 640, 700)
        desktop.click(*centre(status_window(desktop, q)))
        try:
            return wait_for("the panel", lambda: panel_window(desktop, q), 5)
        except Failure:
            if time.monotonic() > deadline:
                raise


def pick_output(desktop, q, row_point):
    """Opens the panel, picks an output from the device list and waits for
    the engine's switch (the card's row then names the new output); gives the
    master slider's fill end."""
    panel = open_panel(desktop, q)
    row = wait_for("the output row", settled(lambda: output_row(desktop, panel), 0.5))
    desktop.click(panel[0], *OUTPUT_ROW)
    wait_for("the device list", lambda: (panel_window(desktop, q) or panel)[4] > panel[4] + 60)
    desktop.click(panel_window(desktop, q)[0], *row_point)
    wait_for("the new output in the output row",
             lambda: (panel_window(desktop, q) or panel)[4] == panel[4]
             and output_row(desktop, panel_window(desktop, q)) not in (None, row))
    return wait_for("the master slider", settled(lambda: master_fill_end(desktop, panel_window(desktop, q)), 0.5))


def output_row(desktop, panel):
    """The pixels of the output card's device row (name and caption)."""
    got = desktop.window_pixels(panel[0]) if panel else None
    if not got:
        return None
    w, h, rgb = got
    return rgb[3 * w * 90:3 * w * 130]


def soft_volume(q, uid):
    m = re.search(r'^\[softVolume\]\s*\n(?:[^\[].*\n)*?"' + re.escape(uid) + r'"\s*=\s*([0-9.]+)',
                  q.settings_text(), re.M)
    return float(m.group(1)) if m else None


class KeyWatcher:
    """Another X client (xev) holding the keyboard focus: it sees every key
    that no grab takes."""

    def __init__(self, desktop, home):
        self.desktop = desktop
        self.path = os.path.join(home, "xev.txt")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-geometry", "300x200+40+400", "-event", "keyboard"],
                                     env=desktop.env, stdout=self.out, stderr=subprocess.DEVNULL)
        self.window = wait_for("the key watcher's window", lambda: desktop.search(
            "--onlyvisible", "--name", "^Event Tester$"), 60)[0]

    def focus(self):
        self.desktop.xdo("windowactivate", "--sync", self.window)
        wait_for("the key watcher to have the focus",
                 lambda: self.desktop.xdo("getwindowfocus").strip() == self.window)

    def presses(self, keysym):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        return len(re.findall(r"KeyPress event.*\n.*\n.*" + re.escape(keysym), text))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def centre(w):
    """The middle of window `w`, relative to the window."""
    return w[0], w[3] // 2, w[4] // 2


def last_fader(desktop, panel):
    """(x from, x to, y) of the last application fader in the panel: the last
    band of the accent colour down a column at the faders' left end."""
    got = desktop.window_pixels(panel[0])
    if not got:
        raise Failure("cannot read the panel's pixels")
    w, h, rgb = got

    def px(x, y):
        i = 3 * (y * w + x)
        return rgb[i], rgb[i + 1], rgb[i + 2]

    accent = is_accent

    col = 70
    rows = [y for y in range(h) if accent(px(col, y))]
    if not rows:
        raise Failure("no application fader in the panel")
    bands = [[rows[0]]]
    for y in rows[1:]:
        if y == bands[-1][-1] + 1:
            bands[-1].append(y)
        else:
            bands.append([y])
    y = bands[-1][len(bands[-1]) // 2]
    x0 = col
    while x0 > 0 and accent(px(x0 - 1, y)):
        x0 -= 1
    back = px(x0 - 12, y)
    x1 = w - 40
    while x1 > x0 and px(x1, y) == back:
        x1 -= 1
    return x0, x1, y


def menu_choose(desktop, q, icon, key):
    """Right-click on the status item and pick a menu item by keyboard."""
    # Qt acts on a window's loss of focus up to 400 ms late (it waits for a
    # focus-in that may follow), and a late one closes a menu that has just
    # popped up: let the focus left by the panel or a key settle first.
    time.sleep(0.6)
    before = {w[0] for w in desktop.windows_of(q.pid)}
    desktop.click(*centre(icon), button=3)
    wait_for("the status item's menu", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in before])
    desktop.xdo("key", "--clearmodifiers", key)
    desktop.xdo("key", "--clearmodifiers", "Return")


def report_failure(desktop, q, out_dir, mode, step, e, report):
    """Every failed session is reported the same way: a screenshot, the step
    and its reason, and the end of the program's output."""
    shot = os.path.join(out_dir, f"desktop-failure-{mode}.png")
    desktop.screenshot(shot)
    report(step, f"FAILED: {e} (screenshot {shot})")
    if not isinstance(e, Failure):
        traceback.print_exc()
    if q:
        print(f"--- quilvo output ({mode}) ---\n{q.log_text()[-4000:]}")


def end_session(desktop, q, *helpers):
    """A session's last step, however it went: the program ended and its
    home removed, each helper that reads commands on its standard input
    (portal, tray stand-in) told to go, then the desktop stopped."""
    if q:
        q.stop()
        q.cleanup()
    for helper in helpers:
        if helper:
            helper.stdin.close()
            try:
                helper.wait(5)
            except subprocess.TimeoutExpired:
                helper.kill()
                helper.wait()
    desktop.stop()


def run_session(binary, out_dir, tray, report):
    mode = "tray" if tray else "strip"
    desktop = Desktop(tray=tray)
    q = None
    step = f"[{mode}] desktop start"
    try:
        desktop.start()
        q = Quilvo(binary, desktop)
        q.start()
        step = f"[{mode}] 1 status item shown, left click opens the panel"
        icon = wait_for("the status item", lambda: status_window(desktop, q))
        if tray:
            # The icon must sit inside the tray host, not float as a window.
            owner = desktop.tray_owner().split()
            tree = desktop.run(["xwininfo", "-root", "-tree"]).stdout
            if not owner:
                raise Failure("no tray host window")
            if not in_tray(tree, owner, icon[0]):
                raise Failure("the icon is not inside the tray host")
        desktop.click(*centre(icon))
        panel = wait_for("the panel after a click", lambda: panel_window(desktop, q))
        panel = wait_for("the panel in its place", settled(lambda: panel_window(desktop, q), 0.5))
        misplaced = not_under(desktop, status_window(desktop, q), panel)
        if misplaced:
            raise Failure(misplaced)
        report(step, f"ok (icon at {icon[1]},{icon[2]}, panel at {panel[1]},{panel[2]})")

        step = f"[{mode}] 2 dragging an application's fader saves its level and the panel shows it"
        panel = panel_window(desktop, q)
        x0, x1, y = last_fader(desktop, panel)
        # From the knob at the right end to 40 % of the track.
        drop = x0 + (x1 - x0) * 4 // 10
        desktop.drag(panel[0], fill_end(desktop, panel, x0, y) - 2, y, drop)
        # The level is saved as the fader moves: wait for the drop's level
        # to settle in the file.
        wait_for("the fader's fill to end where it was dropped",
                 lambda: abs(fill_end(desktop, panel, x0, y) - drop) <= 8)
        # 100 % sits at three quarters of the track.
        expected = round((drop - x0) / (x1 - x0) / 0.75 * 100)

        def saved_near_drop():
            level = q.app_percent(APP_KEY)
            return level if level is not None and abs(level - expected) <= 6 else None

        # Saves come from the configuration thread, which a loaded machine
        # may hold for a while: the file is waited for, not sampled once
        # it has been still for a second.
        try:
            level = wait_for(f"{APP_KEY}'s level in the settings file", settled(saved_near_drop, 1.0), 30)
        except Failure:
            raise Failure(f"saved level {q.app_percent(APP_KEY)} %, the fader was dropped at about {expected} %")
        report(step, f"ok (saved {level} %)")

        step = f"[{mode}] 3 the menu's \"Settings…\" opens the settings window; a switch there changes the file"
        desktop.xdo("key", "Escape")
        wait_for("the panel to close", lambda: not panel_window(desktop, q))
        menu_choose(desktop, q, icon, "Down")
        sw = wait_for("the settings window", lambda: settings_window(desktop, q))
        if re.search(r"^showSilentApps\s*=\s*true", q.settings_text(), re.M):
            raise Failure("\"Show Silent Apps\" is on before the click")
        desktop.click(sw[0], *SETTINGS_SWITCH)
        wait_for("showSilentApps = true in the settings file",
                 lambda: re.search(r"^showSilentApps\s*=\s*true", q.settings_text(), re.M))
        report(step, "ok")

        step = f"[{mode}] 3a \"Show in Dock\" lists the settings window in the task bar and switcher, off keeps it out"
        state = net_wm_state(desktop, sw[0])
        if "_NET_WM_STATE_SKIP_TASKBAR" not in state or "_NET_WM_STATE_SKIP_PAGER" not in state:
            raise Failure(f"with \"Show in Dock\" off the window is not kept out: {state.strip()}")
        desktop.click(sw[0], *DOCK_SWITCH)
        wait_for("showInDock = true in the settings file",
                 lambda: re.search(r"^showInDock\s*=\s*true", q.settings_text(), re.M))
        wait_for("the window listed again", lambda: "SKIP_TASKBAR" not in net_wm_state(desktop, sw[0])
                 and "SKIP_PAGER" not in net_wm_state(desktop, sw[0]))
        desktop.xdo("click", 1)  # the pointer is still on the switch
        wait_for("the window kept out again", lambda: "_NET_WM_STATE_SKIP_TASKBAR" in net_wm_state(desktop, sw[0]))
        report(step, "ok")

        step = f"[{mode}] 3b Accessibility allowed on the Permissions page; Ctrl+W closes the settings window"
        desktop.click(sw[0], *PERMISSIONS_TAB)
        desktop.click(sw[0], *ALLOW_ACCESSIBILITY)
        desktop.xdo("key", "--clearmodifiers", "ctrl+w")
        wait_for("the settings window to close", lambda: not settings_window(desktop, q))
        report(step, "ok")

        step = f"[{mode}] 3c volume keys: taken for the Bluetooth Speaker (no hardware volume), not passed on"
        keys = KeyWatcher(desktop, q.home)
        try:
            keys.focus()  # a new window takes the focus when mapped: first, not from the panel
            before = pick_output(desktop, q, BLUETOOTH_ROW)
            keys.focus()
            wait_for("the panel to close", lambda: not panel_window(desktop, q))
            # Trust reaches the key tap at its next retry (every 5 s): until
            # then a key still goes to the focused client.
            deadline = time.monotonic() + 60
            while not (soft_volume(q, BLUETOOTH_UID) or 0) > 0.5:
                if time.monotonic() > deadline:
                    raise Failure("the volume keys were never taken for the Bluetooth Speaker")
                desktop.xdo("key", "XF86AudioRaiseVolume")
                try:
                    wait_for("a raised level", lambda: (soft_volume(q, BLUETOOTH_UID) or 0) > 0.5, 2)
                except Failure:
                    pass
            soft, seen = soft_volume(q, BLUETOOTH_UID), keys.presses("XF86AudioRaiseVolume")
            desktop.xdo("key", "XF86AudioRaiseVolume")
            wait_for("the level one step up", lambda: soft_volume(q, BLUETOOTH_UID) == soft + 0.0625)
            wait_for("the volume indicator", lambda: indicator_window(desktop, q))
            if keys.presses("XF86AudioRaiseVolume") != seen:
                raise Failure("the taken key reached the other client too")
            open_panel(desktop, q)
            after = wait_for("the master slider to show the raised level",
                             lambda: (lambda x: x if x > before + 10 else None)(
                                 master_fill_end(desktop, panel_window(desktop, q))))
            desktop.xdo("key", "Escape")
            wait_for("the panel to close", lambda: not panel_window(desktop, q))

            desktop.xdo("mousemove", 640, 700)  # off the icon, for the clicks of the next steps
        finally:
            keys.stop()
        report(step, f"ok (master fill {before} -> {after})")

        step = f"[{mode}] 4 the microphone shortcut mutes the microphones and the icon shows the badge"
        icon = status_window(desktop, q)
        plain = desktop.window_hash(icon[0])
        desktop.xdo("key", "--clearmodifiers", "ctrl+alt+super+m")
        wait_for("the badge on the icon", lambda: desktop.window_hash(status_window(desktop, q)[0]) != plain, interval=0.1)
        report(step, "ok")

        how = "\"Quit Quilvo\" in the menu" if tray else "Ctrl+Q in the settings window"
        step = f"[{mode}] 5 {how} ends with 0, removes the run marker, saves the settings"
        if not os.path.exists(q.marker):
            raise Failure("no run marker while running")
        icon = status_window(desktop, q)
        if tray:
            menu_choose(desktop, q, icon, "Up")
        else:
            menu_choose(desktop, q, icon, "Down")
            sw = wait_for("the settings window", lambda: settings_window(desktop, q))
            wait_for("the settings window to have the focus",
                     lambda: desktop.xdo("getwindowfocus").strip() == sw[0])
            desktop.xdo("key", "--clearmodifiers", "ctrl+q")
        wait_for("the program to end", lambda: not q.alive())
        if q.proc.returncode != 0:
            raise Failure(f"exit code {q.proc.returncode}")
        if os.path.exists(q.marker):
            raise Failure("run marker left behind")
        if q.app_percent(APP_KEY) != level or not re.search(r"^showSilentApps\s*=\s*true", q.settings_text(), re.M):
            raise Failure("settings lost at exit")
        if "app exiting cleanly" not in q.log_text():
            raise Failure("no clean exit in the log")
        if "microphone restore" in q.log_text():
            raise Failure("microphone restore reported a failure")
        report(step, "ok")
        report(f"[{mode}] 5 microphones restored at exit",
               "SKIPPED: the simulated microphones live inside the process and nothing a user can "
               "see outside shows their state after exit (checked only that no restore failure was logged)")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        report_failure(desktop, q, out_dir, mode, step, e, report)
        return False
    finally:
        end_session(desktop, q)


# A saved world with Accessibility already allowed and a default output
# without hardware volume: the volume keys are the program's from the start.
KEYS_WORLD = {
    "devices": [
        {"uid": BLUETOOTH_UID, "name": "Bluetooth Speaker", "transport": "blue", "sampleRate": 44100,
         "output": {"streams": [2]}},
        {"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "transport": "bltn",
         "input": {"streams": [1], "volume": 0.8, "mute": False}},
    ],
    "defaults": {"output": BLUETOOTH_UID, "input": "BuiltInMicrophoneDevice", "system": BLUETOOTH_UID},
    "bundles": [
        {"path": "Applications/Spotify.app", "executable": "Spotify",
         "info": {"CFBundleIdentifier": "com.spotify.client", "CFBundleName": "Spotify"}},
        {"path": "Applications/zoom.us.app", "executable": "zoom.us",
         "info": {"CFBundleIdentifier": "us.zoom.xos", "CFBundleName": "zoom.us", "CFBundleDisplayName": "Zoom"}},
        {"path": "Applications/Notes.app", "executable": "Notes", "withoutInfo": True},
    ],
    "processes": [{"pid": 610, "bundle": "Applications/Spotify.app", "runningOutput": True,
                   "signal": {"type": "sine", "frequency": 330, "level": 0.3}}],
    "permissions": {"tccFramework": True, "capture": "granted", "accessibility": True},
}
CALLS_TAB = (75, 190)  # the settings sidebar's "Calls"
ADD_APP_X, ADD_APP_FROM_BOTTOM = 820, 225  # "Add App…" on the Calls page scrolled to its end
CALL_ROW_PITCH = 54  # the height of a call app row


def add_app_button(desktop, q):
    """Scrolls the Calls page to its end and puts the pointer on "Add App…";
    gives the pixels of the call app row above it, the list's last."""
    sw = settings_window(desktop, q)
    desktop.xdo("mousemove", "--window", sw[0], "--sync", 600, sw[4] // 2)
    for _ in range(4):
        desktop.xdo("click", "--repeat", "10", 5)
    # At the end of the page the card's last row lies at a fixed height
    # above the window's bottom, however many rows the list holds.
    y = sw[4] - ADD_APP_FROM_BOTTOM
    desktop.xdo("mousemove", "--window", sw[0], "--sync", ADD_APP_X, y)
    got = wait_for("the settings window's pixels", lambda: desktop.window_pixels(sw[0]))
    w, h, rgb = got
    top, bottom = y - CALL_ROW_PITCH - CALL_ROW_PITCH // 2, y - CALL_ROW_PITCH // 2
    return b"".join(rgb[3 * (r * w + 260):3 * (r * w + 700)] for r in range(top, bottom))


OUTPUTS_DONE_FROM_RIGHT, OUTPUTS_DONE_Y = 42, 99  # "Done" over the panel's revealed device list


def second_launch(q):
    """Starts the program again: the running one toggles its panel."""
    subprocess.run([q.binary], env=q.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def leaves_the_rest_free(desktop, q, dialog, what="the chooser"):
    """With `dialog` open (the "Add App…" chooser, "About Quilvo": modal to
    the settings window alone): a tray started for the purpose takes the
    icon, a click on it opens the panel, the panel takes a click (its output
    row reveals the device list), and second launches close and open it. The
    tray goes again afterwards, the dialog stays open."""
    desktop.start_tray()
    try:
        wait_for("the icon in the tray", lambda: (status_item(desktop, q) or ("",))[0] == "tray", 30)
        panel = open_panel(desktop, q)
        panel = wait_for("the panel in its place", settled(lambda: panel_window(desktop, q), 0.5))
        desktop.click(panel[0], *OUTPUT_ROW)
        # This world has one output: the list adds one row.
        wait_for("the panel to reveal its device list on a click",
                 lambda: (panel_window(desktop, q) or panel)[4] > panel[4] + 30, 10)
        desktop.xdo("mousemove", 640, 700)  # a synced move to where the pointer is never ends
        desktop.click(panel[0], panel[3] - OUTPUTS_DONE_FROM_RIGHT, OUTPUTS_DONE_Y)  # hidden again, as it was
        wait_for("the device list to hide", lambda: (panel_window(desktop, q) or panel)[4] == panel[4], 10)
        second_launch(q)
        wait_for("the panel to close on a second launch", lambda: not panel_window(desktop, q), 10)
        second_launch(q)
        wait_for("the panel to open on a second launch", lambda: panel_window(desktop, q), 10)
        second_launch(q)
        wait_for("the panel to close again", lambda: not panel_window(desktop, q), 10)
    finally:
        desktop.stop_tray()
    wait_for("the strip back", lambda: (status_item(desktop, q) or ("",))[0] == "strip", 30)
    if dialog[0] not in {w[0] for w in desktop.windows_of(q.pid)}:
        raise Failure(f"{what} closed while the rest of the program was used")


APP_MENU = (24, 10)  # "Quilvo" on the settings window's menu bar


def about_leaves_the_rest_free(desktop, q):
    """"About Quilvo" from the settings window's own "Quilvo" menu: with the
    box open the rest of the program works as with the chooser open; then
    the box closes."""
    sw = settings_window(desktop, q)
    desktop.xdo("windowactivate", "--sync", sw[0])
    time.sleep(0.6)  # a late loss of focus closes a menu just opened (see menu_choose)
    before = {w[0] for w in desktop.windows_of(q.pid)}
    desktop.click(sw[0], *APP_MENU)
    wait_for("the window's Quilvo menu", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in before])
    desktop.xdo("key", "--clearmodifiers", "Down")  # its first item
    desktop.xdo("key", "--clearmodifiers", "Return")
    box = wait_for("About Quilvo", lambda: [w for w in desktop.windows_of(q.pid) if w[5] == "About Quilvo"])[0]
    leaves_the_rest_free(desktop, q, box, "About Quilvo")
    desktop.xdo("windowactivate", "--sync", box[0])
    desktop.xdo("key", "Return")
    wait_for("About Quilvo to close", lambda: box[0] not in {w[0] for w in desktop.windows_of(q.pid)})


def chooser_deletes_nothing(desktop, q, bundle, out_dir):
    """"Add App…" again: a bundle selected in the chooser and the Delete key
    open no box and delete nothing; the menu on it (the Menu key) offers no
    Rename, Delete or New Folder, not even greyed out: one item. Escape then
    closes the chooser."""
    before = {w[0] for w in desktop.windows_of(q.pid)}
    add_app_button(desktop, q)
    desktop.xdo("click", 1)
    dialog = wait_for("the chooser", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in before])[0]
    desktop.xdo("windowactivate", "--sync", dialog[0])
    # The typed name selects the bundle in the list; the focus then goes
    # to the list, where the Delete key and the Menu key act on it.
    desktop.xdo("type", "--delay", "20", os.path.basename(bundle))
    desktop.xdo("key", "shift+Tab")
    opened = {w[0] for w in desktop.windows_of(q.pid)}
    desktop.xdo("key", "Delete")
    # A box is a managed window (a late completer's popup is not).
    try:
        box = wait_for("a box", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in opened
                                         and not bypasses_manager(desktop, w[0])], 3)
    except Failure:
        box = None
    if box:
        shot = os.path.join(out_dir, "chooser-delete-box.png")
        desktop.screenshot(shot)
        raise Failure(f"the Delete key opened a box in the chooser (picture {shot})")
    if not os.path.isfile(os.path.join(bundle, "Contents", "Info.plist")):
        raise Failure(f"{bundle} is gone")
    desktop.xdo("key", "Menu")
    menu = wait_for("the menu on the bundle", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in opened])[0]
    shot = os.path.join(out_dir, "chooser-menu.png")
    desktop.screenshot(shot)
    # One item ("Show hidden files") is a little over 20 px; a file menu
    # with Rename and Delete, even disabled, four times that.
    if menu[4] > 40:
        raise Failure(f"the menu on the bundle is {menu[4]} px tall: more than one item (picture {shot})")
    desktop.xdo("key", "Escape")
    wait_for("the menu to close", lambda: menu[0] not in {w[0] for w in desktop.windows_of(q.pid)}, 10)
    desktop.xdo("key", "Escape")
    wait_for("the chooser to close", lambda: dialog[0] not in {w[0] for w in desktop.windows_of(q.pid)}, 10)
    return shot


def quit_with_chooser_open(desktop, q):
    """"Quit Quilvo" from the status item's menu while the chooser is open:
    the program ends with 0 through its exit steps."""
    before = {w[0] for w in desktop.windows_of(q.pid)}
    add_app_button(desktop, q)
    desktop.xdo("click", 1)
    wait_for("the chooser", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in before])
    menu_choose(desktop, q, status_window(desktop, q), "Up")
    wait_for("the program to end", lambda: not q.alive())
    if q.proc.returncode != 0:
        raise Failure(f"exit code {q.proc.returncode}")
    if os.path.exists(q.marker):
        raise Failure("run marker left behind")
    if "app exiting cleanly" not in q.log_text():
        raise Failure("no clean exit in the log")


def run_world_session(binary, out_dir, report):
    """A start on a saved world: the volume keys at once, then a call app
    added through "Add App…", a chooser that deletes nothing, and a quit
    with the chooser open."""
    desktop = Desktop(tray=False)
    q = None
    step = "[world] desktop start"
    try:
        desktop.start()
        world = os.path.join(out_dir, "keys-world.json")
        with open(world, "w", encoding="utf-8") as f:
            json.dump(KEYS_WORLD, f)
        q = Quilvo(binary, desktop, {"QUILVO_WORLD": world})
        q.env["TMPDIR"] = q.home  # the world's bundles where the steps find them
        q.start()

        step = "[world] 7 with Accessibility allowed, a volume key right after start moves the level"
        icon = wait_for("the status item", lambda: status_window(desktop, q))
        shown = time.monotonic()
        # Keys until 2 s after the first window; a tap that waits for its
        # 5 s retry takes none of them.
        def raised():
            level = soft_volume(q, BLUETOOTH_UID)
            return level if level and level > 0.5 else None  # 0.5 until a key moves it

        presses = 0
        while time.monotonic() - shown < 2.0 and not raised():
            desktop.xdo("key", "XF86AudioRaiseVolume")
            presses += 1
            time.sleep(0.25)
        level = wait_for("the level raised by a key pressed within 2 s of the first window", raised, 10)
        report(step, f"ok ({presses} key(s) before the level moved to {level})")

        step = "[world] 8 \"Add App…\" refuses what is no app, adds a bundle chosen in the system's folder"
        menu_choose(desktop, q, icon, "Down")
        sw = wait_for("the settings window", lambda: settings_window(desktop, q))
        desktop.click(sw[0], *CALLS_TAB)
        last_row = add_app_button(desktop, q)
        before = {w[0] for w in desktop.windows_of(q.pid)}
        desktop.xdo("click", 1)
        dialog = wait_for("the chooser", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in before])[0]
        leaves_the_rest_free(desktop, q, dialog)
        desktop.xdo("windowactivate", "--sync", dialog[0])
        # A bundle without an Info.plist, which the engine cannot identify: a
        # message, and the chooser stays.
        desktop.xdo("type", "--delay", "20", "Notes.app")
        opened = {w[0] for w in desktop.windows_of(q.pid)}
        desktop.xdo("key", "Return")
        box = wait_for("the refusal", lambda: [w for w in desktop.windows_of(q.pid) if w[0] not in opened])[0]
        desktop.xdo("windowactivate", "--sync", box[0])
        desktop.xdo("key", "Return")
        wait_for("the refusal to close", lambda: box[0] not in {w[0] for w in desktop.windows_of(q.pid)})
        if dialog[0] not in {w[0] for w in desktop.windows_of(q.pid)}:
            raise Failure("the chooser closed on a refused choice")
        if "com.spotify.client" in q.settings_text():
            raise Failure("Spotify is a call app before it was chosen")
        desktop.xdo("windowactivate", "--sync", dialog[0])
        desktop.xdo("key", "ctrl+a")
        desktop.xdo("type", "--delay", "20", "Spotify.app")
        desktop.xdo("key", "Return")
        wait_for("the chooser to close", lambda: dialog[0] not in {w[0] for w in desktop.windows_of(q.pid)})
        wait_for("Spotify among the call apps in the settings file",
                 lambda: re.search(r'^\[\[calls\.apps\]\]\s*\nbundleId\s*=\s*"com\.spotify\.client"',
                                   q.settings_text(), re.M))
        wait_for("a new last row on the Calls page", lambda: add_app_button(desktop, q) != last_row, 10)
        report(step, "ok (the tray icon, the panel and second launches worked with the chooser open)")

        step = "[world] 8a \"About Quilvo\" from the settings window's menu leaves the rest of the program free"
        about_leaves_the_rest_free(desktop, q)
        report(step, "ok (the tray icon, the panel and second launches worked with the box open)")

        step = ("[world] 8b the chooser deletes nothing: a bundle selected and the Delete key open no box, the bundle "
                "stays; its menu offers no Rename, Delete or New Folder")
        bundles = glob.glob(os.path.join(q.home, "quilvo-world-*", "bundles", "Applications", "zoom.us.app"))
        if len(bundles) != 1:
            raise Failure(f"the world's zoom.us.app is not where the program was told to put it: {bundles}")
        shot = chooser_deletes_nothing(desktop, q, bundles[0], out_dir)
        report(step, f"ok (picture {shot})")

        step = "[world] 8c \"Quit Quilvo\" with the chooser open ends with 0 through the exit steps"
        quit_with_chooser_open(desktop, q)
        report(step, "ok")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        report_failure(desktop, q, out_dir, "world", step, e, report)
        return False
    finally:
        end_session(desktop, q)


def many_apps_world(count):
    """A world of `count` applications, all playing: a panel taller than a
    small screen."""
    bundles, processes = [], []
    for i in range(count):
        name = f"Player {i + 1:02d}"
        path = f"Applications/{name}.app"
        bundles.append({"path": path, "executable": "Player",
                        "info": {"CFBundleIdentifier": f"com.example.player{i + 1:02d}", "CFBundleName": name}})
        processes.append({"pid": 700 + i, "bundle": path, "runningOutput": True,
                          "signal": {"type": "sine", "frequency": 200 + 10 * i, "level": 0.05}})
    return {
        "devices": [{"uid": "BuiltInSpeakerDevice", "name": "Speakers", "transport": "bltn", "sampleRate": 48000,
                     "output": {"streams": [2], "volume": 0.5}}],
        "defaults": {"output": "BuiltInSpeakerDevice", "system": "BuiltInSpeakerDevice"},
        "bundles": bundles,
        "processes": processes,
        "permissions": {"tccFramework": True, "capture": "granted"},
    }


def open_checked(desktop, q, where, out_dir, name):
    """Opens the panel from the status item in `where` ("tray", "strip"),
    checks it opens under the icon, saves a screenshot and closes the panel
    with a second click on the icon; gives (icon, panel)."""
    kind, icon = wait_for(f"the status item in the {where}", lambda: status_item(desktop, q))
    if kind != where:
        raise Failure(f"the status item is in the {kind}, not the {where}")
    panel = open_panel(desktop, q)
    panel = wait_for("the panel in its place", settled(lambda: panel_window(desktop, q), 0.5))
    icon = status_item(desktop, q)[1]
    desktop.screenshot(os.path.join(out_dir, name))
    misplaced = not_under(desktop, icon, panel)
    if misplaced:
        raise Failure(f"{misplaced} (picture {name})")
    # A second click on the icon reaches the icon, not a panel over it (the
    # pointer is still there from the first).
    desktop.xdo("click", 1)
    wait_for("the panel to close on a second click", lambda: not panel_window(desktop, q), 10)
    return icon, panel


def run_follow_session(binary, out_dir, report):
    """A tray that starts after the program, goes away and comes back in
    other colours, on a small screen with many applications: the status item
    follows it, and the panel opens under the icon wherever it is."""
    desktop = Desktop(tray=False, width=1280, height=720)
    q = portal = None
    step = "[follow] desktop start"
    try:
        desktop.start()
        # A dark scheme: the strip and the dark tray then want a light icon,
        # which the light tray must not keep.
        desktop.start_session_bus()
        portal_binary = os.path.join(os.path.dirname(binary), "quilvo_test_portal")
        portal = subprocess.Popen([portal_binary, "dark"], env=desktop.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        if read_line(portal, 30) != "ready":
            raise Failure("the test portal did not start")
        world = os.path.join(out_dir, "many-apps-world.json")
        with open(world, "w", encoding="utf-8") as f:
            json.dump(many_apps_world(39), f)
        q = Quilvo(binary, desktop, {"QUILVO_WORLD": world})
        q.start()

        step = "[follow] 1 no tray at start: the strip; 39 applications, the panel opens under it and fits the screen"
        icon, panel = open_checked(desktop, q, "strip", out_dir, "follow-1-strip.png")
        report(step, f"ok (strip at {icon[1]},{icon[2]}, panel {panel[1]},{panel[2]} {panel[3]}x{panel[4]})")

        step = ("[follow] 2 a dark tray started later takes the icon, the strip goes; the panel opens centred "
                "under the icon")
        started = time.monotonic()
        # Away from the corner, so the panel is centred on the icon rather
        # than kept inside the screen's side.
        desktop.start_tray(["--transparent", "true", "--tint", "0x202020", "--alpha", "0", "--margin", "400"])
        wait_for("the icon in the tray and no strip", lambda: (status_item(desktop, q) or ("",))[0] == "tray", 30)
        moved = time.monotonic() - started
        icon, panel = open_checked(desktop, q, "tray", out_dir, "follow-2-tray.png")
        report(step, f"ok (in the tray {moved:.1f} s after it started; icon at {icon[1]},{icon[2]}, "
                     f"panel {panel[1]},{panel[2]} {panel[3]}x{panel[4]})")

        step = "[follow] 3 the tray killed: the strip comes back; the panel opens under it"
        started = time.monotonic()
        desktop.stop_tray()
        wait_for("the strip", lambda: (status_item(desktop, q) or ("",))[0] == "strip", 30)
        back = time.monotonic() - started
        icon, panel = open_checked(desktop, q, "strip", out_dir, "follow-3-strip.png")
        report(step, f"ok (strip {back:.1f} s after the tray went)")

        step = "[follow] 4 a light tray after the dark one: the icon stands out 3:1 without a click"
        started = time.monotonic()
        desktop.start_tray(["--transparent", "true", "--tint", "0xEEEEEE", "--alpha", "0"])
        icon = wait_for("the icon in the tray", lambda: tray_icon(desktop, q), 30)
        # Drawn, looked at, drawn again in the dark ink, not only saved by a
        # halo: 20 s is far beyond the 2 s it needs.
        glyph = wait_for("the icon in the dark ink, 3:1 on the light tray",
                         lambda: (lambda c: c if c[1] >= 3 and c[0][0] > 200
                                  and strongest_colour(desktop, icon[0]) == INKS[1] else None)(
                             icon_contrast(desktop, icon[0], False)), 20, interval=0.1)
        readable = time.monotonic() - started
        subprocess.run(["convert", "ppm:-", "-scale", "800%", os.path.join(out_dir, "follow-4-light-tray-icon.png")],
                       input=desktop.window_shot(icon[0]) or b"", capture_output=True, timeout=10)
        report(step, f"ok ({glyph[1]:.1f}:1 on {glyph[0]}, {readable:.1f} s after the light tray started)")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        report_failure(desktop, q, out_dir, "follow", step, e, report)
        return False
    finally:
        end_session(desktop, q, portal)


def run_starved_tray_session(binary, out_dir, report):
    """A tray that takes the icon in and keeps it in a 1x1 window (trayer is
    sometimes left so after a start): after a grace the strip stands in,
    and the icon is used again once the tray gives it room."""
    desktop = Desktop(tray=False)
    q = host = None
    step = "[starved] desktop start"
    try:
        desktop.start()
        host = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "tray_stand_in.py")],
                                env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = (read_line(host, 30) or "").split()
        if len(ready) != 2 or ready[0] != "ready":
            raise Failure(f"the tray stand-in did not start ({' '.join(ready)})")
        tray_window = desktop.tray_host_window = ready[1]
        q = Quilvo(binary, desktop)
        q.start()

        step = ("[starved] 1 a tray that keeps the icon 1x1: the strip shows within 20 s, a click on it opens "
                "the panel under it")
        docked = (read_line(host, 60) or "").split()
        if len(docked) != 2 or docked[0] != "docked":
            raise Failure("the program never asked the tray to take its icon in")
        taken = time.monotonic()

        def strip_and_icon():
            """(strip, icon in the tray) when both show."""
            strip = strip_beside_tray(desktop, q, [tray_window])
            tree = desktop.run(["xwininfo", "-root", "-tree"], check=False).stdout
            held = [w for w in desktop.windows_of(q.pid) if w[3] <= 96 and w[4] <= 64
                    and in_tray(tree, [tray_window], w[0])]
            return (strip, held[0]) if strip and held else None

        strip, held = wait_for("the strip beside the icon held in the tray", strip_and_icon, 20)
        shown = time.monotonic() - taken
        shot = os.path.join(out_dir, "starved-tray-strip.png")
        desktop.screenshot(shot)
        if int(held[0]) != int(docked[1]):
            raise Failure(f"the icon in the tray ({held[0]}) is not the one docked ({docked[1]})")
        if not log_says(q, "shows nothing of it"):
            raise Failure("the log does not say why the strip shows")
        desktop.click(*centre(strip))
        wait_for("the panel after a click on the strip", lambda: panel_window(desktop, q), 10)
        panel = wait_for("the panel in its place", settled(lambda: panel_window(desktop, q), 0.5))
        misplaced = not_under(desktop, strip, panel)
        if misplaced:
            raise Failure(f"{misplaced} (picture {shot})")
        desktop.xdo("click", 1)  # the pointer is still on the strip
        wait_for("the panel to close on a second click", lambda: not panel_window(desktop, q), 10)
        report(step, f"ok (strip {shown:.1f} s after the icon was taken in, at {strip[1]},{strip[2]}; "
                     f"picture {shot})")

        step = "[starved] 2 the tray gives the icon room: the strip goes, the icon opens the panel"
        host.stdin.write("room\n")
        host.stdin.flush()
        icon, panel = open_checked(desktop, q, "tray", out_dir, "starved-tray-room.png")
        report(step, f"ok (icon at {icon[1]},{icon[2]}, panel at {panel[1]},{panel[2]})")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        report_failure(desktop, q, out_dir, "starved", step, e, report)
        return False
    finally:
        end_session(desktop, q, host)


def luminance(c):
    def lin(v):
        v /= 255
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2])


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def icon_contrast(desktop, icon, badge):
    """(tray background, the glyph's strongest contrast with it, the badge's
    or None) of the status icon as the screen shows it. The background is
    the icon window's commonest colour; the speaker is the left of the
    drawing, the badge its lower right."""
    got = desktop.window_pixels(icon)
    if not got:
        raise Failure("the tray icon cannot be read")
    w, h, rgb = got
    px = [tuple(rgb[i:i + 3]) for i in range(0, 3 * w * h, 3)]
    counts = {}
    for c in px:
        counts[c] = counts.get(c, 0) + 1
    bg = max(counts, key=counts.get)
    drawn = [(i % w, i // w) for i, c in enumerate(px) if max(abs(c[k] - bg[k]) for k in range(3)) > 24]
    if not drawn:
        return bg, 1.0, None
    x0, x1 = min(x for x, _ in drawn), max(x for x, _ in drawn) + 1
    y0, y1 = min(y for _, y in drawn), max(y for _, y in drawn) + 1

    def strongest(fx0, fy0, fx1, fy1):
        return max((contrast(px[y * w + x], bg)
                    for y in range(y0 + int(fy0 * (y1 - y0)), y0 + int(fy1 * (y1 - y0)))
                    for x in range(x0 + int(fx0 * (x1 - x0)), x0 + int(fx1 * (x1 - x0)))), default=1.0)
    if not badge:
        return bg, strongest(0, 0, 1, 1), None
    return bg, strongest(0, 0, 0.4, 0.8), strongest(0.6, 0.6, 1, 1)


INKS = ((0xF2, 0xF2, 0xF7), (0x1C, 0x1C, 0x1E))  # the status icon's light and dark ink


def strongest_colour(desktop, icon):
    """The icon's pixel that stands out most from its commonest colour."""
    got = desktop.window_pixels(icon)
    if not got:
        return None
    w, h, rgb = got
    px = [tuple(rgb[i:i + 3]) for i in range(0, 3 * w * h, 3)]
    bg = max(set(px), key=px.count)
    return max(px, key=lambda c: contrast(c, bg))


def read_line(proc, timeout):
    """The next line `proc` prints, or None after `timeout` s (or at its
    end). Reads the pipe itself into a buffer of its own: through the text
    stream, a line that came with the one before would wait in the
    stream's buffer, where select does not see it."""
    fd = proc.stdout.fileno()
    pending = getattr(proc, "pending_output", b"")
    end = time.monotonic() + timeout
    while b"\n" not in pending:
        left = end - time.monotonic()
        chunk = os.read(fd, 4096) if left > 0 and select.select([fd], [], [], left)[0] else b""
        if not chunk:
            proc.pending_output = pending
            return None
        pending += chunk
    line, _, proc.pending_output = pending.partition(b"\n")
    return line.decode(errors="replace").strip()


def run_icon_contrast(binary, out_dir, report):
    """The tray icon reads on a dark and on a light tray, whatever the
    desktop's scheme (changed while running) and our forced appearance."""
    portal_binary = os.path.join(os.path.dirname(binary), "quilvo_test_portal")
    ok = True
    # A dark tray under a light scheme and forced light windows, then a
    # light tray under a dark scheme that our windows follow: each case
    # starts with the scheme that misleads.
    for tint, forced, first, then in (("0x202020", "light", "light", "dark"),
                                      ("0xF0F0F0", "automatic", "dark", "light")):
        step = (f"[contrast] tray {tint}, appearance {forced}: icon and badge stand out 3:1 under a {first} then a "
                f"{then} scheme" + ("; the tray's published icon colour wins" if tint == "0x202020" else ""))
        desktop = Desktop(tray=True, tray_args=["--transparent", "true", "--tint", tint, "--alpha", "0"])
        q = portal = None
        try:
            desktop.start()
            desktop.start_session_bus()
            if not os.path.exists(portal_binary):
                raise Failure(f"no {portal_binary}: build the quilvo_test_portal target")
            portal = subprocess.Popen([portal_binary, first], env=desktop.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            if read_line(portal, 30) != "ready":
                raise Failure("the test portal did not start")
            q = Quilvo(binary, desktop)
            os.makedirs(os.path.dirname(q.settings_file), exist_ok=True)
            with open(q.settings_file, "w", encoding="utf-8") as f:
                f.write(f'appearance = "{forced}"\n')
            q.start()
            if read_line(portal, 60) != "read":
                raise Failure("the program never asked the portal for the scheme")
            icon = wait_for("the status item", lambda: status_window(desktop, q))[0]
            seen = []
            for scheme, badge in ((first, False), (first, True), (then, True)):
                if badge and not seen[-1][1]:
                    plain = desktop.window_hash(icon)
                    desktop.xdo("key", "--clearmodifiers", "ctrl+alt+super+m")
                    wait_for("the badge", lambda: desktop.window_hash(icon) != plain, interval=0.1)
                if scheme != first and seen[-1][0] == first:
                    portal.stdin.write(scheme + "\n")
                    portal.stdin.flush()
                # Drawn, looked at by the program, drawn again: wait until it rests.
                wait_for("the icon to settle", settled(lambda: desktop.window_hash(icon), 1.0), 20)
                bg, glyph, mic = icon_contrast(desktop, icon, badge)
                name = f"tray-icon-{tint}-{scheme}{'-badge' if badge else ''}.png"
                subprocess.run(["convert", "ppm:-", "-scale", "800%", os.path.join(out_dir, name)],
                               input=desktop.window_shot(icon) or b"", capture_output=True, timeout=10)
                seen.append((scheme, badge, bg, glyph, mic))
                if glyph < 3 or (badge and (mic is None or mic < 3)):
                    raise Failure(f"under the {scheme} scheme on {bg}: glyph {glyph:.1f}:1, badge "
                                  f"{'-' if mic is None else f'{mic:.1f}'}:1 (picture {name})")
                # Drawn in the ink that suits the tray, not only saved by a
                # halo: the program has seen the tray's background.
                if strongest_colour(desktop, icon) not in INKS:
                    raise Failure(f"under the {scheme} scheme on {bg} the icon's strongest colour is "
                                  f"{strongest_colour(desktop, icon)}, not an ink (picture {name})")
            if tint == "0x202020":
                # A tray that publishes its icons' colour is taken at its
                # word; it is read again when the scheme changes.
                # (trayer's selection owner is an unmapped window named like it.)
                for window in desktop.search("--name", "^trayer$"):
                    desktop.run(["xprop", "-id", window, "-f", "_NET_SYSTEM_TRAY_COLORS", "32c", "-set",
                                 "_NET_SYSTEM_TRAY_COLORS", "65535,54998,2570," + "0,0,0," * 2 + "0,0,0"])
                portal.stdin.write(first + "\n")
                portal.stdin.flush()
                wait_for("the tray's published colour on the icon",
                         lambda: strongest_colour(desktop, icon) == (255, 214, 10), 10)
                seen.append(("published", True, None, contrast((255, 214, 10), seen[-1][2]), None))
            if forced == "automatic":
                # The scheme's change arrived: the panel follows it.
                panel = open_panel(desktop, q)
                _, _, rgb = desktop.window_pixels(panel[0])
                lightness = sum(rgb) / len(rgb)
                desktop.xdo("key", "Escape")
                if (lightness > 128) != (then == "light"):
                    raise Failure(f"the panel did not follow the {then} scheme (mean level {lightness:.0f})")
            report(step, "ok (" + ", ".join(f"{s}{' badge' if b else ''}: {g:.1f}" + (f"/{m:.1f}" if m else "")
                                            for s, b, _, g, m in seen) + ")")
        except Exception as e:  # noqa: BLE001 - every failure is reported the same way
            report_failure(desktop, q, out_dir, "contrast", step, e, report)
            ok = False
        finally:
            end_session(desktop, q, portal)
    return ok


def settled(read, quiet):
    """A condition that holds, giving the value, once `read()` has returned
    the same non-None value for `quiet` seconds."""
    last = {"value": None, "since": 0.0}

    def cond():
        v = read()
        now = time.monotonic()
        if v != last["value"]:
            last.update(value=v, since=now)
            return None
        return v if v is not None and now - last["since"] >= quiet else None

    return cond


def fill_end(desktop, panel, x0, y):
    """The last x of the accent-coloured fill that starts at (x0, y)."""
    got = desktop.window_pixels(panel[0])
    if not got:
        return -1000
    w, h, rgb = got
    x = x0
    while x + 1 < w and is_accent(rgb[3 * (y * w + x + 1):3 * (y * w + x + 2)]):
        x += 1
    return x


def is_accent(c):
    return c[0] < 90 and 90 < c[1] < 170 and c[2] > 200


def in_tray(tree, owner_ids, window):
    """Whether `window` sits below one of the tray host's windows in the
    output of xwininfo -root -tree (indentation gives the nesting)."""
    owners = {hex(int(w)) for w in owner_ids}
    target = hex(int(window))
    stack = []  # (indent, id) of the current ancestors
    for line in tree.splitlines():
        stripped = line.lstrip()
        if not stripped.startswith("0x"):
            continue
        indent = len(line) - len(stripped)
        wid = stripped.split()[0]
        while stack and stack[-1][0] >= indent:
            stack.pop()
        if wid == target:
            return any(a in owners for _, a in stack)
        stack.append((indent, wid))
    return False


def main():
    binary, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    # No stale picture from an earlier failure.
    for mode in ("tray", "strip", "contrast", "world", "follow", "starved", "again", "again-once", "moved", "dark",
                 "dark-again", "covered", "gone", "open"):
        try:
            os.remove(os.path.join(out_dir, f"desktop-failure-{mode}.png"))
        except FileNotFoundError:
            pass
    start = time.monotonic()
    ok = True

    def report(step, outcome):
        print(f"{step}: {outcome}", flush=True)

    # Imported here: those sessions take their helpers from this file as a module.
    from login_steps import (run_announced_again_session, run_covered_icon_session, run_dark_tray_session,
                             run_gone_icon_window_session, run_moved_icon_session)

    def strip_run(b, o, r):
        r("[strip] 6 the same run without a tray host uses the strip window", "running steps 1-5, quitting by Ctrl+Q")
        return run_session(b, o, False, r)

    sessions = (("tray", lambda b, o, r: run_session(b, o, True, r)), ("contrast", run_icon_contrast),
                ("strip", strip_run), ("world", run_world_session), ("follow", run_follow_session),
                ("starved", run_starved_tray_session), ("again", run_announced_again_session),
                ("moved", run_moved_icon_session), ("dark", run_dark_tray_session),
                ("covered", run_covered_icon_session), ("gone", run_gone_icon_window_session),
                ("open", run_panel_open_session))
    # Further arguments name the sessions to run (all by default), for a
    # developer who retries one.
    chosen = sys.argv[3:] or [name for name, _ in sessions]
    for name, run in sessions:
        if name in chosen:
            ok &= run(binary, out_dir, report)
    print(f"desktop test {'passed' if ok else 'FAILED'} in {time.monotonic() - start:.1f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
