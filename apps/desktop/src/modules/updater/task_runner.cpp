#include "quilvo/modules/task_runner.hpp"

#include <system_error>

#include "platform/signal_stack.hpp"
#include "sound_core/log.hpp"

namespace quilvo::modules {

TaskRunner::~TaskRunner() {
  std::lock_guard lk(mu_);
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

void TaskRunner::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskRunner::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu_);
  if (source_.stop_requested()) return false;
  reap_locked();
  auto it = tasks_.emplace(tasks_.end());
  try {
    it->thread = std::thread([this, it, fn = std::move(fn), token = source_.get_token()]() mutable {
      {
        const platform::SignalStack signal_stack;
        fn(token);
      }
      // Notified under the lock: once `done` is seen, stop() may return and
      // the runner go away. What `fn` captured (the app, shared) is released
      // only with the closure, after this body, so the runner outlives this.
      std::lock_guard done_lk(mu_);
      it->done = true;
      done_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    tasks_.erase(it);
    sound_core::log::get("quilvo_lib::modules::updater")->warn("task thread could not be started: {}", e.what());
    return false;
  }
  return true;
}

bool TaskRunner::sleep_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(sleep_mu_);
  const auto token = source_.get_token();
  sleep_cv_.wait_for(lk, token, d, [] { return false; });
  return !token.stop_requested();
}

bool TaskRunner::stop(std::chrono::milliseconds bound) {
  source_.request_stop();  // also wakes every sleep (stop-aware waits)
  const auto self = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lk(mu_);
  const auto all_done = [&] {
    for (const auto& t : tasks_) {
      if (!t.done && t.thread.get_id() != self) return false;
    }
    return true;
  };
  const bool ended = done_cv_.wait_until(lk, deadline, all_done);
  for (auto& t : tasks_) {
    if (!t.thread.joinable()) continue;
    if (t.done && t.thread.get_id() != self) {
      t.thread.join();
    } else {
      t.thread.detach();
    }
  }
  // Detached ones keep their list node until they mark themselves done.
  std::erase_if(tasks_, [](const Task& t) { return !t.thread.joinable() && t.done; });
  return ended;
}

}  // namespace quilvo::modules
