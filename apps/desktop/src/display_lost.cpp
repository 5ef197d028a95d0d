#include "quilvo/display_lost.hpp"

#include <cstdlib>
#include <mutex>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include "platform_keys/key_grabber.hpp"
#include "quilvo/app.hpp"
#include "quilvo/plugins.hpp"
#include "sound_core/log.hpp"

namespace quilvo {
namespace {

platform::desktop::AppHandle* g_app = nullptr;  // set once, before the loop; never freed

[[noreturn]] void end_on_display_loss() {
  // Whoever comes first (Xlib's handler or Qt's exit) runs the steps; a
  // second caller waits here until the process is gone.
  static std::once_flag once;
  std::call_once(once, [] {
    sound_core::log::get("quilvo_lib")->warn("X server connection lost, exiting");
    run_exit_steps(*g_app);
    flush_logs();
    std::_Exit(0);
  });
  std::_Exit(0);
}

// Qt's xcb platform calls exit(1) when it finds its connection broken; the
// process then ends through here, before any other exit work of ours.
extern "C" void on_process_exit() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 && x11->connection() && xcb_connection_has_error(x11->connection())) end_on_display_loss();
}

}  // namespace

void watch_display_loss(const platform::desktop::AppHandle& app) {
  if (g_app) return;
  g_app = new platform::desktop::AppHandle(app);
  platform::keys::set_display_lost_handler(&end_on_display_loss);
  std::atexit(&on_process_exit);
}

}  // namespace quilvo
