"""Desktop-test sessions with a tray stand-in (tray_stand_in.py) that behaves
as trays do around a login: one that announces itself again after taking the
icon in, one that moves the icon after taking it in, a dark one that gives
the icon room only after the strip stood in for it, one that gives the icon
room back while the volume indicator covers it, and one that destroys the
icon's window. Called from desktop_test.py's main; the helpers are that
file's."""
import json
import os
import subprocess
import sys
import time

import desktop_test as dt
from xdesk import Desktop, Failure, Quilvo, wait_for

STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray_stand_in.py")


def start_stand_in(desktop, *options):
    """Starts the stand-in with `options`, waits until it owns the tray
    selection and names its window for the helpers; gives the process."""
    host = subprocess.Popen([sys.executable, STAND_IN, *options], env=desktop.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    ready = (dt.read_line(host, 30) or "").split()
    if len(ready) != 2 or ready[0] != "ready":
        host.kill()
        host.wait()
        raise Failure(f"the tray stand-in did not start ({' '.join(ready)})")
    desktop.tray_host_window = ready[1]
    return host


def tell(host, command, answer):
    """Gives the stand-in `command` and waits for its `answer`, past what it
    said before (more icons docked)."""
    host.stdin.write(command + "\n")
    host.stdin.flush()
    end = time.monotonic() + 30
    while True:
        line = dt.read_line(host, max(0.0, end - time.monotonic()))
        if line == answer:
            return
        if line is None or host.poll() is not None:
            raise Failure(f"the tray stand-in did not carry out \"{command}\"")


# (name, stand-in options, what the tray then does with Qt's new icon window)
AGAIN_CASES = (
    ("again", ["--again", "--socket=-21,1,22,26"], "takes Qt's new icon window in too"),
    ("again-once", ["--again", "--once", "--socket=-21,1,22,26"], "never takes Qt's new icon window in"),
)


def run_announced_again_session(binary, out_dir, report):
    """A tray that announces itself once more after taking the icon in, as
    trayer may at login, while its own window is 1x28 at the top left and
    the icon's socket sits 21 px off its left: one pixel of the icon shows.
    Qt answers the announcement with a new icon window. Whether the tray
    takes that in too or never does, the strip stands in after the grace;
    it goes when the tray gives the icon room."""
    ok = True
    for mode, options, new_window in AGAIN_CASES:
        ok &= again_case(binary, out_dir, report, mode, options, new_window)
    return ok


def again_case(binary, out_dir, report, mode, options, new_window):
    desktop = Desktop(tray=False)
    q = host = None
    step = f"[{mode}] desktop start"
    try:
        desktop.start()
        host = start_stand_in(desktop, *options)
        q = Quilvo(binary, desktop)
        q.start()

        step = (f"[{mode}] 1 a tray that announces itself again after taking the icon in, showing 1 px of it, "
                f"and {new_window}: the strip shows within 20 s, a click on it opens the panel under it")
        docked = (dt.read_line(host, 60) or "").split()
        if len(docked) != 2 or docked[0] != "docked":
            raise Failure("the program never asked the tray to take its icon in")
        if dt.read_line(host, 10) != "announced again":
            raise Failure("the tray stand-in did not announce itself again")
        taken = time.monotonic()
        tray_window = desktop.tray_host_window

        strip = wait_for("the strip", lambda: dt.strip_beside_tray(desktop, q, [tray_window]), 20)
        shown = time.monotonic() - taken
        shot = os.path.join(out_dir, f"{mode}-tray-strip.png")
        desktop.screenshot(shot)
        if not dt.log_says(q, "shows nothing of it"):
            raise Failure("the log does not say why the strip shows")
        desktop.click(*dt.centre(strip))
        wait_for("the panel after a click on the strip", lambda: dt.panel_window(desktop, q), 10)
        panel = wait_for("the panel in its place", dt.settled(lambda: dt.panel_window(desktop, q), 0.5))
        misplaced = dt.not_under(desktop, strip, panel)
        if misplaced:
            raise Failure(f"{misplaced} (picture {shot})")
        desktop.xdo("click", 1)  # the pointer is still on the strip
        wait_for("the panel to close on a second click", lambda: not dt.panel_window(desktop, q), 10)
        report(step, f"ok (strip {shown:.1f} s after the icon was first taken in; picture {shot})")

        if "--once" in options:
            return True  # the tray holds no icon window to give room to
        step = f"[{mode}] 2 the tray gives the icon room: the strip goes, the icon opens the panel"
        tell(host, "room", "room")
        icon, panel = dt.open_checked(desktop, q, "tray", out_dir, f"{mode}-tray-room.png")
        if not dt.log_says(q, "shows the status icon again"):
            raise Failure("the log does not say the strip went")
        report(step, f"ok (icon at {icon[1]},{icon[2]}, panel at {panel[1]},{panel[2]})")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        dt.report_failure(desktop, q, out_dir, mode, step, e, report)
        return False
    finally:
        dt.end_session(desktop, q, host)


# The stand-in's window away from the screen's sides, so the panel is
# centred on the icon; the icon's socket moves 240 px along it.
MOVING_TRAY = "300,0,400,28"
SOCKET_BEFORE, SOCKET_AFTER = (1, 3), (241, 3)


def run_moved_icon_session(binary, out_dir, report):
    """A tray that moves the icon after taking it in (as a tray does when
    other icons come or the bar grows), without a word to the icon's window:
    the panel opens centred on where the icon is on the screen now."""
    desktop = Desktop(tray=False)
    q = host = None
    step = "[moved] desktop start"
    try:
        desktop.start()
        host = start_stand_in(desktop, f"--window={MOVING_TRAY}", "--socket=%d,%d,22,22" % SOCKET_BEFORE)
        q = Quilvo(binary, desktop)
        q.start()
        docked = (dt.read_line(host, 60) or "").split()
        if len(docked) != 2 or docked[0] != "docked":
            raise Failure("the program never asked the tray to take its icon in")
        icon = wait_for("the icon in the tray", lambda: dt.tray_icon(desktop, q), 30)

        step = "[moved] 1 the tray moves the icon 240 px after taking it in: the panel opens centred on it"
        tell(host, "socket %d %d 22 22" % SOCKET_AFTER, "moved")
        tray_x = int(MOVING_TRAY.split(",")[0])
        wait_for("the icon in its new place", lambda: (desktop.geometry(icon[0]) or (0, 0))[0:2] == (
            tray_x + SOCKET_AFTER[0], SOCKET_AFTER[1]), 10)
        icon, panel = dt.open_checked(desktop, q, "tray", out_dir, "moved-icon.png")
        report(step, f"ok (icon at {icon[1]},{icon[2]}, panel at {panel[1]},{panel[2]})")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        dt.report_failure(desktop, q, out_dir, "moved", step, e, report)
        return False
    finally:
        dt.end_session(desktop, q, host)


# A dark tray at the top right whose icon window, at 1240,3, lies under the
# strip's place (1228,0 44x28 on a 1280 px screen; the strip is kept above
# it) and shows one pixel until the tray gives it room.
DARK_TRAY = ["--window=1180,0,100,28", "--background=202020", "--below"]
NO_ROOM, ROOM = (60, 3, 1, 22), (60, 3, 22, 22)

# (name, whether the tray announces itself again while the strip stands in)
DARK_CASES = (("dark", False), ("dark-again", True))


def run_dark_tray_session(binary, out_dir, report):
    """A dark tray that holds the icon without room: the strip stands in at
    the icon's place, and the desktop's scheme turns light meanwhile (the
    strip with it). Then, in the second case, the tray announces itself
    again seconds after the dock and takes Qt's new icon window in, still
    without room. When the tray gives the icon room the strip goes and the
    icon stands out from the dark tray, without a click: what the icon sits
    on is read from the tray, never from the strip."""
    ok = True
    for mode, again in DARK_CASES:
        ok &= dark_case(binary, out_dir, report, mode, again)
    return ok


def dark_case(binary, out_dir, report, mode, again):
    desktop = Desktop(tray=False)
    q = host = portal = None
    step = f"[{mode}] desktop start"
    try:
        desktop.start()
        desktop.start_session_bus()
        portal = subprocess.Popen([os.path.join(os.path.dirname(binary), "quilvo_test_portal"), "dark"],
                                  env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if dt.read_line(portal, 30) != "ready":
            raise Failure("the test portal did not start")
        host = start_stand_in(desktop, *DARK_TRAY, "--socket=%d,%d,%d,%d" % NO_ROOM)
        q = Quilvo(binary, desktop)
        q.start()
        if dt.read_line(portal, 60) != "read":
            raise Failure("the program never asked the portal for the scheme")

        step = (f"[{mode}] 1 a dark tray that shows one pixel of the icon: the strip stands in at the icon's place; "
                f"the desktop's scheme turns light while it does")
        docked = (dt.read_line(host, 60) or "").split()
        if len(docked) != 2 or docked[0] != "docked":
            raise Failure("the program never asked the tray to take its icon in")
        tray_window = desktop.tray_host_window
        strip = wait_for("the strip", lambda: dt.strip_beside_tray(desktop, q, [tray_window]), 20)
        if not dt.log_says(q, "shows nothing of it"):
            raise Failure("the log does not say why the strip shows")
        portal.stdin.write("light\n")
        portal.stdin.flush()
        wait_for("the strip in the light scheme", lambda: (lambda got: got and sorted(got[2])[len(got[2]) // 2] > 200)(
            desktop.window_pixels(strip[0])), 20)
        # A look at the tray follows a change of scheme within a second:
        # there the strip covers the icon, and must not be taken for the tray.
        time.sleep(2)
        report(step, f"ok (strip at {strip[1]},{strip[2]})")

        if again:
            step = (f"[{mode}] 1a the tray announces itself again, seconds after the dock, and takes Qt's new icon "
                    f"window in without room: the strip stays")
            tell(host, "announce", "announced again")
            redocked = (dt.read_line(host, 30) or "").split()
            if len(redocked) != 2 or redocked[0] != "docked" or redocked[1] == docked[1]:
                raise Failure(f"the tray did not take a new icon window in ({' '.join(redocked)})")
            if not dt.strip_beside_tray(desktop, q, [tray_window]):
                raise Failure("the strip went while the tray shows nothing of the icon")
            report(step, "ok")

        step = (f"[{mode}] 2 the tray gives the icon room: the strip goes, and the icon stands out 3:1 from the "
                f"dark tray, drawn in an ink rather than saved by a halo, without a click")
        tell(host, "socket %d %d %d %d" % ROOM, "moved")
        icon = wait_for("the icon in the tray and no strip", lambda: dt.tray_icon(desktop, q), 20)
        if not dt.log_says(q, "shows the status icon again"):
            raise Failure("the log does not say the strip went")
        bg, glyph = stands_out(desktop, icon, out_dir, f"{mode}-tray-icon.png")
        report(step, f"ok ({glyph:.1f}:1 on {bg})")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        dt.report_failure(desktop, q, out_dir, mode, step, e, report)
        return False
    finally:
        dt.end_session(desktop, q, host, portal)


def stands_out(desktop, icon, out_dir, name, timeout=20):
    """Waits for the tray icon to stand out 3:1 from the dark tray, drawn in
    an ink rather than saved by a halo; gives (background, contrast) and
    leaves its picture in `name`."""
    def legible():
        bg, glyph, _ = dt.icon_contrast(desktop, icon[0], False)
        return (bg, glyph) if glyph >= 3 and dt.strongest_colour(desktop, icon[0]) in dt.INKS else None

    try:
        return wait_for("the icon to stand out 3:1 from the dark tray", legible, timeout, interval=0.2)
    except Failure:
        bg, glyph, _ = dt.icon_contrast(desktop, icon[0], False)
        raise Failure(f"the icon reads {glyph:.2f}:1 on {bg}, strongest colour "
                      f"{dt.strongest_colour(desktop, icon[0])} (picture {name})") from None
    finally:
        subprocess.run(["convert", "ppm:-", "-scale", "800%", os.path.join(out_dir, name)],
                       input=desktop.window_shot(icon[0]) or b"", capture_output=True, timeout=10)


# A dark tray whose icon, at 1220,33, lies under the volume indicator's
# place (300 px wide, 14 px from the side and 10 px from the top of a
# 1280 px screen) and clear of the strip's (1228,0 44x28).
COVERED_TRAY = ["--window=1180,30,100,28", "--background=202020", "--below"]
COVERED_ROOM, COVERED_NO_ROOM = (40, 3, 22, 22), (40, 3, 1, 22)
INDICATOR_KEYS = ("XF86AudioLowerVolume", "XF86AudioRaiseVolume")


def keep_indicator_up(desktop, q, until, timeout, what):
    """Presses the volume keys, down and up in turn, often enough to keep
    the volume indicator showing, until `until()` holds, or fails after
    `timeout` s."""
    end = time.monotonic() + timeout
    presses = 0
    while not until():
        if time.monotonic() > end:
            raise Failure(f"{what} within {timeout} s")
        desktop.xdo("key", INDICATOR_KEYS[presses % 2])
        presses += 1
        time.sleep(0.3)


def run_covered_icon_session(binary, out_dir, report):
    """The program looks at the tray again when the icon gets room back; one
    of its own windows over the icon (the volume indicator) is then what
    the screen shows there, not the tray. A look while it covers the icon
    is skipped and the last reading holds: once the indicator goes, the
    icon still stands out from the dark tray, without a click."""
    desktop = Desktop(tray=False)
    q = host = None
    step = "[covered] desktop start"
    try:
        desktop.start()
        world = os.path.join(out_dir, "covered-world.json")
        with open(world, "w", encoding="utf-8") as f:
            json.dump(dt.KEYS_WORLD, f)
        host = start_stand_in(desktop, *COVERED_TRAY, "--socket=%d,%d,%d,%d" % COVERED_ROOM)
        q = Quilvo(binary, desktop, {"QUILVO_WORLD": world})
        # Light windows, the indicator too: taken for the tray, it would
        # call for the dark ink.
        os.makedirs(os.path.dirname(q.settings_file), exist_ok=True)
        with open(q.settings_file, "w", encoding="utf-8") as f:
            f.write('appearance = "light"\n')
        q.start()

        step = "[covered] 1 a dark tray gives the icon room under the indicator's place: the icon stands out 3:1"
        docked = (dt.read_line(host, 60) or "").split()
        if len(docked) != 2 or docked[0] != "docked":
            raise Failure("the program never asked the tray to take its icon in")
        icon = wait_for("the icon in the tray", lambda: dt.tray_icon(desktop, q), 30)
        shown = time.monotonic()
        bg, glyph = stands_out(desktop, icon, out_dir, "covered-1-tray-icon.png")
        # The looks that follow the icon's first showing (the last 4.25 s
        # after it) are over before the indicator comes.
        time.sleep(max(0.0, shown + 6 - time.monotonic()))
        report(step, f"ok ({glyph:.1f}:1 on {bg})")

        step = ("[covered] 2 the tray takes the icon's room (the strip stands in) and gives it back while the volume "
                "indicator covers the icon: once the indicator goes, the icon still stands out 3:1, without a click")
        desktop.xdo("key", INDICATOR_KEYS[0])
        indicator = wait_for("the volume indicator", lambda: dt.indicator_window(desktop, q), 10)
        ix, iy, iw, ih = indicator[1:5]
        cx, cy, cw, ch = icon[1:5]
        if not (ix <= cx and iy <= cy and cx + cw <= ix + iw and cy + ch <= iy + ih):
            raise Failure(f"the indicator ({ix},{iy} {iw}x{ih}) does not cover the icon ({cx},{cy} {cw}x{ch})")
        tell(host, "socket %d %d %d %d" % COVERED_NO_ROOM, "moved")
        keep_indicator_up(desktop, q, lambda: "shows nothing of it" in q.log_text(), 30, "no strip stood in")
        tell(host, "socket %d %d %d %d" % COVERED_ROOM, "moved")
        keep_indicator_up(desktop, q, lambda: "shows the status icon again" in q.log_text(), 30,
                          "the strip did not go")
        # The looks at 0.25, 1.25 and 4.25 s after the room came back, all
        # while the indicator is up.
        back = time.monotonic()
        keep_indicator_up(desktop, q, lambda: time.monotonic() - back > 6, 30, "")
        wait_for("the indicator to go", lambda: not dt.indicator_window(desktop, q), 10)
        icon = wait_for("the icon in the tray", lambda: dt.tray_icon(desktop, q), 10)
        bg, glyph = stands_out(desktop, icon, out_dir, "covered-2-tray-icon.png", timeout=10)
        report(step, f"ok ({glyph:.1f}:1 on {bg})")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        dt.report_failure(desktop, q, out_dir, "covered", step, e, report)
        return False
    finally:
        dt.end_session(desktop, q, host)


def run_gone_icon_window_session(binary, out_dir, report):
    """A tray that keeps its selection but destroys the window it took the
    icon into, and the icon's window with it: a window that is gone shows
    nothing, so the strip stands in after the grace."""
    desktop = Desktop(tray=False)
    q = host = None
    step = "[gone] desktop start"
    try:
        desktop.start()
        host = start_stand_in(desktop, *DARK_TRAY, "--socket=%d,%d,%d,%d" % ROOM)
        q = Quilvo(binary, desktop)
        q.start()
        docked = (dt.read_line(host, 60) or "").split()
        if len(docked) != 2 or docked[0] != "docked":
            raise Failure("the program never asked the tray to take its icon in")
        wait_for("the icon in the tray", lambda: (dt.status_item(desktop, q) or ("",))[0] == "tray", 30)

        step = ("[gone] 1 the tray destroys the icon's window and keeps its selection: the strip shows within 20 s, "
                "a click on it opens the panel under it")
        tell(host, "destroy", "destroyed")
        tray_window = desktop.tray_host_window
        strip = wait_for("the strip", lambda: dt.strip_beside_tray(desktop, q, [tray_window]), 20)
        if not dt.log_says(q, "shows nothing of it"):
            raise Failure("the log does not say why the strip shows")
        icon, panel = dt.open_checked(desktop, q, "strip", out_dir, "gone-strip.png")
        report(step, f"ok (strip at {icon[1]},{icon[2]}, panel at {panel[1]},{panel[2]})")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        dt.report_failure(desktop, q, out_dir, "gone", step, e, report)
        return False
    finally:
        dt.end_session(desktop, q, host)
