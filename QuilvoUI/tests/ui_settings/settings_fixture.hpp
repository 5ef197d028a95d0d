#pragma once
// Small state documents for the settings pages, the events the pages send,
// and clicks.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWindow>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/documents.hpp"
#include "../support/events.hpp"
#include "../support/qt_test_app.hpp"
#include "bridge/bridge.hpp"
#include "model/store.hpp"
#include "quilvo_test/click.hpp"
#include "quilvo_test/wait.hpp"
#include "settings/app_chooser.hpp"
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

// Opens `chooser` over `parent` and waits until it closes; gives its answer.
inline std::optional<std::string> choose(quilvo_ui::AppChooser& chooser, QWidget* parent = nullptr) {
  std::optional<std::optional<std::string>> answer;
  chooser.chooseApplication(parent, [&](std::optional<std::string> path) { answer = std::move(path); });
  EXPECT_TRUE(quilvo_test::eventually([&] {
    QCoreApplication::processEvents();
    return answer.has_value();
  })) << "the chooser never closed";
  // The closed chooser goes now, not in a later test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return answer.value_or(std::nullopt);
}

using quilvo_test::click_through_window;

}  // namespace settings_test
