// Kept apart: Xlib's macros (None, Bool) clash with Qt's names. The queries
// go through xcb, whose errors come back as values: the tray manager may go
// away between two of them.
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "chrome/icon_ink.hpp"

namespace quilvo_ui {

namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Made when missing: before the session's first tray manager starts, its
// selection's name may be unknown to the server, and it must be watched all
// the same.
xcb_atom_t atom(xcb_connection_t* c, const QByteArray& name) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), &error));
  std::free(error);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The application's own X11 connection; none on other platforms.
std::pair<Display*, xcb_connection_t*> x11Connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return {nullptr, nullptr};
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11) return {nullptr, nullptr};
  return {x11->display(), x11->connection()};
}

}  // namespace

TrayManagerProbe::TrayManagerProbe() {
  const auto [display, c] = x11Connection();
  if (!display || !c) return;
  selection_ = atom(c, "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display)));
  colors_ = atom(c, "_NET_SYSTEM_TRAY_COLORS");
  if (selection_ != XCB_ATOM_NONE && colors_ != XCB_ATOM_NONE) connection_ = c;
}

std::optional<TrayManager> TrayManagerProbe::read() const {
  auto* c = static_cast<xcb_connection_t*>(connection_);
  if (!c) return std::nullopt;
  TrayManager m;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), &error));
  std::free(error);
  if (!owner || owner->owner == XCB_WINDOW_NONE) return m;
  m.owner = owner->owner;
  error = nullptr;
  // Foreground, error, warning and success colours, 16 bits a channel.
  Reply<xcb_get_property_reply_t> prop(
      xcb_get_property_reply(c, xcb_get_property(c, 0, owner->owner, colors_, XCB_ATOM_CARDINAL, 0, 12), &error));
  std::free(error);
  if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) < 3 * 4) return m;
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(prop.get()));
  auto channel = [](uint32_t c16) { return static_cast<int>(std::min<uint32_t>(c16, 0xFFFF) >> 8); };
  m.foreground = QColor(channel(v[0]), channel(v[1]), channel(v[2]));
  return m;
}

std::optional<QColor> publishedTrayForeground() {
  const auto m = TrayManagerProbe().read();
  return m ? m->foreground : std::nullopt;
}

std::optional<QPoint> windowOriginOnScreen(uintptr_t window) {
  if (window == 0) return std::nullopt;
  const auto [display, c] = x11Connection();
  if (!display || !c) return std::nullopt;
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display));
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_translate_coordinates_reply_t> r(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, static_cast<xcb_window_t>(window), root, 0, 0), &error));
  std::free(error);
  if (!r) return std::nullopt;
  return QPoint(r->dst_x, r->dst_y);
}

std::optional<QRect> windowShown(uintptr_t window, bool embedded) {
  if (window == 0) return std::nullopt;
  const auto [display, c] = x11Connection();
  if (!display || !c) return std::nullopt;
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display));
  auto w = static_cast<xcb_window_t>(window);
  // An error that names the window asked about (read for the window
  // itself, before the walk up): it is gone.
  bool gone = false;
  auto check = [&gone](xcb_generic_error_t* error) {
    if (error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE)) gone = true;
    std::free(error);
  };
  // The window's and then each ancestor's geometry and parent, one round
  // trip a level: a tray nests an icon a handful of windows deep.
  auto level = [c = c, &check](xcb_window_t at) {
    const auto g = xcb_get_geometry(c, at);
    const auto t = xcb_query_tree(c, at);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, g, &error));
    check(error);
    error = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, t, &error));
    check(error);
    return std::make_pair(std::move(geometry), std::move(tree));
  };
  const auto mapped = xcb_get_window_attributes(c, w);
  auto [geometry, tree] = level(w);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, mapped, &error));
  check(error);
  // Gone shows nothing: a tray may destroy the window it took an icon into,
  // and the icon's window with it.
  if (gone) return QRect();
  if (!geometry || !tree || !attributes) return std::nullopt;
  if (tree->parent == XCB_WINDOW_NONE) return std::nullopt;  // the root itself
  if (embedded && tree->parent == root) return QRect();
  // Viewable: it and every ancestor are mapped.
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return QRect();
  QRect shown(0, 0, geometry->width, geometry->height);
  // Bounded: a window tree changing under the walk must not hold it.
  for (int depth = 0; depth < 64 && w != root; ++depth) {
    const xcb_window_t parent = tree->parent;
    const int inset = geometry->border_width;
    shown.translate(geometry->x + inset, geometry->y + inset);
    w = parent;
    std::tie(geometry, tree) = level(w);
    if (!geometry || !tree) return std::nullopt;  // an ancestor went away: ask again later
    shown &= QRect(0, 0, geometry->width, geometry->height);
    if (shown.isEmpty()) return QRect();
  }
  if (w != root) return std::nullopt;
  return shown;
}

}  // namespace quilvo_ui
