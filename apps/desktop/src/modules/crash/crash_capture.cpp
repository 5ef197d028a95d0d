#include "quilvo/crash/crash_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "fatal_signals.hpp"
#include "platform/atomic_write.hpp"
#include "platform/read_file.hpp"
#include "quilvo/crash/dsn.hpp"
#include "quilvo/crash/panic.hpp"
#include "quilvo/crash/report_client.hpp"
#include "sound_core/log.hpp"

namespace quilvo::crash {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShellTarget = "quilvo_lib";
constexpr std::string_view kCrashTarget = "quilvo_lib::modules::crash";
constexpr std::size_t kMarkerReadCap = 4096;
constexpr std::size_t kMarkerQuoteCap = 200;
constexpr auto kPanicFlushTimeout = std::chrono::seconds(2);

// The marker this process wrote, for the clean exit to remove.
struct OwnMarkerCell {
  std::mutex mu;
  std::optional<OwnRunMarker> marker;
};

OwnMarkerCell& own_marker_cell() {
  static auto* cell = new OwnMarkerCell;
  return *cell;
}

// The running crash-report client: set once, never emptied, never destroyed,
// so it stays usable by a panic on any thread until the process ends.
std::atomic<ReportClient*> g_report_client{nullptr};

// Length of the UTF-8 sequence `lead` starts, 0 when it cannot start one.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Valid UTF-8; with `cut_tail`, an unfinished sequence at the very end (where
// a bounded read stopped) is dropped instead of refused.
bool valid_utf8(std::string& text, bool cut_tail) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(lead);
    if (n == 0) return false;
    if (i + n > text.size()) {
      if (!cut_tail) return false;
      text.resize(i);
      return true;
    }
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
    }
    const auto second = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second > 0x8f)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Control characters escaped, cut on a character boundary.
std::string escape_for_log(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = std::max<std::size_t>(1, utf8_length(c));
    if (out.size() + n > max_bytes) {
      out += "…";
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Up to `cap` bytes of a regular file; nullopt when it is missing or not a
// regular file (a FIFO must not block the start).
std::optional<std::string> read_regular_file(const fs::path& file, std::size_t cap, bool& truncated) {
  truncated = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(cap + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  truncated = got > cap;
  text.resize(std::min(got, cap));
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void append_crash_log(const fs::path& dir, std::string_view entry) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const int fd = platform::open_regular_for_append((dir / kCrashLogFile).c_str());
  if (fd < 0) return;
  write_all(fd, entry);
  ::close(fd);
}

PanicHook make_crash_log_hook(fs::path dir, PanicHook previous) {
  return [dir = std::move(dir), previous = std::move(previous)](const PanicInfo& info) {
    const std::string location = location_text(info);
    const std::string message = message_text(info);
    try {
      auto log = sound_core::log::get(kCrashTarget);
      log->error("panic at {}: {}", location, message);
      log->flush();  // the process aborts next: buffered lines would be lost
    } catch (...) {
      // Logging must not keep the entry out of crash.log.
    }
    const std::string backtrace = capture_backtrace();
    append_crash_log(dir, fmt::format("[unix {}] panic at {}: {}\n{}\n", unix_now(), location, message, backtrace));
    previous(info);
  };
}

void start_crash_reports(const DsnReader& read_dsn) {
  std::optional<std::string> text = read_dsn ? read_dsn() : std::nullopt;
  if (!text || text->empty() || !valid_utf8(*text, false)) return;
  auto log = sound_core::log::get(kCrashTarget);
  DsnResult parsed = parse_dsn(*text);
  if (!parsed.ok()) {
    log->warn("crash reporting off: {} is not a valid DSN ({})", kDsnVariable, parsed.error);
    return;
  }
  if (g_report_client.load() != nullptr) return;  // set once per process
  auto started = ReportClient::start(std::move(*parsed.dsn));
  if (!started.client) {
    log->warn("crash reporting off: {}", started.error);
    return;
  }
  ReportClient* client = started.client.release();  // lives until the process ends
  g_report_client.store(client);

  // The client records the panic first, then the crash-log hook runs ...
  set_panic_hook([client, previous = take_panic_hook()](const PanicInfo& info) {
    try {
      client->capture_panic(info);
    } catch (...) {
      // No report, but the crash log is still written.
    }
    previous(info);
  });
  // ... and after the whole chain the report gets up to 2 s to leave.
  set_panic_hook([previous = take_panic_hook()](const PanicInfo& info) {
    previous(info);
    if (ReportClient* current = g_report_client.load()) current->flush(kPanicFlushTimeout);
  });
}

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<std::string> dsn_from_environment() {
  const char* value = std::getenv(kDsnVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string run_marker_text(pid_t pid, std::uint64_t unix_time) {
  return fmt::format("pid {} started at unix {}", pid, unix_time);
}

RunMarkerCheck check_run_marker(const fs::path& log_dir) {
  RunMarkerCheck check;
  const fs::path file = log_dir / kRunMarkerFile;
  bool truncated = false;
  if (auto previous = read_regular_file(file, kMarkerReadCap, truncated)) {
    if (!previous->empty() && valid_utf8(*previous, truncated)) check.previous = std::move(*previous);
  }
  std::error_code ignored;
  fs::create_directories(log_dir, ignored);
  std::string text = run_marker_text(::getpid(), unix_now());
  // Replaced whole, so a start that dies mid-write never leaves an empty
  // marker that reads as clean.
  if (platform::write_file_atomically(file, text, 0666).empty()) check.written = OwnRunMarker{file, std::move(text)};
  if (check.previous) {
    sound_core::log::get(kShellTarget)
        ->warn("previous run exited uncleanly ({}); check crash.log", escape_for_log(*check.previous, kMarkerQuoteCap));
  }
  return check;
}

bool remove_own_run_marker(const OwnRunMarker& own) {
  bool truncated = false;
  const auto current = read_regular_file(own.file, kMarkerReadCap, truncated);
  if (!current || truncated || *current != own.text) return false;
  return ::unlink(own.file.c_str()) == 0;
}

void remove_run_marker() {
  std::optional<OwnRunMarker> own;
  {
    auto& cell = own_marker_cell();
    std::lock_guard lock(cell.mu);
    own = cell.marker;
  }
  if (own) remove_own_run_marker(*own);
}

void init_crash_capture(const FolderResult& log_dir, const DsnReader& read_dsn) {
  route_terminate_to_panic();
  if (!log_dir.path) {
    sound_core::log::get(kShellTarget)->warn("app log dir unavailable, crash capture disabled: {}", log_dir.error);
    return;
  }
  const fs::path dir = *log_dir.path;
  RunMarkerCheck marker = check_run_marker(dir);
  {
    auto& cell = own_marker_cell();
    std::lock_guard lock(cell.mu);
    cell.marker = std::move(marker.written);
  }
  // Said once here: the writers themselves skip such a file silently (a
  // link too, which they never follow).
  if (struct stat st {}; ::lstat((dir / kCrashLogFile).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    sound_core::log::get(kShellTarget)
        ->warn("{} is not a regular file; crashes are not recorded",
               sound_core::log::outside((dir / kCrashLogFile).string()));
  }
  set_panic_hook(make_crash_log_hook(dir, take_panic_hook()));
  if (!install_fatal_signal_writer(dir)) {
    sound_core::log::get(kCrashTarget)->warn("fatal signal writer not installed; signals leave no crash.log entry");
  }
  start_crash_reports(read_dsn);
}

}  // namespace quilvo::crash
