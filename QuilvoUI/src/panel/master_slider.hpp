#pragma once
// The output card's volume capsule: the default output's level as a white
// fill, the speaker symbol at its left end (a tap there mutes or unmutes) and
// the engine's level text at its right end. Dragging anywhere sets the level;
// while a drag is in progress the fill shows the store's "master" entry.
#include <QWidget>

#include "model/records.hpp"

namespace quilvo_ui {

class Store;
class Symbol;
class DynamicColor;

class MasterSlider : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 26;
  static constexpr double kTapZone = 30;  // a press this far from the left may be a tap on the icon
  static constexpr double kTapSlop = 4;   // moving this far makes it a drag for good

  MasterSlider(Store& store, QWidget* parent = nullptr);
  ~MasterSlider() override;
  void apply(const Master& master);
  const Master& master() const { return master_; }

  // The level drawn: the dragged one while a drag is in progress.
  float shownLevel() const;
  QString symbolName() const;
  // The speaker symbol lies on the fill, which is light in both appearances:
  // dark ink, or the red that reads on that fill when muted.
  const DynamicColor& symbolColor() const;

  // Accessibility.
  QString accessibleLabel() const;
  QString accessibleValue() const;
  QString muteActionName() const;
  void accessibilityIncrement();
  void accessibilityDecrement();
  void accessibilityToggleMute();

  QSize sizeHint() const override { return {200, kHeight}; }
  QSize minimumSizeHint() const override { return {kHeight, kHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void endDrag();
  bool possibleTap() const;
  void change(QPointF pos);
  void draggingChanged();
  void updateIcon();

  Store& store_;
  Symbol* icon_;
  Master master_;
  float painted_ = -1;
  // The gesture in progress.
  bool active_ = false;
  bool moved_ = false;  // latched once the pointer went kTapSlop away from the press
  QPointF start_;
  QPointF last_;
};

}  // namespace quilvo_ui
