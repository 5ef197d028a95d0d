#pragma once
// Accessibility of the panel's two level controls: each is one adjustable
// element with a label, a value, increment and decrement, and the master
// slider also a named "Mute"/"Unmute" action.
namespace quilvo_ui {
// Installs the factory once; later calls do nothing.
void installPanelAccessibility();
}  // namespace quilvo_ui
