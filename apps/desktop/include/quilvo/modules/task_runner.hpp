#pragma once
// The update module's background tasks: each on a thread of its own, all
// sharing one stop source. Sleeps end as soon as stop is requested, and the
// shell's exit waits for the tasks (bounded) so none outlives what it uses.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quilvo::modules {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Whatever still runs is detached: stop() is the place that waits.
  ~TaskRunner();

  // Runs `fn` on a new thread. False (and `fn` not run) once stop was
  // requested or when no thread can be started.
  bool spawn(std::function<void(std::stop_token)> fn);

  // Sleeps for `d` unless stop is requested first; true when the whole time
  // passed.
  bool sleep_for(std::chrono::steady_clock::duration d);

  std::stop_token token() const { return source_.get_token(); }
  bool stopping() const { return source_.stop_requested(); }

  // Requests stop, wakes every sleep and transfer, and waits up to `bound`
  // for the tasks to end (never for the calling thread's own task). True when
  // all ended; the others are detached.
  bool stop(std::chrono::milliseconds bound);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reap_locked();

  std::stop_source source_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::list<Task> tasks_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
};

}  // namespace quilvo::modules
