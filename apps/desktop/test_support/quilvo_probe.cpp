// The real shell with recording UI entries (see recording_ui.hpp), for the
// process tests and the start-up figures.
//
// $QUILVO_PROBE_HOLD_RUN_FOLDER: the making of the first folder for the run
// whose name starts with it is held there, once made and before it is noted
// (a line "held <folder>" in $QUILVO_PROBE_LOG), until the file named by
// $QUILVO_PROBE_RELEASE exists; for good without one.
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

namespace {

std::atomic<bool> g_held{false};

void hold_run_folder(const std::filesystem::path& made) {
  const char* prefix = std::getenv("QUILVO_PROBE_HOLD_RUN_FOLDER");
  if (!made.filename().string().starts_with(prefix) || g_held.exchange(true)) return;
  if (const char* log = std::getenv("QUILVO_PROBE_LOG"); log != nullptr && *log != '\0')
    if (std::FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "held %s\n", made.c_str());
      std::fclose(f);
    }
  const char* release = std::getenv("QUILVO_PROBE_RELEASE");
  if (release == nullptr || *release == '\0')
    for (;;) ::pause();
  std::error_code ec;
  while (!std::filesystem::exists(release, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main() {
  if (const char* prefix = std::getenv("QUILVO_PROBE_HOLD_RUN_FOLDER"); prefix != nullptr && *prefix != '\0')
    quilvo::set_run_folder_seam(&hold_run_folder);
  quilvo::run_app();
}
