#pragma once
// One application's row: icon, name with its badges, level text, fader,
// mute button, and the context menu for its route, reset, mute and hiding.
#include <QWidget>
#include <vector>

#include "model/records.hpp"
#include "widgets/widgets.hpp"

#include <QMenu>

namespace quilvo_ui {

class Store;
class AppIconView;

// The application's level: blue up to unity (0.75), amber above it. A drag
// (or a click) sets the level; while it lasts the fader shows the store's
// entry for the application and documents do not move it.
class AppFader : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 14;      // the area that takes the pointer
  static constexpr int kBarHeight = 6;    // what is drawn
  static constexpr float kUnity = 0.75f;  // 100 %

  AppFader(Store& store, QWidget* parent = nullptr);
  ~AppFader() override;
  void apply(const AppRow& app);
  float shownFraction() const;

  QString accessibleLabel() const;
  QString accessibleValue() const;
  void accessibilityIncrement();
  void accessibilityDecrement();

  QSize sizeHint() const override { return {100, kHeight}; }
  QSize minimumSizeHint() const override { return {0, kHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void change(QPointF pos);
  void endDrag();
  void step(double delta);
  void draggingChanged();

  Store& store_;
  AppRow app_;
  float painted_ = -1;
  bool active_ = false;
  QPointF last_;
};

// The row's context menu, built when it opens (the caller owns it).
QMenu* makeAppMenu(const AppRow& app, const std::vector<DeviceRow>& outputs, QWidget* parent = nullptr);

class AppRowView : public QWidget {
  Q_OBJECT
 public:
  AppRowView(Store& store, const AppRow& app, const std::vector<DeviceRow>& outputs, QWidget* parent = nullptr);
  void apply(const AppRow& app, const std::vector<DeviceRow>& outputs);

  const AppRow& app() const { return app_; }
  AppIconView* icon() const { return icon_; }
  Text* nameText() const { return name_; }
  QWidget* callDot() const { return dot_; }
  QWidget* duckedBadge() const { return ducked_; }
  Symbol* routeArrow() const { return route_; }
  Text* levelText() const { return level_; }
  AppFader* fader() const { return fader_; }
  PlainButton* muteButton() const { return mute_; }
  Symbol* muteSymbol() const { return muteSymbol_; }
  double rowOpacity() const;
  QMenu* menu() const { return menu_; }

 protected:
  void contextMenuEvent(QContextMenuEvent*) override;

 private:
  Store& store_;
  AppRow app_;
  std::vector<DeviceRow> outputs_;
  bool applied_ = false;
  AppIconView* icon_;
  Text* name_;
  QWidget* dot_;
  QWidget* ducked_;
  Symbol* route_;
  Text* level_;
  AppFader* fader_;
  PlainButton* mute_;
  Symbol* muteSymbol_;
  QPointer<QMenu> menu_;
};

}  // namespace quilvo_ui
