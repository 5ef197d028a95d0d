#pragma once
// What the panel needs once per process: its own symbol drawings, and the
// accessibility of its two level controls (each one adjustable element with
// a label, a value, increment and decrement; the master slider also a named
// "Mute"/"Unmute" action).
namespace quilvo_ui {
// The first call installs both; later calls do nothing.
void installPanelSupport();
}  // namespace quilvo_ui
