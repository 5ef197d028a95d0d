"""Steps of the desktop test on how the panel opens without a click: a second
launch and the "Open the Panel" shortcut put it where a click on the icon
puts it, also after its height changed while it was closed."""
import os
import subprocess

from xdesk import Desktop, Failure, Quilvo, wait_for

PANEL_SHORTCUT = "ctrl+alt+p"
PLACE_SLACK = 3  # px


def run_panel_open_session(binary, out_dir, report, tries=5):
    """On a 1920x1080 screen with trayer at the top right: the panel opened
    by a click gives the place; then, `tries` times each, the microphones'
    shortcut changes the panel's height while it is closed (the microphone
    card grows or shrinks) and a second launch or the panel's shortcut
    opens it: each time within PLACE_SLACK px of the click's place."""
    import desktop_test as dt  # the shared window finders; imported here, as it imports this file

    desktop = Desktop(tray=True, width=1920, height=1080)
    q = None
    step = "[open] desktop start"
    try:
        desktop.start()
        q = Quilvo(binary, desktop)
        os.makedirs(os.path.dirname(q.settings_file), exist_ok=True)
        with open(q.settings_file, "w", encoding="utf-8") as f:
            f.write('shortcutPanel = "Control+Alt+KeyP"\n')
        q.start()

        step = "[open] 1 a click on the icon opens the panel under it"
        wait_for("the status item in the tray", lambda: (dt.status_item(desktop, q) or ("",))[0] == "tray")
        dt.open_panel(desktop, q)
        clicked = wait_for("the panel in its place", dt.settled(lambda: dt.panel_window(desktop, q), 0.5))
        misplaced = dt.not_under(desktop, dt.status_window(desktop, q), clicked)
        if misplaced:
            raise Failure(misplaced)
        close_panel(desktop, q, dt)
        report(step, f"ok (panel at {clicked[1]},{clicked[2]})")

        step = (f"[open] 2 a height change while closed, then a second launch or the shortcut ({tries} times "
                f"each): the panel opens at the click's place")
        places = []
        height = clicked[4]
        for i in range(2 * tries):
            how = "launch" if i % 2 == 0 else "shortcut"
            # The badge on the icon says the microphones' state, and with it
            # the microphone card's height, has changed.
            before = desktop.window_hash(dt.status_window(desktop, q)[0])
            desktop.xdo("key", "--clearmodifiers", "ctrl+alt+super+m")
            wait_for("the icon to change with the microphones",
                     lambda: desktop.window_hash(dt.status_window(desktop, q)[0]) != before, 10, interval=0.1)
            if how == "launch":
                subprocess.run([binary], env=q.env, capture_output=True, timeout=30)
            else:
                desktop.xdo("key", "--clearmodifiers", PANEL_SHORTCUT)
            wait_for(f"the panel opened by the {how}", lambda: dt.panel_window(desktop, q), 10)
            panel = wait_for("the panel in its place", dt.settled(lambda: dt.panel_window(desktop, q), 0.5))
            places.append(f"{how} {panel[1]},{panel[2]} h{panel[4]}")
            if panel[4] == height:
                raise Failure(f"the panel's height did not change while it was closed ({height}; "
                              f"{', '.join(places)})")
            height = panel[4]
            if abs(panel[1] - clicked[1]) > PLACE_SLACK or abs(panel[2] - clicked[2]) > PLACE_SLACK:
                shot = os.path.join(out_dir, "panel-open-misplaced.png")
                desktop.screenshot(shot)
                raise Failure(f"opened by the {how} (try {i + 1}) at {panel[1]},{panel[2]}, the click's place is "
                              f"{clicked[1]},{clicked[2]} ({', '.join(places)}; picture {shot})")
            close_panel(desktop, q, dt)
        report(step, f"ok ({'; '.join(places)})")
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        dt.report_failure(desktop, q, out_dir, "open", step, e, report)
        return False
    finally:
        dt.end_session(desktop, q)


def close_panel(desktop, q, dt):
    """Closes the panel with its shortcut (the key grab reaches the program
    wherever the focus is)."""
    desktop.xdo("key", "--clearmodifiers", PANEL_SHORTCUT)
    wait_for("the panel to close", lambda: not dt.panel_window(desktop, q), 10)
