#pragma once
// The X server going away ends the program like "quit": the exit steps run
// (muted microphones restored, settings saved, run marker removed) and the
// process ends with code 0. Xlib (the key grabber's connection) and Qt's xcb
// platform (its own connection) would otherwise call exit(1) and skip them.
#include "platform/desktop/app.hpp"

namespace quilvo {

// Main thread, after build and before the loop runs.
void watch_display_loss(const platform::desktop::AppHandle& app);

}  // namespace quilvo
