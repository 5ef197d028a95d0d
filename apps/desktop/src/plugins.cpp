#include "quilvo/plugins.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "sound_core/log.hpp"

namespace quilvo {
namespace {

using platform::desktop::AppHandle;
using platform::desktop::Plugin;
using platform::desktop::Status;

// The file, flushed after every line so that a killed process leaves what
// it logged. Rotation with no kept files: a full file starts afresh, so
// there is only ever one file and it never exceeds its size.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(const std::filesystem::path& file, std::size_t max_bytes)
      : inner_(std::make_shared<spdlog::sinks::rotating_file_sink_st>(file.string(), max_bytes, 0)) {
    inner_->set_formatter(sound_core::log::make_formatter());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    inner_->log(msg);
    inner_->flush();
  }
  void flush_() override { inner_->flush(); }
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}  // ours is fixed

 private:
  std::shared_ptr<spdlog::sinks::rotating_file_sink_st> inner_;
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
  try {
    auto sink = std::make_shared<LogFileSink>(file, options.max_file_bytes);
    sink->set_level(options.level);
    g_file_sink = sink;
  } catch (const std::exception&) {
    return false;
  }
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
