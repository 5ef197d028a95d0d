#!/usr/bin/env python3
"""A tray host that takes icons in and gives them no room: it owns the tray
selection, embeds every icon that asks to dock into a window (1x1 unless
told) inside its own 1x28 window at the top left (as trayer is sometimes
left after a start), and keeps it so. Xlib through ctypes, so no more tools
are needed.

Options: --window X,Y,W,H places its own window, --socket X,Y,W,H the window
the icons go into (inside its own; X may be negative, as trayer leaves it);
--background RRGGBB paints both (grey unless told); --below keeps its
window under the managed ones (a window kept above covers it, as one covers
a dock); --again announces the tray once more after the first icon is taken
in, as a tray that settles after its start does; --once takes in only the
first icon that asks.

Prints "ready <tray window>" once it owns the selection, "docked <icon
window>" for each icon it takes in and "refused <icon window>" for each it
does not. Reads commands on stdin: "room" gives the icons a 22x22 slot,
"socket X Y W H" moves and sizes the window they are in (the icons move with
it, without a word to them), "announce" announces the tray again (answered
"announced again"), "destroy" destroys the window the icons are in, and
with it theirs, keeping the selection (answered "destroyed"), "quit" ends it
(as does the end of stdin)."""
import argparse
import ctypes
import ctypes.util
import select
import sys

x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
Display = ctypes.c_void_p
Window = Atom = ctypes.c_ulong


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", Display), ("window", Window), ("message_type", Atom), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


class SetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


def declare(name, restype, *argtypes):
    f = getattr(x, name)
    f.restype = restype
    f.argtypes = list(argtypes)


declare("XOpenDisplay", Display, ctypes.c_char_p)
declare("XDefaultRootWindow", Window, Display)
declare("XConnectionNumber", ctypes.c_int, Display)
declare("XInternAtom", Atom, Display, ctypes.c_char_p, ctypes.c_int)
declare("XCreateSimpleWindow", Window, Display, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
        ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong)
declare("XChangeWindowAttributes", ctypes.c_int, Display, Window, ctypes.c_ulong,
        ctypes.POINTER(SetWindowAttributes))
declare("XMapWindow", ctypes.c_int, Display, Window)
declare("XDestroyWindow", ctypes.c_int, Display, Window)
declare("XLowerWindow", ctypes.c_int, Display, Window)
declare("XResizeWindow", ctypes.c_int, Display, Window, ctypes.c_uint, ctypes.c_uint)
declare("XMoveWindow", ctypes.c_int, Display, Window, ctypes.c_int, ctypes.c_int)
declare("XReparentWindow", ctypes.c_int, Display, Window, Window, ctypes.c_int, ctypes.c_int)
declare("XSelectInput", ctypes.c_int, Display, Window, ctypes.c_long)
declare("XSetSelectionOwner", ctypes.c_int, Display, Atom, Window, ctypes.c_ulong)
declare("XGetSelectionOwner", Window, Display, Atom)
declare("XSendEvent", ctypes.c_int, Display, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent))
declare("XPending", ctypes.c_int, Display)
declare("XNextEvent", ctypes.c_int, Display, ctypes.POINTER(XEvent))
declare("XFlush", ctypes.c_int, Display)
declare("XSync", ctypes.c_int, Display, ctypes.c_int)

# An icon may be gone before it is taken in: its errors are not the host's end.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, Display, ctypes.c_void_p)
ignore_errors = ERROR_HANDLER(lambda display, error: 0)
declare("XSetErrorHandler", ctypes.c_void_p, ERROR_HANDLER)

CLIENT_MESSAGE = 33
STRUCTURE_NOTIFY_MASK = 1 << 17
CW_OVERRIDE_REDIRECT = 1 << 9
REQUEST_DOCK = 0
EMBEDDED_NOTIFY = 0


def send(d, to, message_type, data, mask=0):
    e = XEvent()
    e.xclient.type = CLIENT_MESSAGE
    e.xclient.window = to
    e.xclient.message_type = message_type
    e.xclient.format = 32
    for i, v in enumerate(data):
        e.xclient.l[i] = v
    x.XSendEvent(d, to, 0, mask, ctypes.byref(e))


