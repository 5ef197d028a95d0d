#include "quilvo/display_lost.hpp"

#include <unistd.h>

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/console.hpp"
#include "platform_keys/key_grabber.hpp"
#include "quilvo/plugins.hpp"
#include "quilvo/signal_exit.hpp"
#include "sound_core/log.hpp"

namespace quilvo {
namespace {

DisplayLossEnd* g_end = nullptr;  // set once, before the loop; never freed
QtMessageHandler g_next_handler = nullptr;
// Qt calls the filter under its own lock, from any thread, first while
// installFilter has not yet returned the one before: until then each
// category keeps what that one gave it.
std::atomic<QLoggingCategory::CategoryFilter> g_next_filter{nullptr};
// Whether the user's logging rules let warnings of Qt's "default" category
// through; the category itself keeps them on, see keep_default_warnings.
std::atomic<bool> g_default_warnings_shown{true};

[[noreturn]] void on_xlib_loss() { g_end->notice(); }

bool is_default_category(const char* name) { return !name || std::strcmp(name, "default") == 0; }

// Qt drops a warning of the "default" category before any handler sees it
// when the user's rules turn those off ("*.warning=false" in QT_LOGGING_RULES
// or qtlogging.ini), and its xcb platform says the connection broke in that
// category: the category keeps its warnings on, and on_qt_message drops what
// the rules would have.
void keep_default_warnings(QLoggingCategory* category) {
  if (const auto next = g_next_filter.load()) next(category);
  if (!is_default_category(category->categoryName())) return;
  g_default_warnings_shown.store(category->isWarningEnabled());
  category->setEnabled(QtWarningMsg, true);
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool silenced =
      type == QtWarningMsg && is_default_category(context.category) && !g_default_warnings_shown.load();
  // The log keeps why the program ends, unless the user's rules silence it.
  if (g_next_handler && !silenced) g_next_handler(type, context, message);
  // Qt's xcb platform says this when it finds its connection broken, and
  // calls exit(1) once the message is out.
  if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) g_end->notice();
}

}  // namespace

DisplayLossEnd::DisplayLossEnd(Actions actions) : actions_(std::move(actions)) {}

void DisplayLossEnd::notice() {
  if (actions_.on_main_thread()) end_on_main();
  announce();
  // Qt's objects belong to the main thread, and it may be finding the loss
  // itself right now: the end is its own.
  if (actions_.post_to_main([this] { end_on_main(); })) {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, actions_.grace, [this] { return main_began_; })) {
      lk.unlock();
      park();
    }
  }
  // The main thread does not take it (held, or its exit has begun): the
  // steps run here, unless that exit has them.
  if (actions_.take_steps_off_main()) {
    actions_.run_steps(ExitThread::Other);
    end();
  }
  park();
}

void DisplayLossEnd::end_on_main() {
  announce();
  {
    std::lock_guard lk(mu_);
    // A second notice on the main thread comes only from inside its own
    // steps, which then cannot go on.
    if (main_began_) end();
    main_began_ = true;
  }
  cv_.notify_all();
  actions_.take_steps_on_main();
  actions_.run_steps(ExitThread::Main);
  end();
}

void DisplayLossEnd::announce() {
  {
    std::lock_guard lk(mu_);
    if (announced_) return;
    announced_ = true;
  }
  sound_core::log::get("quilvo_lib")->warn("X server connection lost, exiting");
}

void DisplayLossEnd::end() {
  actions_.end();
  std::abort();  // not reached: `end` does not return
}

void DisplayLossEnd::park() {
  actions_.park();
  std::abort();  // not reached: `park` does not return
}

void watch_display_loss(const platform::desktop::AppHandle& app) {
  if (g_end) return;
  const std::thread::id main_thread = std::this_thread::get_id();
  g_end = new DisplayLossEnd(DisplayLossEnd::Actions{
      .on_main_thread = [main_thread] { return std::this_thread::get_id() == main_thread; },
      .post_to_main = [app](std::function<void()> job) { return app.run_on_main_thread(std::move(job)); },
      .take_steps_on_main = &take_exit_for_loop,
      .take_steps_off_main = &take_exit_without_loop,
      .run_steps =
          [app](ExitThread thread) {
            run_exit_steps(app, thread);
            flush_logs();
          },
      .end = [] { platform::end_process(0); },
      .park =
          [] {
            for (;;) ::pause();
          },
  });
  platform::keys::set_display_lost_handler(&on_xlib_loss);
  g_next_handler = qInstallMessageHandler(&on_qt_message);
  g_next_filter.store(QLoggingCategory::installFilter(&keep_default_warnings));
}

}  // namespace quilvo
