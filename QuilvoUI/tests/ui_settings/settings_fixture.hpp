#pragma once
// Small state documents for the settings pages, the events the pages send,
// and clicks.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/documents.hpp"
#include "../support/qt_test_app.hpp"
#include "bridge/bridge.hpp"
#include "model/store.hpp"
#include "panel/widgets.hpp"

namespace settings_test {

using nlohmann::json;

// Every UiEvent sent, parsed.
class EventLog {
 public:
  EventLog() {
    ui_test::app();
    static const bool started = [] {
      quilvo_ui::quilvoUiStart(&EventLog::record, nullptr);
      // Only the callbacks are wanted: the status item's queued setup goes.
      QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
      return true;
    }();
    (void)started;
    events().clear();
  }
  const std::vector<json>& all() const { return events(); }
  std::size_t size() const { return events().size(); }
  const json& last() const {
    static const json none;
    return events().empty() ? none : events().back();
  }
  void clear() { events().clear(); }

 private:
  static std::vector<json>& events() {
    static std::vector<json> list;
    return list;
  }
  static void record(const char* text) { events().push_back(json::parse(text)); }
};

// The sample document of the module's tests (devices, call apps, a curve).
inline json sample_doc() {
  return json::parse(ui_test::read_text(std::filesystem::path(QUILVO_TEST_DATA) / "panel_normal.json"));
}

// A store holding `doc`.
inline void load(quilvo_ui::Store& store, const json& doc) {
  store.apply(doc.dump());
  ASSERT_TRUE(store.view().has_value());
}

inline quilvo_ui::SoundView view_of(const json& doc) {
  quilvo_ui::Store store;
  store.apply(doc.dump());
  return store.view().value_or(quilvo_ui::SoundView{});
}

inline void click(QAbstractButton* b) {
  ASSERT_NE(b, nullptr);
  b->click();
}

// The action of a menu by its text.
inline QAction* action(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

inline void mouse(QWidget* w, QEvent::Type type, QPointF pos) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
  QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

}  // namespace settings_test
