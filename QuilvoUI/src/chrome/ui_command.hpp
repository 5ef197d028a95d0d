#pragma once
// The shell's commands to the module: {"cmd":"togglePanel"} and
// {"cmd":"openSettings","page":…} and {"cmd":"applicationsFolder","path":…}
// (an absolute path). Anything else is no command.
#include <optional>
#include <string>
#include <string_view>

namespace quilvo_ui {

struct UiCommand {
  enum class Kind { TogglePanel, OpenSettings, ApplicationsFolder };
  Kind kind = Kind::TogglePanel;
  std::optional<std::string> page;  // OpenSettings: a string "page", else none
  std::string path;                 // ApplicationsFolder
};

// None for text that is not a JSON object with a known "cmd"; never throws.
std::optional<UiCommand> parseUiCommand(std::string_view bytes);

}  // namespace quilvo_ui
