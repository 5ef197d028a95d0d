// The real shell with recording UI entries (see recording_ui.hpp), for the
// process tests and the start-up figures.
//
// $QUILVO_PROBE_HOLD_RUN_FOLDER: the making of the first folder for the run
// whose name starts with it is held there, once made and before it is noted
// (a line "held <folder>" in $QUILVO_PROBE_LOG), until the file named by
// $QUILVO_PROBE_RELEASE exists; for good without one.
//
// $QUILVO_PROBE_RESTART: once the first document came (and the event of
// $QUILVO_PROBE_EVENT went), the program restarts itself as an installed
// update does, from a thread of its own: the line "update <version> installed
// — restarting" in its log, then the same restart. The restarted program
// neither restarts nor sends the event again. With
// $QUILVO_PROBE_HOLD_RESTARTED naming a file, the restarted program first
// writes "restarted" to $QUILVO_PROBE_LOG, then waits for that file before
// anything else, as a slow start of a new build would.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "quilvo/app.hpp"
#include "quilvo/run_folders.hpp"
#include "recording_ui.hpp"
#include "sound_core/log.hpp"

namespace {

std::atomic<bool> g_held{false};

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void probe_line(const std::string& line) {
  if (!set("QUILVO_PROBE_LOG")) return;
  if (std::FILE* f = std::fopen(std::getenv("QUILVO_PROBE_LOG"), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void wait_for_file(const char* path) {
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void hold_run_folder(const std::filesystem::path& made) {
  const char* prefix = std::getenv("QUILVO_PROBE_HOLD_RUN_FOLDER");
  if (!made.filename().string().starts_with(prefix) || g_held.exchange(true)) return;
  probe_line("held " + made.string());
  if (!set("QUILVO_PROBE_RELEASE"))
    for (;;) ::pause();
  wait_for_file(std::getenv("QUILVO_PROBE_RELEASE"));
}

// As the updater's install task ends: its line, then the restart handed to
// the main thread.
void restart_once_started() {
  const bool event = set("QUILVO_PROBE_EVENT");
  if (!(event ? recording_ui::wait_for_event_sent() : recording_ui::wait_for_updates(1))) return;
  const platform::desktop::AppHandle* app = quilvo::app_handle_cell().get();
  if (app == nullptr) return;
  sound_core::log::get("quilvo_lib::modules::updater")
      ->info("update {} installed — restarting", app->info().version);
  const platform::desktop::AppHandle handle = *app;
  (void)handle.run_on_main_thread([handle] { handle.restart(); });
}

}  // namespace

int main() {
  // Single-threaded here: the environment is the restarted program's too.
  if (set("QUILVO_PROBE_RESTARTED")) {
    ::unsetenv("QUILVO_PROBE_EVENT");
    if (set("QUILVO_PROBE_HOLD_RESTARTED")) {
      probe_line("restarted");
      wait_for_file(std::getenv("QUILVO_PROBE_HOLD_RESTARTED"));
    }
  } else if (set("QUILVO_PROBE_RESTART")) {
    ::setenv("QUILVO_PROBE_RESTARTED", "1", 1);
    std::thread(&restart_once_started).detach();
  }
  if (set("QUILVO_PROBE_HOLD_RUN_FOLDER")) quilvo::set_run_folder_seam(&hold_run_folder);
  quilvo::run_app();
}
