#include "window_chrome.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <algorithm>
#include <iterator>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform::desktop {

namespace {

// The application's ordinary windows: not the tray's strip, pop-overs,
// menus or tool windows, which never belong in a task bar.
bool ordinary(const QWidget* w) {
  if (!w || !w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  return type == Qt::Window || type == Qt::Dialog;
}

Display* x11_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

}  // namespace

WindowChrome::WindowChrome() {
  if (qApp) qApp->installEventFilter(this);
}

void WindowChrome::setMenu(QMenu* menu) {
  menu_ = menu;
  bars_.erase(std::remove_if(bars_.begin(), bars_.end(), [](const auto& b) { return b.isNull(); }), bars_.end());
  for (const auto& bar : bars_) fillBar(bar);
}

void WindowChrome::setPolicy(ActivationPolicy policy) {
  policy_ = policy;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (ordinary(w) && w->isVisible()) applySkip(w, true);
  }
}

bool WindowChrome::eventFilter(QObject* watched, QEvent* event) {
  // Show comes after the native window exists and before it is mapped.
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    if (ordinary(w)) {
      if (w->property("appMenuBar").toBool()) attachBar(w);
      applySkip(w, false);
    }
  }
  return QObject::eventFilter(watched, event);
}

void WindowChrome::attachBar(QWidget* window) {
  if (window->property("appMenuBarAttached").toBool() || !window->layout()) return;
  window->setProperty("appMenuBarAttached", true);
  auto* bar = new QMenuBar(window);
  bar->setNativeMenuBar(false);
  fillBar(bar);
  window->layout()->setMenuBar(bar);
  // The window's own minimum was set for its content alone.
  if (window->minimumHeight() > 0) window->setMinimumHeight(window->minimumHeight() + bar->sizeHint().height());
  bars_.emplace_back(bar);
}

void WindowChrome::fillBar(QMenuBar* bar) const {
  bar->clear();
  if (!menu_) return;
  // The same actions in every bar: one shortcut each, never an ambiguous pair.
  for (QAction* action : menu_->actions()) {
    if (QMenu* sub = action->menu()) {
      bar->addMenu(sub);
    } else if (!action->isSeparator()) {
      bar->addAction(action);
    }
  }
}

void WindowChrome::applySkip(QWidget* window, bool mapped) const {
  Display* dpy = x11_display();
  const WId id = window->internalWinId();
  if (!dpy || !id) return;
  const bool skip = skips_taskbar(policy_);
  const Window xw = static_cast<Window>(id);
  Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  Atom hints[2] = {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                   XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
  if (mapped) {
    // A mapped window's state belongs to the window manager: ask it.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xw;
    e.xclient.message_type = state;
    e.xclient.format = 32;
    e.xclient.data.l[0] = skip ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    e.xclient.data.l[1] = static_cast<long>(hints[0]);
    e.xclient.data.l[2] = static_cast<long>(hints[1]);
    e.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    // Before the map the property is ours; Qt merges its own states into
    // what it finds there.
    std::vector<Atom> atoms;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, xw, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
      if (type == XA_ATOM && format == 32) {
        const auto* got = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
          if (got[i] != hints[0] && got[i] != hints[1]) atoms.push_back(got[i]);
      }
      XFree(data);
    }
    if (skip) atoms.insert(atoms.end(), std::begin(hints), std::end(hints));
    if (atoms.empty()) {
      XDeleteProperty(dpy, xw, state);
    } else {
      XChangeProperty(dpy, xw, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
    }
  }
  XFlush(dpy);
}

}  // namespace platform::desktop
