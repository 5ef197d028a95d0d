/*
 * Builds a shown panel view over its own Store for each test and applies JSON documents to it.
 * After each document it re-fits and settles the layout, so geometry and visibility checks read
 * finished layouts. The view's close and settings actions are recorded in closes and settings
 * instead of acting. Mouse helpers send press, move and release at widget-local points through
 * send_mouse; click uses the widget centre unless given a point.
 */
#pragma once
// A shown, offscreen panel over a small state document, the events it sends,
// and explicit mouse events.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/documents.hpp"
#include "../support/events.hpp"
#include "../support/qt_test_app.hpp"
#include "bridge/bridge.hpp"
#include "model/store.hpp"
#include "panel/panel_root.hpp"
#include "widgets/widgets.hpp"

namespace panel_test {

using nlohmann::json;

using ui_test::EventLog;
using ui_test::normal_doc;
using ui_test::send_mouse;

// One application entry with every field a document row has. Only key, name and fill vary; the
// rest describe a playing, unmuted, unrouted app at 100%.
inline json app_json(const std::string& key, const std::string& name, float fill = 0.75f) {
  return json{{"key", key},     {"name", name},     {"bundlePath", nullptr}, {"percent", 100},  {"label", "100%"},
              {"fill", fill},   {"boost", false},   {"muted", false},        {"ducked", false}, {"onCall", false},
              {"playing", true}, {"route", nullptr}, {"routeName", nullptr}};
}

inline void press(QWidget* w, QPointF p) { send_mouse(w, QEvent::MouseButtonPress, p); }
inline void move(QWidget* w, QPointF p) { send_mouse(w, QEvent::MouseMove, p); }
inline void release(QWidget* w, QPointF p) { send_mouse(w, QEvent::MouseButtonRelease, p); }
inline void click(QWidget* w, std::optional<QPointF> at = std::nullopt) {
  const QPointF p = at.value_or(QRectF(w->rect()).center());
  press(w, p);
  release(w, p);
}

// Lets posted layout requests and deletions run.
inline void settle() {
  // Runs three rounds so that work posted while handling one round still runs before the test
  // reads the panel. Examples are a layout that requests another, or a row deleted after a
  // relayout.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

struct Panel {
  quilvo_ui::Store store;
  // Declared after store, so it is destroyed first and never outlives the store it was built on.
  std::unique_ptr<quilvo_ui::PanelView> view;
  int closes = 0;
  std::vector<std::optional<QString>> settings;

  explicit Panel(const std::optional<json>& doc = normal_doc()) {
    // Ensures the test application exists before any widget is built.
    ui_test::app();
    quilvo_ui::PanelActions actions;
    actions.close = [this] { ++closes; };
    actions.showSettings = [this](const std::optional<QString>& page) { settings.push_back(page); };
    view = std::make_unique<quilvo_ui::PanelView>(store, actions);
    // Shown before the first document, since tests assert isVisible, which stays false for
    // children of a hidden window.
    view->show();
    if (doc) apply(*doc);
  }
  void apply(const json& doc) {
    // The store takes the document as serialized text.
    store.apply(doc.dump());
    fit();
  }
  void fit() {
    // Tests that change store flags directly, such as setShowOutputs, call fit themselves to get
    // the same relayout.
    view->resize(view->fittingSize());
    settle();
  }
  template <class T>
  T* find() const {
    // Returns only the first match; for types with several instances, such as rows, use all.
    return view->findChild<T*>();
  }
  template <class T>
  std::vector<T*> all() const {
    auto list = view->findChildren<T*>();
    return {list.begin(), list.end()};
  }
};

}  // namespace panel_test
