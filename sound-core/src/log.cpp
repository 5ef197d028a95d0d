/*
 * Keeps one process-wide registry in which every named logger shares a single list of sinks, and
 * provides a helper that makes arbitrary text fit to log. get creates each named logger on first
 * request and caches it. add_sink, remove_sink and set_stdout change the shared list under one
 * mutex and push the new list into every cached logger, so loggers made earlier also see the
 * change. Capture attaches a recording sink for as long as it lives.
 */
#include "sound_core/log.hpp"

#include <map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "settings/settings_text.hpp"

namespace sound_core::log {
namespace {

// Writes the level as its full upper-case name for the pattern flag `%*`; a level not listed,
// including off, prints as OFF.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = "INFO"; break;
      case spdlog::level::warn: text = "WARN"; break;
      case spdlog::level::err: text = "ERROR"; break;
      case spdlog::level::critical: text = "CRITICAL"; break;
      default: text = "OFF"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // The pattern formatter needs clone to copy its flags; this flag holds no state, so a new
  // instance is an exact copy.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Registry {
  std::mutex mu;
  // std::less<> lets get look a name up by string_view without first building a std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::sink_ptr stdout_sink;
  // Only controls whether stdout_sink joins the list; the sink object stays alive so it can be
  // turned back on.
  bool stdout_on = true;

  Registry() {
    stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    stdout_sink->set_formatter(make_formatter());
    // Loggers pass debug, but stdout shows only info and above, so debug messages reach only the
    // added sinks.
    stdout_sink->set_level(spdlog::level::info);
  }

  // The list each logger gets: the added sinks in order, then stdout when on. Callers must hold
  // mu.
  std::vector<spdlog::sink_ptr> all() const {
    std::vector<spdlog::sink_ptr> out = sinks;
    if (stdout_on) out.push_back(stdout_sink);
    return out;
  }
  void refresh() {
    auto s = all();
    // Replaces each logger's whole sink vector, so a removed sink also stops receiving from
    // loggers created before the change.
    for (auto& [_, l] : loggers) l->sinks() = s;
  }
};

Registry& registry() {
  static Registry r;  // process-wide by design: one set of sinks
  return r;
}

}  // namespace

// Cuts the input to at most max_bytes and escapes backslash and control bytes. Bytes that
// utf8_sequence does not accept as the start of a character are written as \xNN. When the input
// was cut, a marker with the original length is appended.
std::string outside(std::string_view text, std::size_t max_bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  // Example: "abc" followed by a two-byte character, with max_bytes 4. kept then ends inside the
  // character, and the next byte is a continuation byte, so one byte is dropped and "abc" is kept.
  // Three steps back cover the longest sequence.
  std::string_view kept = text.substr(0, max_bytes);
  // Cut on a character boundary, so a well-formed character is never shown
  // as stray bytes.
  for (int back = 0; back < 3 && kept.size() < text.size() && !kept.empty() &&
                     (static_cast<unsigned char>(text[kept.size()]) & 0xC0) == 0x80;
       ++back)
    kept.remove_suffix(1);
  std::string out;
  out.reserve(kept.size() + 16);
  for (std::size_t i = 0; i < kept.size();) {
    const auto c = static_cast<unsigned char>(kept[i]);
    // Backslash is doubled so the escapes written below cannot be confused with the same
    // characters in the text.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (const std::size_t n = settings_text::utf8_sequence(kept, i); n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out.append(kept.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  // The count is the length of the whole input, not of the part that was kept.
  if (text.size() > kept.size()) out += fmt::format("\u2026 ({} bytes)", text.size());
  return out;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  f->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return f;
}

// Returns the cached logger for target, or makes one with the current sink list; sink changes made
// later reach it through refresh.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto s = r.all();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.begin(), s.end());
  // Trace messages are dropped here, before any sink sees them.
  logger->set_level(spdlog::level::debug);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks.push_back(std::move(sink));
  r.refresh();
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Removes every entry equal to this pointer; passing a sink that was never added changes nothing
  // but the refresh.
  std::erase(r.sinks, sink);
  r.refresh();
}

void set_stdout(bool on) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.stdout_on = on;
  r.refresh();
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Indexed by the level's numeric value, in spdlog's order from trace to off.
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
  std::string text(msg.payload.begin(), msg.payload.end());
  // lines_ keeps the logger name and level for display; messages_ keeps only the payload, which is
  // what contains() searches.
  lines_.push_back("[" + std::string(msg.logger_name.begin(), msg.logger_name.end()) + "][" +
                   names[static_cast<int>(msg.level)] + "] " + text);
  messages_.push_back(std::move(text));
}

std::vector<std::string> CaptureSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}
std::vector<std::string> CaptureSink::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}
void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  messages_.clear();
}

// Attaches the sink on construction and detaches it in the destructor, so capturing lasts exactly
// as long as this object.
Capture::Capture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
Capture::~Capture() { remove_sink(sink_); }
bool Capture::contains(std::string_view part) {
  for (auto& m : sink_->messages())
    if (m.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace sound_core::log
