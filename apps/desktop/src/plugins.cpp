#include "quilvo/plugins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "platform/read_file.hpp"
#include "sound_core/log.hpp"

namespace quilvo {
namespace {

using platform::desktop::AppHandle;
using platform::desktop::Plugin;
using platform::desktop::Status;

// The file, written line by line through a descriptor of our own, so that a
// killed process leaves what it logged. A full file starts afresh: there is
// only ever one file and it never exceeds its size.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
    formatter_ = sound_core::log::make_formatter();
  }
  ~LogFileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ + line.size() > max_bytes_ && size_ > 0 && ::ftruncate(fd_, 0) == 0) size_ = 0;
    const char* data = line.data();
    std::size_t rest = line.size();
    while (rest > 0) {
      const ssize_t n = ::write(fd_, data, rest);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      rest -= static_cast<std::size_t>(n);
      size_ += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}  // every line is written at once
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}  // ours is fixed

 private:
  int fd_;
  std::size_t max_bytes_;
  std::size_t size_ = 0;
};

std::mutex g_file_mu;
spdlog::sink_ptr g_file_sink;  // the one log file of the process

}  // namespace

Plugin process_plugin() { return Plugin{"process", nullptr}; }

Plugin autostart_plugin(std::vector<std::string> arguments) {
  return Plugin{"autostart", [arguments = std::move(arguments)](AppHandle& app) -> Status {
                  app.manage(std::make_shared<AutostartSettings>(AutostartSettings{arguments}));
                  return {};
                }};
}

Plugin global_shortcut_plugin() { return Plugin{"global-shortcut", nullptr}; }

Plugin updater_plugin() { return Plugin{"updater", nullptr}; }

bool add_log_file(const std::filesystem::path& file, const LogOptions& options) {
  std::lock_guard lk(g_file_mu);
  if (g_file_sink) return true;
  // Only a regular file: spdlog's own open would wait for ever on a FIFO
  // planted in its place.
  const int fd = platform::open_regular_for_append(file.c_str());
  if (fd < 0) {
    sound_core::log::get("quilvo_lib")
        ->warn("log file {} not used: {}", sound_core::log::outside(file.string()),
               fd == -2 ? std::string("not a regular file") : std::string(std::strerror(errno)));
    return false;
  }
  auto sink = std::make_shared<LogFileSink>(fd, options.max_file_bytes);
  sink->set_level(options.level);
  g_file_sink = sink;
  sound_core::log::add_sink(g_file_sink);
  return true;
}

Plugin log_plugin(LogOptions options) {
  return Plugin{"log", [options](AppHandle& app) -> Status {
                  // Standard output is the shared logging's own sink, at Info.
                  const auto dir = app.app_log_dir();
                  if (!dir) return {};
                  std::error_code ec;
                  std::filesystem::create_directories(*dir.path, ec);
                  (void)add_log_file(*dir.path / options.file_name, options);
                  return {};
                }};
}

void flush_logs() {
  spdlog::sink_ptr file;
  {
    std::lock_guard lk(g_file_mu);
    file = g_file_sink;
  }
  if (file) file->flush();
  std::fflush(stdout);
}

}  // namespace quilvo
