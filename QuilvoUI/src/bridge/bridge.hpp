#pragma once
// The module's side of the C entries: the stored callbacks, the hop of each
// update and command to the main thread, and `send`, the one way a view
// reports a user action to the shell.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quilvo_ui.h"

namespace quilvo_ui {

// A field of a UiEvent: JSON null, true/false, a signed integer, a 32-bit
// float or a string.
using EventValue = std::variant<std::nullptr_t, bool, std::int64_t, float, std::string>;

// One UiEvent: "type" and its fields, written in this order.
struct UiEvent {
  std::string type;
  std::vector<std::pair<std::string, EventValue>> fields;

  explicit UiEvent(std::string t) : type(std::move(t)) {}
  UiEvent&& with(std::string key, EventValue value) && {
    fields.emplace_back(std::move(key), std::move(value));
    return std::move(*this);
  }
  UiEvent& with(std::string key, EventValue value) & {
    fields.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

// Compact JSON of an event, or empty when it cannot be written (a NaN or
// infinite float, text that is not UTF-8).
std::string serialize_event(const UiEvent& event);

// Serialises the event and hands it to the CommandCallback before returning.
// Dropped silently when it cannot be serialised or no callback is stored yet.
void send(const UiEvent& event);
// {"type": type}
void sendType(std::string_view type);
// {"type": type, key: value} with one text field.
void sendTypeKeyValue(std::string_view type, std::string_view key, std::string_view value);
// {"type": "setting", "key": key, "value": value}; value is a flag, an
// integer, a text or nullptr (sent as JSON null).
void sendSetting(std::string_view key, EventValue value);

// The key callback quilvo_ui_start stored (null before it).
KeyCallback storedKeyCallback();

// Copies the text up to its NUL and queues one main-thread job that passes the
// copy to `handler`. Never waits for the main thread.
void dispatchToMain(const char* text, void (*handler)(const std::string& bytes));

// Queues `job` on the main thread's event queue, behind every job queued
// before it from any thread.
void postToMain(std::function<void()> job);

// The module's own entry functions behind the C entries.
void quilvoUiStart(CommandCallback on_command, KeyCallback on_key);
void quilvoUiUpdate(const char* text);
void quilvoUiCommand(const char* text);

}  // namespace quilvo_ui
