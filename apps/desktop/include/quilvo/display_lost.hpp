#pragma once
// The X server going away ends the program like "quit": the exit steps run
// (muted microphones restored, settings saved, run marker removed) and the
// process ends with code 0. Two notices come, in either order and from
// either thread: Qt's xcb platform warns that its connection broke (on the
// main thread; the warning reaches us whatever the user's logging rules
// say, and they still decide whether it is printed) and then calls exit(1); Xlib calls its I/O error handler on
// the thread that finds one of its connections lost (the key grabber's,
// Qt's own) and calls exit(1) once it returns. Neither gets that far: the
// steps run once, on the main thread, before anything is destroyed, and
// nothing runs inside exit().
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/desktop/app.hpp"
#include "quilvo/app.hpp"

namespace quilvo {

// Main thread, after build and before the loop runs.
void watch_display_loss(const platform::desktop::AppHandle& app);

// Who ends the program once the display is lost, whichever notice comes
// first and on whichever thread.
class DisplayLossEnd {
 public:
  // What the end does; the program's own in watch_display_loss. `end` and
  // `park` never return there, nor does `take_steps_on_main` when a stand-in
  // already has the steps.
  struct Actions {
    std::function<bool()> on_main_thread;
    // False when the main thread takes no more jobs: its exit has begun.
    std::function<bool(std::function<void()>)> post_to_main;
    std::function<void()> take_steps_on_main;  // take_exit_for_loop
    std::function<bool()> take_steps_off_main;  // take_exit_without_loop
    std::function<void(ExitThread)> run_steps;  // the exit steps, then the logs flushed
    std::function<void()> end;                  // the process ends with code 0
    std::function<void()> park;                 // this thread waits for the end
    // How long another thread waits for the main thread to take the end.
    std::chrono::milliseconds grace{std::chrono::seconds(5)};
  };
  explicit DisplayLossEnd(Actions actions);

  // A notice that the display is lost, on any thread. On the main thread it
  // runs the steps and ends the process. Another thread hands the end to the
  // main thread and waits for ever; only when the main thread does not take
  // it within the grace does it run the steps itself.
  [[noreturn]] void notice();

 private:
  [[noreturn]] void end_on_main();
  [[noreturn]] void end();
  [[noreturn]] void park();
  void announce();

  Actions actions_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool announced_ = false;
  bool main_began_ = false;
};

}  // namespace quilvo
