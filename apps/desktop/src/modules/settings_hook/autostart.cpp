/*
 * Manages an XDG autostart entry: a .desktop file in the autostart folder whose presence and flags
 * decide whether the app starts at login. enable writes the file atomically with an Exec line
 * built by quote_exec_argument, disable unlinks it, and is_enabled reads it back, treating
 * Hidden=true or X-GNOME-Autostart-enabled=false in the [Desktop Entry] group as off.
 * default_autostart_dir picks the folder from XDG_CONFIG_HOME or HOME. An empty folder makes all
 * three operations report an error without touching the filesystem.
 */
#include "modules/settings_hook/autostart.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/atomic_write.hpp"
#include "sound_core/apps/apps.hpp"

namespace quilvo {

namespace {

// Larger entries are refused before reading, which bounds the line scan in is_enabled.
constexpr std::uintmax_t max_entry_size = 64 * 1024;

// Strips spaces and tabs at both ends, and a '\r' at the end, so lines from CRLF files compare
// equal.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

// Returns an empty path when neither variable holds an absolute path. XdgAutostart methods treat
// that as having no autostart folder.
std::filesystem::path default_autostart_dir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return {};
}

// Quotes one Exec argument in double quotes. '"', '`' and '$' get a backslash that the string
// escaping then doubles, a backslash becomes four, '%' becomes '%%' so it is not read as a field
// code, and newline, tab and CR use the string escapes. For example, a"b becomes "a\\"b" and 50%
// becomes "50%%". The result is empty for text that is not valid UTF-8; a real result is never
// empty.
std::string quote_exec_argument(std::string_view argument) {
  // Lossy decoding changes exactly the texts that are not strict UTF-8.
  if (sound_core::utf8_lossy(argument) != argument) return {};
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      // Quoting escapes these with a backslash, and the entry's string
      // escapes then double that backslash.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Other control bytes and DEL have no escape, so the whole argument is refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
        out += c;
    }
  }
  return out + "\"";
}

XdgAutostart::XdgAutostart(std::filesystem::path dir, std::string executable, std::vector<std::string> arguments)
    : dir_(std::move(dir)), executable_(std::move(executable)), arguments_(std::move(arguments)) {}

// A missing file means disabled. A file that exists but cannot be checked gives no answer, only an
// error.
LaunchAgent::Query XdgAutostart::is_enabled() {
  if (dir_.empty()) return {std::nullopt, "no autostart folder"};
  const auto path = entry_path();
  std::error_code ec;
  // not_found is tested before ec, because a missing path can also set ec.
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {false, {}};
  if (ec) return {std::nullopt, "cannot read " + path.string() + ": " + ec.message()};
  if (status.type() != std::filesystem::file_type::regular) return {std::nullopt, path.string() + " is not a file"};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max_entry_size) return {std::nullopt, path.string() + " is unreadable or too large"};
  std::ifstream in(path);
  if (!in) return {std::nullopt, "cannot open " + path.string()};
  bool in_entry = false;
  // Only keys inside the [Desktop Entry] group count, and the next group header ends it. Comments
  // and lines without '=' are skipped. Values compare exactly, so "Hidden=True" leaves the entry
  // enabled.
  for (std::string line; std::getline(in, line);) {
    const auto text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      in_entry = text == "[Desktop Entry]";
      continue;
    }
    const auto eq = text.find('=');
    if (!in_entry || eq == std::string::npos) continue;
    const auto key = trim(std::string_view(text).substr(0, eq));
    const auto value = trim(std::string_view(text).substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return {false, {}};
    }
  }
  // bad() reports a read error; reaching the end of the file normally sets only eof and fail.
  if (in.bad()) return {std::nullopt, "cannot read " + path.string()};
  return {true, {}};
}

// Builds Exec from the always-quoted executable plus its arguments. For example, /usr/bin/quilvo
// with --login gives Exec="/usr/bin/quilvo" --login. The folder is created first, then any
// existing entry is replaced in one step with mode 0644.
std::string XdgAutostart::enable() {
  if (dir_.empty()) return "no autostart folder";
  if (executable_.empty()) return "the executable's path is unknown";
  std::string exec = quote_exec_argument(executable_);
  if (exec.empty()) return "the executable's path cannot stand in an autostart entry";
  for (const auto& arg : arguments_) {
    // Plain words ("--login") stand as they are; anything else is quoted.
    const bool plain = !arg.empty() && std::ranges::all_of(arg, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=' || c == '.' || c == '/';
    });
    const auto quoted = plain ? arg : quote_exec_argument(arg);
    if (quoted.empty()) return "an argument cannot stand in an autostart entry";
    exec += ' ' + quoted;
  }
  const std::string text = "[Desktop Entry]\nType=Application\nName=Quilvo\nExec=" + exec + "\n";

  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  std::filesystem::create_directories(dir_, ec);
  if (ec) return "cannot create " + dir_.string() + ": " + ec.message();
  return platform::write_file_atomically(entry_path(), text, 0644);
}

std::string XdgAutostart::disable() {
  if (dir_.empty()) return "no autostart folder";
  const auto path = entry_path();
  // A missing entry already means disabled, so ENOENT counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_text("cannot remove", path, errno);
  return {};
}

}  // namespace quilvo
