#!/usr/bin/env python3
"""Figures of the real program on an X desktop with a tray host: cold start to
the tray icon shown and to the first state document drawn in it, resident
memory after 60 s, and CPU of the idle program over 60 s with the panel
closed and then open. Prints the figures; asserts nothing.

usage: measure.py QUILVO_BINARY [--starts N] [--seconds S]"""
import argparse
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import centre, panel_window, status_window  # noqa: E402
from xdesk import Desktop, Quilvo, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def one_start(desktop, binary):
    """(ms to the icon, ms to the icon drawn from the first state document)."""
    q = Quilvo(binary, desktop)
    try:
        t0 = q.start()
        icon = wait_for("the tray icon", lambda: status_window(desktop, q), 20, 0.005)
        t_icon = time.monotonic()
        # The icon is first drawn from an empty view (full volume); the first
        # document redraws it for the demo world. Record every change until
        # it settles, then take the first time the final picture was shown.
        seen = []
        end = time.monotonic() + 3
        while time.monotonic() < end:
            seen.append((time.monotonic(), desktop.window_hash(icon[0])))
        final = seen[-1][1]
        # Drawn from the first frame: the document came no later than the icon.
        t_doc = t_icon if seen[0][1] == final else next(t for t, h in seen if h == final)
        return (t_icon - t0) * 1000, (t_doc - t0) * 1000, q
    except BaseException:
        q.stop()
        q.cleanup()
        raise


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    desktop = Desktop(tray=True)
    desktop.start()
    try:
        icons, docs = [], []
        for i in range(args.starts):
            ms_icon, ms_doc, q = one_start(desktop, args.binary)
            icons.append(ms_icon)
            docs.append(ms_doc)
            print(f"start {i + 1}: icon {ms_icon:.0f} ms, first document drawn {ms_doc:.0f} ms", flush=True)
            if i + 1 < args.starts:
                q.stop()
                q.cleanup()
        print(f"start to icon: median {statistics.median(icons):.0f} ms (min {min(icons):.0f}, max {max(icons):.0f})")
        print(f"start to first document drawn in the icon: median {statistics.median(docs):.0f} ms "
              f"(min {min(docs):.0f}, max {max(docs):.0f}; already drawn when the icon appeared in "
              f"{sum(d == i for d, i in zip(docs, icons))} of {len(docs)} starts)")
        try:
            started = q.started
            time.sleep(max(0.0, started + args.seconds - time.monotonic()))
            print(f"resident memory after {args.seconds:g} s: {rss_mb(q.pid):.1f} MB", flush=True)
            c0, t0 = cpu_seconds(q.pid), time.monotonic()
            time.sleep(args.seconds)
            closed = 100 * (cpu_seconds(q.pid) - c0) / (time.monotonic() - t0)
            print(f"CPU, idle, panel closed over {args.seconds:g} s: {closed:.2f} % of one core", flush=True)
            icon = status_window(desktop, q)
            wait_for("the panel", lambda: (desktop.click(*centre(icon)), panel_window(desktop, q))[1], 10, 0.5)
            c0, t0 = cpu_seconds(q.pid), time.monotonic()
            time.sleep(args.seconds)
            opened = 100 * (cpu_seconds(q.pid) - c0) / (time.monotonic() - t0)
            still = panel_window(desktop, q) is not None
            print(f"CPU, idle, panel open over {args.seconds:g} s: {opened:.2f} % of one core"
                  f"{'' if still else ' (the panel closed during the measurement)'}")
            print(f"resident memory at the end: {rss_mb(q.pid):.1f} MB")
        finally:
            q.stop()
            q.cleanup()
    finally:
        desktop.stop()


if __name__ == "__main__":
    main()
