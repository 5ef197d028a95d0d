#include "quilvo/display_check.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <QString>
#include <QtGlobal>
#include <xcb/xcb.h>

#include "platform/console.hpp"

namespace quilvo {
namespace {

constexpr const char kNeedsDisplay[] =
    "Quilvo: needs a display (DISPLAY or WAYLAND_DISPLAY); scripts/run or tools/quilvo_headless serve without one\n";

[[noreturn]] void end_without_display() {
  std::fputs(kNeedsDisplay, stderr);
  std::fflush(stderr);
  platform::end_process(1);
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool x_display_opens() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  const bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  return ok;
}

QtMessageHandler g_previous = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Qt's words when no platform plugin could start; it aborts right after.
  if (type == QtFatalMsg && message.contains(QLatin1String("platform plugin"))) end_without_display();
  if (g_previous) g_previous(type, context, message);
}

}  // namespace

void require_display() {
  // The platforms Qt is asked for ("wayland;xcb" tries both in turn); none
  // named means xcb, or Wayland where Qt finds a Wayland session.
  const char* asked = std::getenv("QT_QPA_PLATFORM");
  bool x = !asked || !*asked, wayland = x;
  for (std::string_view rest = asked ? asked : ""; !rest.empty();) {
    const auto semi = rest.find(';');
    std::string_view name = rest.substr(0, semi);
    name = name.substr(0, name.find(':'));  // "xcb:option=..."
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (name == "xcb") x = true;
    if (name.starts_with("wayland")) wayland = true;
  }
  if (!x && !wayland) return;  // offscreen, minimal, vnc...: no display needed
  // A Wayland display is left to Qt: the guard catches one it cannot use.
  if (wayland && set("WAYLAND_DISPLAY")) return;
  if (x && set("DISPLAY") && x_display_opens()) return;
  end_without_display();
}

PlatformFailureGuard::PlatformFailureGuard() { g_previous = qInstallMessageHandler(&on_qt_message); }

PlatformFailureGuard::~PlatformFailureGuard() {
  qInstallMessageHandler(g_previous);
  g_previous = nullptr;
}

}  // namespace quilvo
