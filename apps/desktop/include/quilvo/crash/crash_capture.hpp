#pragma once
// Crash capture, started as the first step of start-up: the run marker that
// tells the next start whether this run ended through the clean exit, the
// panic hook that logs a panic and appends it with a backtrace to crash.log,
// the fatal-signal writer, and, when QUILVO_BUGSINK_DSN is set, crash reports.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quilvo/app_config.hpp"

namespace quilvo::crash {

inline constexpr const char* kDsnVariable = "QUILVO_BUGSINK_DSN";
inline constexpr std::string_view kRunMarkerFile = "run-marker";
inline constexpr std::string_view kCrashLogFile = "crash.log";

// Whole seconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t unix_now();

// Reads QUILVO_BUGSINK_DSN; absent when unset.
std::optional<std::string> dsn_from_environment();
using DsnReader = std::function<std::optional<std::string>()>;

// Sets up crash capture, once, on the main thread before other threads start.
// With no log folder it logs "app log dir unavailable, crash capture
// disabled: {}" and does nothing else (the DSN is not read). Otherwise: the
// run marker, the panic hook, the fatal-signal writer, and crash reports when
// `read_dsn` gives a valid, non-empty DSN (an invalid one is logged by what is
// wrong with it and reporting stays off). std::terminate is routed into the
// panic path in every case.
void init_crash_capture(const FolderResult& log_dir, const DsnReader& read_dsn = dsn_from_environment);

// The marker this process wrote.
struct OwnRunMarker {
  std::filesystem::path file;
  std::string text;
};

struct RunMarkerCheck {
  std::optional<std::string> previous;  // a non-empty, readable UTF-8 marker found at start
  std::optional<OwnRunMarker> written;  // absent when the marker could not be written
};

// "pid {} started at unix {}"
std::string run_marker_text(pid_t pid, std::uint64_t unix_time);

// Reads the previous marker, writes this run's marker in its place and, when
// there was one, logs "previous run exited uncleanly ({}); check crash.log".
RunMarkerCheck check_run_marker(const std::filesystem::path& log_dir);

// Deletes the marker only while it still holds `own`'s text: a marker that
// another process has written since is left alone. True when deleted.
bool remove_own_run_marker(const OwnRunMarker& own);

// The clean exit's step: removes the marker init_crash_capture wrote in this
// process. A process that wrote none (no log folder, a second instance that
// left before crash capture) removes nothing.
void remove_run_marker();

}  // namespace quilvo::crash
