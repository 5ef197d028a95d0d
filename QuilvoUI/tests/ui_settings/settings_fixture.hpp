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
#include "../support/events.hpp"
#include "../support/qt_test_app.hpp"
#include "bridge/bridge.hpp"
#include "model/store.hpp"
#include "widgets/widgets.hpp"

namespace settings_test {

using nlohmann::json;

using ui_test::EventLog;
using ui_test::normal_doc;
using ui_test::send_mouse;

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

}  // namespace settings_test
