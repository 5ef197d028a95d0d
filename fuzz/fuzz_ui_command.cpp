// The parser of the shell's commands to the user interface: any bytes give
// a known command or none, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chrome/ui_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto command = quilvo_ui::parseUiCommand(bytes);
  if (command && command->kind == quilvo_ui::UiCommand::Kind::TogglePanel && command->page) std::abort();
  // The chooser opens the folder as given: only an absolute path gets through.
  if (command && command->kind == quilvo_ui::UiCommand::Kind::ApplicationsFolder &&
      (!command->path.starts_with('/') || command->path.find('\0') != std::string::npos))
    std::abort();
  return 0;
}