def rectangle(text):
    parts = [int(v) for v in text.split(",")]
    if len(parts) != 4 or parts[2] < 1 or parts[3] < 1:
        raise argparse.ArgumentTypeError(f"not X,Y,W,H: {text}")
    return parts


def colour(text):
    try:
        return int(text, 16) & 0xFFFFFF
    except ValueError:
        raise argparse.ArgumentTypeError(f"not RRGGBB: {text}") from None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", type=rectangle, default=[0, 0, 1, 28])
    parser.add_argument("--socket", type=rectangle, default=[0, 0, 1, 1])
    parser.add_argument("--background", type=colour, default=0x808080)
    parser.add_argument("--below", action="store_true")
    parser.add_argument("--again", action="store_true")
    parser.add_argument("--once", action="store_true")
    args = parser.parse_args()
    d = x.XOpenDisplay(None)
    if not d:
        print("no display", flush=True)
        return 1
    x.XSetErrorHandler(ignore_errors)
    root = x.XDefaultRootWindow(d)
    selection = x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)
    opcode = x.XInternAtom(d, b"_NET_SYSTEM_TRAY_OPCODE", 0)
    xembed = x.XInternAtom(d, b"_XEMBED", 0)
    # A thin strip, unmanaged, where trayer was left.
    tray = x.XCreateSimpleWindow(d, root, *args.window, 0, 0, args.background)
    attrs = SetWindowAttributes(override_redirect=1)
    x.XChangeWindowAttributes(d, tray, CW_OVERRIDE_REDIRECT, ctypes.byref(attrs))
    socket = x.XCreateSimpleWindow(d, tray, *args.socket, 0, 0, args.background)
    x.XMapWindow(d, socket)
    x.XMapWindow(d, tray)
    if args.below:
        x.XLowerWindow(d, tray)
    x.XSetSelectionOwner(d, selection, tray, 0)
    if x.XGetSelectionOwner(d, selection) != tray:
        print("the tray selection is taken", flush=True)
        return 1
    manager = x.XInternAtom(d, b"MANAGER", 0)

    def announce():
        send(d, root, manager, [0, selection, tray], STRUCTURE_NOTIFY_MASK)
        x.XSync(d, 0)

    announce()
    print(f"ready {tray}", flush=True)
    again = args.again
    docked = 0

    fd = x.XConnectionNumber(d)
    e = XEvent()
    while True:
        while x.XPending(d):
            x.XNextEvent(d, ctypes.byref(e))
            m = e.xclient
            if e.type == CLIENT_MESSAGE and m.message_type == opcode and m.l[1] == REQUEST_DOCK:
                if args.once and docked:
                    print(f"refused {m.l[2] & 0xFFFFFFFF}", flush=True)
                    continue
                icon = m.l[2] & 0xFFFFFFFF
                docked += 1
                x.XSelectInput(d, icon, STRUCTURE_NOTIFY_MASK)
                x.XReparentWindow(d, icon, socket, 0, 0)
                x.XMapWindow(d, icon)
                send(d, icon, xembed, [0, EMBEDDED_NOTIFY, 0, socket, 0])
                x.XSync(d, 0)
                print(f"docked {icon}", flush=True)
                if again:
                    again = False
                    announce()
                    print("announced again", flush=True)
        ready = select.select([fd, sys.stdin], [], [], 1.0)[0]
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line or line.strip() == "quit":
                return 0
            if line.strip() == "room":
                x.XResizeWindow(d, tray, 24, 28)
                x.XMoveWindow(d, socket, 1, 3)
                x.XResizeWindow(d, socket, 22, 22)
                x.XSync(d, 0)
                print("room", flush=True)
            elif line.strip() == "announce":
                announce()
                print("announced again", flush=True)
            elif line.strip() == "destroy":
                x.XDestroyWindow(d, socket)
                x.XSync(d, 0)
                print("destroyed", flush=True)
            elif line.startswith("socket "):
                sx, sy, sw, sh = (int(v) for v in line.split()[1:5])
                x.XMoveWindow(d, socket, sx, sy)
                x.XResizeWindow(d, socket, sw, sh)
                x.XSync(d, 0)
                print("moved", flush=True)


if __name__ == "__main__":
    sys.exit(main())
