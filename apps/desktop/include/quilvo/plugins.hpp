#pragma once
// The shell's framework plugins besides single instance (which is the
// framework's own): process, autostart, global shortcuts, logging and the
// updater.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "platform/desktop/app.hpp"

namespace quilvo {

// "process": nothing to set up; exit and restart go through the handle.
platform::desktop::Plugin process_plugin();

// What the "autostart" plugin was given: the launch-at-login command line's
// arguments. The launch agent itself belongs to the settings hook.
struct AutostartSettings {
  std::vector<std::string> arguments;
};
platform::desktop::Plugin autostart_plugin(std::vector<std::string> arguments);

// "global-shortcut": registered with no shortcut and no handler; the
// settings hook registers the shortcuts.
platform::desktop::Plugin global_shortcut_plugin();

// "updater": nothing to set up; the update module takes its endpoint and
// public key from the built-in configuration.
platform::desktop::Plugin updater_plugin();

struct LogOptions {
  spdlog::level::level_enum level = spdlog::level::info;
  std::size_t max_file_bytes = 40000;
  std::string file_name = "quilvo.log";
};

// "log": lines at `level` and above to standard output and to one file of
// at most max_file_bytes in the application's log folder (created when
// missing); a full file is started afresh. Without a usable log folder only
// standard output is written. Set up once per process.
platform::desktop::Plugin log_plugin(LogOptions options = {});

// The file sink on its own (for the plugin and tests): false when the file
// cannot be opened.
bool add_log_file(const std::filesystem::path& file, const LogOptions& options);

// Flushes every sink (before the process ends without destructors).
void flush_logs();

}  // namespace quilvo
