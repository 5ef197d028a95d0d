#include "bridge/bridge.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "chrome/controller.hpp"

namespace quilvo_ui {

namespace {

// Written by quilvo_ui_start on the main thread before any view exists, read
// afterwards on the main thread only.
CommandCallback g_command = nullptr;
KeyCallback g_key = nullptr;

// A float as the double with the float's shortest digits, so 0.1f is written
// 0.1 and not 0.10000000149011612.
double shortest(float f) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

std::string serialize_event(const UiEvent& event) {
  nlohmann::ordered_json j;
  j["type"] = event.type;
  for (const auto& field : event.fields) {
    // A named reference, not a structured binding: lambdas may not capture those in C++20.
    const auto& key = field.first;
    const auto& value = field.second;
    if (key == "type") return {};  // one "type" only
    bool ok = true;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, float>) {
            if (!std::isfinite(v)) {
              ok = false;
            } else {
              j[key] = shortest(v);
            }
          } else {
            j[key] = v;
          }
        },
        value);
    if (!ok) return {};
  }
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // text that is not UTF-8
  }
}

void send(const UiEvent& event) {
  const std::string text = serialize_event(event);
  if (text.empty() || !g_command) return;
  g_command(text.c_str());
}

void sendType(std::string_view type) { send(UiEvent(std::string(type))); }

void sendTypeKeyValue(std::string_view type, std::string_view key, std::string_view value) {
  send(UiEvent(std::string(type)).with(std::string(key), std::string(value)));
}

void sendSetting(std::string_view key, EventValue value) {
  if (std::holds_alternative<float>(value)) return;  // settings carry no floats
  send(UiEvent("setting").with("key", std::string(key)).with("value", std::move(value)));
}

KeyCallback storedKeyCallback() { return g_key; }

void postToMain(std::function<void()> job) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // no event loop to run it on
  QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

void dispatchToMain(const char* text, void (*handler)(const std::string& bytes)) {
  std::string bytes = text ? std::string(text, std::strlen(text)) : std::string();
  postToMain([bytes = std::move(bytes), handler] { handler(bytes); });
}

void quilvoUiStart(CommandCallback on_command, KeyCallback on_key) {
  g_command = on_command;
  g_key = on_key;
  postToMain([] { Controller::shared().setup(); });
}

void quilvoUiUpdate(const char* text) {
  dispatchToMain(text, [](const std::string& bytes) { Controller::shared().apply(bytes); });
}

void quilvoUiCommand(const char* text) {
  dispatchToMain(text, [](const std::string& bytes) { Controller::shared().handleCommand(bytes); });
}

}  // namespace quilvo_ui

extern "C" void quilvo_ui_start(CommandCallback on_command, KeyCallback on_key) {
  quilvo_ui::quilvoUiStart(on_command, on_key);
}
extern "C" void quilvo_ui_update(const char* state_json) { quilvo_ui::quilvoUiUpdate(state_json); }
extern "C" void quilvo_ui_command(const char* command_json) { quilvo_ui::quilvoUiCommand(command_json); }
