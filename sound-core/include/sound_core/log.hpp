#pragma once
// One spdlog logger per target ("sound_core::engine", ...), all writing
// through one shared set of sinks in the line form
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (UTC).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace sound_core::log {

// The logger of a target; created on first use with the shared sinks.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds a sink to every existing and future logger (the shell adds its file).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Whether lines also go to standard output (on by default; tests turn it off).
void set_stdout(bool on);

// Text from outside (event fields, names, parser messages, file text) made
// safe for one log line: control characters, DEL and invalid UTF-8 bytes are
// written as escapes (\n, \x1b, ...), a backslash as two, and
// text longer than `max_bytes` is cut with a marker giving its full size, so
// no outside text can forge a line or swell one without bound.
std::string outside(std::string_view text, std::size_t max_bytes = 256);

// The formatter every sink uses.
std::unique_ptr<spdlog::formatter> make_formatter();

// A sink that keeps formatted lines (without the time stamp) for tests:
// "[target][LEVEL] message".
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines();
  std::vector<std::string> messages();  // the message text alone
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> messages_;
};

// Installs a CaptureSink for the lifetime of the guard.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() { return sink_->lines(); }
  std::vector<std::string> messages() { return sink_->messages(); }
  bool contains(std::string_view message_part);
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace sound_core::log
