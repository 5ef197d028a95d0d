/*
 * Test doubles for the chrome tests. FakeItem is a status item that counts icon, resample and
 * look-again calls, keeps the last menu, and returns whatever anchor, slot, surface and room the
 * test sets; click and changeSurface emit its signals on demand. SizedContent reports a size hint
 * the test sets.
 */
#pragma once
#include <QMenu>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "chrome/status_item.hpp"

namespace ui_test {

// A status item that records what it is given and reports a set anchor.
class FakeItem : public quilvo_ui::StatusItem {
 public:
  // Returned by anchor(); set it to std::nullopt to report no position.
  std::optional<QRect> where = QRect(1800, 0, 24, 24);
  int menus = 0;
  QMenu* lastMenu = nullptr;
  void setIcon(const QPixmap& pm) override {
    icon_ = pm;
    ++icons;
  }
  void setToolTip(const QString& t) override { toolTip_ = t; }
  std::optional<QRect> anchor() const override { return where; }
  int squareSlot() const override { return slot; }
  int slot = 0;
  void setHighlighted(bool on) override { highlighted_ = on; }
  void popUpMenu(QMenu* menu) override {
    ++menus;
    lastMenu = menu;
    // Shows the menu at the bottom edge of the default anchor's x, so it really pops up.
    menu->popup(QPoint(1800, 24));
  }
  void click(bool right) { emit clicked(right); }
  quilvo_ui::TraySurface surf;
  quilvo_ui::TraySurface surface() const override { return surf; }
  void changeSurface(const quilvo_ui::TraySurface& s) {
    // Stored before the emit, so a slot that reads surface() sees the new value.
    surf = s;
    emit surfaceChanged();
  }
  void resample() override { ++resamples; }
  void lookAgain() override { ++looks; }
  // Left unset, hasRoom() gives no answer either way.
  std::optional<bool> room;
  std::optional<bool> hasRoom() const override { return room; }
  int icons = 0;
  int resamples = 0;
  int looks = 0;
};

// Panel content with a size hint the test sets.
class SizedContent : public QWidget {
 public:
  using QWidget::QWidget;
  // Read afresh on each sizeHint() call.
  QSize hint{340, 300};
  QSize sizeHint() const override { return hint; }
};

}  // namespace ui_test
