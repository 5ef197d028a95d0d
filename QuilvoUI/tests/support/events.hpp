#pragma once
// The UiEvents the views send, parsed, and explicit mouse events.
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "qt_test_app.hpp"

namespace ui_test {

// Every UiEvent sent since this log was made (or cleared).
class EventLog {
 public:
  EventLog() {
    app();
    static const bool started = [] {
      quilvo_ui::quilvoUiStart(&EventLog::record, nullptr);
      // Only the callbacks are wanted: the status item's queued setup goes.
      QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
      return true;
    }();
    (void)started;
    events().clear();
  }
  const std::vector<nlohmann::json>& all() const { return events(); }
  std::size_t size() const { return events().size(); }
  // The last event, or null when none was sent.
  const nlohmann::json& last() const {
    static const nlohmann::json none;
    return events().empty() ? none : events().back();
  }
  void clear() { events().clear(); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const nlohmann::json& e : events()) out.push_back(e.at("type").get<std::string>());
    return out;
  }

 private:
  static std::vector<nlohmann::json>& events() {
    static std::vector<nlohmann::json> list;
    return list;
  }
  static void record(const char* text) { events().push_back(nlohmann::json::parse(text)); }
};

inline void send_mouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
  QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

}  // namespace ui_test
