// Kept apart: Xlib's macros (None, KeyPress, Bool) clash with Qt's names.
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>

namespace quilvo_ui {

// Offscreen and Wayland count as composited and any other non-X11 platform does not; on X11 a
// compositing manager exists when someone owns the screen's compositing selection.
bool compositorRunning() {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("wayland")) return true;
  if (platform != QLatin1String("xcb")) return false;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return false;
  // The selection is per screen: screen 0 gives "_NET_WM_CM_S0".
  const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
  // False lets the atom be created when it does not exist yet.
  const Atom atom = XInternAtom(display, name.constData(), False);
  return XGetSelectionOwner(display, atom) != None;
}

}  // namespace quilvo_ui
