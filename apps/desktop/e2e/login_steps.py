"""Desktop-test sessions with a tray stand-in (tray_stand_in.py) that behaves
as trays do around a login: one that announces itself again after taking the
icon in, and one that moves the icon after taking it in. Called from
desktop_test.py's main; the helpers are that file's."""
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
        icon = wait_for("the icon in the tray", lambda: (lambda s: s[1] if s and s[0] == "tray" else None)(
            dt.status_item(desktop, q)), 30)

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
