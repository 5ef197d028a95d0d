#!/usr/bin/env python3
"""Resident memory of the real program over a long session on an X desktop
with a tray host. After allowing Accessibility and picking the output without
hardware volume (so the volume keys are taken), it repeats a round of use
until the time is up: a second launch that opens the panel, a fader drag,
a second launch that closes it, volume keys up and down (each shows the
indicator), the microphone shortcut (twice by default) and the panel's
shortcut twice. Every minute it prints the
resident memory (VmRSS, and its anonymous, file and shared-memory parts); at the end the
figures at a few minutes and the growth per minute from minute 5 on.
Asserts nothing.

usage: soak.py QUILVO_BINARY [--minutes N] [--mic-toggles N] [--env NAME=VALUE ...] [--smaps DIR]
(--smaps keeps a copy of /proc/PID/smaps at every sample, to see which
mappings grow.)"""
import argparse
import os
import random
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import (ALLOW_ACCESSIBILITY, BLUETOOTH_ROW, PERMISSIONS_TAB, last_fader,  # noqa: E402
                          menu_choose, panel_window, pick_output, settings_window, status_window)
from xdesk import Desktop, Failure, Quilvo, wait_for  # noqa: E402


def memory_kb(pid):
    """VmRSS, RssAnon, RssFile and RssShmem of `pid` in kB."""
    got = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                got[key] = int(value.split()[0])
    return got.get("VmRSS", 0), got.get("RssAnon", 0), got.get("RssFile", 0), got.get("RssShmem", 0)


PANEL_SHORTCUT = ("Control+Alt+Super+KeyP", "ctrl+alt+super+p")


def seed_settings(q):
    """A settings file with a panel shortcut (none by default)."""
    os.makedirs(os.path.dirname(q.settings_file), exist_ok=True)
    with open(q.settings_file, "w", encoding="utf-8") as f:
        f.write(f'shortcutPanel = "{PANEL_SHORTCUT[0]}"\nshortcutMic = "Control+Alt+Super+KeyM"\n')


def setup(desktop, q):
    """Accessibility allowed and the Bluetooth Speaker as output: the volume
    keys are then the program's."""
    icon = wait_for("the status item", lambda: status_window(desktop, q))
    menu_choose(desktop, q, icon, "Down")
    sw = wait_for("the settings window", lambda: settings_window(desktop, q))
    desktop.click(sw[0], *PERMISSIONS_TAB)
    desktop.click(sw[0], *ALLOW_ACCESSIBILITY)
    desktop.xdo("key", "--clearmodifiers", "ctrl+w")
    wait_for("the settings window to close", lambda: not settings_window(desktop, q))
    pick_output(desktop, q, BLUETOOTH_ROW)
    desktop.xdo("key", "Escape")
    wait_for("the panel to close", lambda: not panel_window(desktop, q))


def second_launch(q):
    """Starts the program again: the running one toggles its panel."""
    subprocess.run([q.binary], env=q.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def one_round(desktop, q, rng, mic_toggles):
    second_launch(q)
    panel = wait_for("the panel after a second launch", lambda: panel_window(desktop, q), 10)
    x0, x1, y = last_fader(desktop, panel)
    # A synced move to where the pointer already is never ends: start off
    # the panel and drag over at least a tenth of the track.
    a = rng.randint(20, 90)
    b = rng.choice([p for p in range(20, 91) if abs(p - a) >= 10])
    desktop.xdo("mousemove", 640, 700)
    desktop.drag(panel[0], x0 + (x1 - x0) * a // 100, y, x0 + (x1 - x0) * b // 100)
    second_launch(q)
    wait_for("the panel to close after a second launch", lambda: not panel_window(desktop, q), 10)
    for key in ("XF86AudioRaiseVolume", "XF86AudioLowerVolume") * 2:
        desktop.xdo("key", key)
        time.sleep(0.3)
    for _ in range(mic_toggles):
        desktop.xdo("key", "--clearmodifiers", "ctrl+alt+super+m")
        time.sleep(0.3)
    desktop.xdo("key", "--clearmodifiers", PANEL_SHORTCUT[1])
    wait_for("the panel after its shortcut", lambda: panel_window(desktop, q), 10)
    desktop.xdo("key", "--clearmodifiers", PANEL_SHORTCUT[1])
    wait_for("the panel to close after its shortcut", lambda: not panel_window(desktop, q), 10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program's environment")
    ap.add_argument("--mic-toggles", type=int, default=2,
                    help="microphone shortcut presses a round (each redraws the status icon)")
    ap.add_argument("--smaps", help="a folder for a copy of /proc/PID/smaps at every sample")
    args = ap.parse_args()
    extra = dict(e.split("=", 1) for e in args.env)
    rng = random.Random(1)
    desktop = Desktop(tray=True)
    desktop.start()
    q = Quilvo(os.path.abspath(args.binary), desktop, extra)
    samples = []  # (minute, VmRSS, RssAnon, RssFile, RssShmem)
    try:
        seed_settings(q)
        q.start()
        setup(desktop, q)
        start = time.monotonic()
        end = start + args.minutes * 60
        next_sample, rounds, failed = start, 0, 0
        while True:
            now = time.monotonic()
            if now >= next_sample:
                minute = round((now - start) / 60)
                samples.append((minute, *memory_kb(q.pid)))
                if args.smaps:
                    os.makedirs(args.smaps, exist_ok=True)
                    with open(f"/proc/{q.pid}/smaps") as src, \
                            open(os.path.join(args.smaps, f"smaps-{minute:03d}.txt"), "w") as dst:
                        dst.write(src.read())
                print(f"minute {minute:3d}: VmRSS {samples[-1][1]} kB (anon {samples[-1][2]}, "
                      f"file {samples[-1][3]}, shmem {samples[-1][4]}), {rounds} rounds, {failed} failed", flush=True)
                next_sample += 60
            if now >= end or not q.alive():
                break
            try:
                one_round(desktop, q, rng, args.mic_toggles)
                rounds += 1
            except (Failure, subprocess.TimeoutExpired) as e:
                failed += 1
                print(f"round failed: {e}", flush=True)
                desktop.xdo("key", "Escape")
                time.sleep(1)
        if not q.alive():
            print(f"the program ended early (exit {q.proc.returncode})")
        by_minute = {m: rss for m, rss, *_ in samples}
        print("VmRSS: " + ", ".join(f"minute {m} {by_minute[m]} kB" for m in (5, 20, 40, 60) if m in by_minute))
        later = [(m, rss) for m, rss, *_ in samples if m >= 5]
        if len(later) >= 2:
            (m0, r0), (m1, r1) = later[0], later[-1]
            print(f"growth from minute {m0} to {m1}: {(r1 - r0) / (m1 - m0):.1f} kB per minute")
    finally:
        q.stop()
        q.cleanup()
        desktop.stop()


if __name__ == "__main__":
    main()
