// Stand-in entries until the module's bridge exists: they keep the callbacks
// and drop the texts, so the shell links and runs headless.
#include "quilvo_ui.h"

namespace {
CommandCallback g_command = nullptr;
KeyCallback g_key = nullptr;
}  // namespace

extern "C" void quilvo_ui_start(CommandCallback on_command, KeyCallback on_key) {
  g_command = on_command;
  g_key = on_key;
}
extern "C" void quilvo_ui_update(const char*) {}
extern "C" void quilvo_ui_command(const char*) {}
