/*
 * Records the UI library's C entry points for the process tests, without showing any UI. Each
 * start, update and command goes into one shared Record under its mutex and, when
 * $QUILVO_PROBE_LOG names a file, is also appended there as a line. quilvo_ui_start stores the
 * callbacks that later updates use to send one UI event back. Each update wakes waiters, who wait
 * on the record with a time limit and read copies of it.
 */
#include "recording_ui.hpp"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sound_core/log.hpp"

namespace recording_ui {
namespace {

struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> commands;
  std::vector<std::string> updates;
  CommandCallback on_command = nullptr;
  KeyCallback on_key = nullptr;
  bool event_sent = false;
};

Record& record() {
  // A function-local static, so the record is built on first use, whichever entry point comes
  // first and whatever the order of static initialisation.
  static Record r;
  return r;
}

void probe_line(const std::string& line) {
  const char* path = std::getenv("QUILVO_PROBE_LOG");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// $QUILVO_PROBE_CHATTER: that many lines, about 120 bytes each, through the
// program's log (its file and standard output), as a chatty part of the
// program would write them.
void chatter() {
  const char* count = std::getenv("QUILVO_PROBE_CHATTER");
  if (count == nullptr || *count == '\0') return;
  // strtol gives 0 for text that is not a number, and a count of 0 or less writes no lines.
  const long lines = std::strtol(count, nullptr, 10);
  const auto log = sound_core::log::get("quilvo_probe");
  // The {:.<60} field pads the empty string with 60 dots, which gives each line its bulk.
  for (long i = 1; i <= lines; ++i) log->info("chatter {} of {} {:.<60}", i, lines, "");
}

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

std::vector<std::string> commands() {
  std::lock_guard lk(record().mu);
  return record().commands;
}
std::vector<std::string> updates() {
  std::lock_guard lk(record().mu);
  return record().updates;
}
void clear() {
  std::lock_guard lk(record().mu);
  record().commands.clear();
  record().updates.clear();
}
CommandCallback command_callback() {
  std::lock_guard lk(record().mu);
  return record().on_command;
}
KeyCallback key_callback() {
  std::lock_guard lk(record().mu);
  return record().on_key;
}
bool wait_for_updates(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lk(record().mu);
  // The predicate is checked before any waiting, so updates already recorded count; false means
  // the limit passed first.
  return record().cv.wait_for(lk, limit, [&] { return record().updates.size() >= count; });
}

bool wait_for_event_sent(std::chrono::milliseconds limit) {
  std::unique_lock lk(record().mu);
  return record().cv.wait_for(lk, limit, [] { return record().event_sent; });
}

}  // namespace recording_ui

extern "C" void quilvo_ui_start(CommandCallback on_command, KeyCallback on_key) {
  {
    std::lock_guard lk(recording_ui::record().mu);
    recording_ui::record().on_command = on_command;
    recording_ui::record().on_key = on_key;
  }
  recording_ui::probe_line("start " + std::to_string(recording_ui::monotonic_ns()));
}

extern "C" void quilvo_ui_update(const char* state_json) {
  const std::string text = state_json ? state_json : "";
  const long long at = recording_ui::monotonic_ns();
  {
    std::lock_guard lk(recording_ui::record().mu);
    recording_ui::record().updates.push_back(text);
  }
  recording_ui::record().cv.notify_all();
  recording_ui::probe_line("update " + std::to_string(at) + " " + std::to_string(text.size()));
  // $QUILVO_PROBE_EVENT: one UI event the probe sends after the first
  // document, as a user's click would; with $QUILVO_PROBE_EVENT_ON, after
  // the first document that holds that text (a button the user clicks once
  // it shows).
  static bool sent = false;
  const char* event = std::getenv("QUILVO_PROBE_EVENT");
  const char* on = std::getenv("QUILVO_PROBE_EVENT_ON");
  // Without $QUILVO_PROBE_EVENT_ON every document shows; the static flag lets the event go at most
  // once per process, and the chatter lines come before it.
  const bool shows = on == nullptr || text.find(on) != std::string::npos;
  if (!sent && shows && event != nullptr && *event != '\0') {
    sent = true;
    recording_ui::chatter();
    // The callback is copied out under the lock and called after it is released, so a command that
    // the callback causes can take the mutex in quilvo_ui_command without a deadlock.
    if (const CommandCallback on_command = recording_ui::command_callback()) on_command(event);
    recording_ui::probe_line("sent");
    {
      std::lock_guard lk(recording_ui::record().mu);
      recording_ui::record().event_sent = true;
    }
    // The flag is set under the lock before the notification, so wait_for_event_sent sees it
    // whether it waits before or after this point.
    recording_ui::record().cv.notify_all();
  }
}

extern "C" void quilvo_ui_command(const char* command_json) {
  const std::string text = command_json ? command_json : "";
  {
    std::lock_guard lk(recording_ui::record().mu);
    recording_ui::record().commands.push_back(text);
  }
  recording_ui::probe_line("command " + text);
  const char* hold = std::getenv("QUILVO_PROBE_HOLD");
  if (hold != nullptr && *hold != '\0' && text.find(hold) != std::string::npos) {
    recording_ui::probe_line("held");
    // Once a command holds the $QUILVO_PROBE_HOLD text and "held" is written, this thread stops
    // for good, so a test sees the program stuck in that command.
    for (;;) ::pause();
  }
}
