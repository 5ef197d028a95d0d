#pragma once
// Launch at login as an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/com.morrant.quilvo.desktop, that runs this
// executable with "--login". Plain file I/O: it runs on the engine thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modules/settings_hook/settings_hook.hpp"

namespace quilvo {

inline constexpr std::string_view autostart_file_name = "com.morrant.quilvo.desktop";

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else
// $HOME/.config/autostart; empty when neither is known.
std::filesystem::path default_autostart_dir();

// One argument quoted for an Exec line: double quotes, with `"`, `` ` ``, `$`
// and `\` escaped by a backslash and "%" doubled; then the file's own string
// escapes (a backslash doubled again, newline, tab, carriage return). Empty
// when the text cannot stand in an entry (other control characters, invalid
// UTF-8).
std::string quote_exec_argument(std::string_view argument);

class XdgAutostart final : public LaunchAgent {
 public:
  // `dir` is the autostart folder; `executable` the program to start.
  XdgAutostart(std::filesystem::path dir, std::string executable, std::vector<std::string> arguments = {"--login"});

  // Enabled when the entry exists and is neither Hidden=true nor
  // X-GNOME-Autostart-enabled=false (as desktop sessions read it).
  Query is_enabled() override;
  // Writes the entry to a temporary file and renames it over the old one.
  std::string enable() override;
  // Removes the entry; one that is already gone is no error.
  std::string disable() override;

  std::filesystem::path entry_path() const { return dir_ / autostart_file_name; }

 private:
  std::filesystem::path dir_;
  std::string executable_;
  std::vector<std::string> arguments_;
};

}  // namespace quilvo
