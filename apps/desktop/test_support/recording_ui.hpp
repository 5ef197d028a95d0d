#pragma once
// Test stand-in for the UI module's C entries: keeps every text it is handed
// and, when $QUILVO_PROBE_LOG names a file, appends one line per call to it
// ("start <monotonic ns>", "command <text>",
// "update <monotonic ns> <bytes>", and "sent" once the event named by
// $QUILVO_PROBE_EVENT went to the shell after the first update, or the first
// whose document holds $QUILVO_PROBE_EVENT_ON; $QUILVO_PROBE_CHATTER lines
// of the program's log go first). A command
// whose text contains $QUILVO_PROBE_HOLD holds the thread that sent it for
// good, as a stuck thread would, after a line "held".
#include <chrono>
#include <string>
#include <vector>

#include "quilvo_ui.h"
#include "quilvo_test/wait.hpp"

namespace recording_ui {

std::vector<std::string> commands();
std::vector<std::string> updates();
void clear();
CommandCallback command_callback();
KeyCallback key_callback();
// Blocks until `count` updates arrived in all, or `limit` passed.
bool wait_for_updates(std::size_t count, std::chrono::milliseconds limit = quilvo_test::kWaitLimit);
// Blocks until the event of $QUILVO_PROBE_EVENT went to the shell, or `limit`
// passed.
bool wait_for_event_sent(std::chrono::milliseconds limit = quilvo_test::kWaitLimit);

}  // namespace recording_ui
