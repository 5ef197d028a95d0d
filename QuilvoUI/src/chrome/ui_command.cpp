/*
 * Parses one shell message into a UiCommand, returning none for malformed JSON, a non-object, a
 * missing or non-string "cmd", an unknown name, or an applicationsFolder without a usable path.
 */
#include "chrome/ui_command.hpp"

#include <nlohmann/json.hpp>

#include "model/decode.hpp"

namespace quilvo_ui {

std::optional<UiCommand> parseUiCommand(std::string_view bytes) {
  // Commands are one flat object; anything deeper is not one of ours.
  if (!nesting_within(bytes, 8)) return std::nullopt;
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return std::nullopt;
  const auto& name = cmd->get_ref<const std::string&>();
  UiCommand out;
  if (name == "togglePanel") {
    out.kind = UiCommand::Kind::TogglePanel;
    return out;
  }
  if (name == "openSettings") {
    out.kind = UiCommand::Kind::OpenSettings;
    const auto page = j.find("page");
    if (page != j.end() && page->is_string()) out.page = page->get<std::string>();
    return out;
  }
  if (name == "applicationsFolder") {
    const auto path = j.find("path");
    if (path == j.end() || !path->is_string()) return std::nullopt;
    out.kind = UiCommand::Kind::ApplicationsFolder;
    out.path = path->get<std::string>();
    // Checked after the copy: a relative path such as "apps", or one holding a NUL byte, makes the
    // whole command none.
    if (!out.path.starts_with('/') || out.path.find('\0') != std::string::npos) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace quilvo_ui
