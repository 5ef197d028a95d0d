#pragma once
// The status item: a tray icon where the desktop has a tray, else a small
// always-on-top strip window at the top right of the primary screen holding
// the icon button (offscreen, Xvfb, desktops without a tray). Both report
// left and right clicks, show a tool tip, pop up a menu under the icon and
// give an anchor rectangle for the panel. On X11 the item follows the tray
// manager while the program runs: a panel often starts its tray after the
// programs started at login, and a tray may go away or restart.
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "chrome/icon_ink.hpp"

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace quilvo_ui {

class StatusItem : public QObject {
  Q_OBJECT
 public:
  ~StatusItem() override = default;
  // A null pixmap leaves the item without an image.
  virtual void setIcon(const QPixmap& pixmap) = 0;
  virtual void setToolTip(const QString& text) = 0;
  // The item's place on screen in global coordinates; none when unknown.
  virtual std::optional<QRect> anchor() const = 0;
  virtual void setHighlighted(bool on) = 0;
  // The side of the square the desktop shows the image in, in points; 0
  // when the item takes any width.
  virtual int squareSlot() const { return 0; }
  // Shows `menu` under the item without blocking.
  virtual void popUpMenu(QMenu* menu) = 0;
  // What the icon sits on, as far as is known.
  virtual TraySurface surface() const { return {}; }
  // The tray's published colours changed: look at the surface again.
  virtual void resample() {}
  // The tray shows the icon again after showing nothing of it: look at the
  // surface again as the tray settles.
  virtual void lookAgain() {}
  // Whether the desktop gives the item room to be seen: false for an icon
  // that no window shows with room (a tray holds it but shows (almost)
  // nothing of it, or has not taken it in); none while that cannot be told
  // (not shown yet, no window of its own, no X11).
  virtual std::optional<bool> hasRoom() const { return std::nullopt; }

  const QPixmap& icon() const { return icon_; }
  const QString& toolTip() const { return toolTip_; }
  bool highlighted() const { return highlighted_; }

 signals:
  void clicked(bool right);
  // The surface changed enough to draw the icon anew.
  void surfaceChanged();

 protected:
  QPixmap icon_;
  QString toolTip_;
  bool highlighted_ = false;
};

class TrayStatusItem : public StatusItem {
  Q_OBJECT
 public:
  TrayStatusItem();
  ~TrayStatusItem() override;
  void setIcon(const QPixmap& pixmap) override;
  void setToolTip(const QString& text) override;
  std::optional<QRect> anchor() const override;
  void setHighlighted(bool on) override { highlighted_ = on; }
  // A system tray gives every icon the same square (22 px on X11 trays).
  int squareSlot() const override { return 22; }
  void popUpMenu(QMenu* menu) override;
  TraySurface surface() const override { return surface_; }
  void resample() override { sampleLater(0); }
  void lookAgain() override;
  std::optional<bool> hasRoom() const override;

 private:
  // Reads the tray's published colours and its background around the icon
  // `delayMs` from now (after the tray has shown the icon).
  void sampleLater(int delayMs);
  void sample();
  std::optional<QColor> backgroundNow() const;
  // Qt's windows for this icon that a tray takes in: made as the icon shows
  // and anew each time a tray announces itself.
  QList<QWidget*> iconWindows() const;
  // Those with a native window, each with what the screen shows of it.
  std::vector<std::pair<QWidget*, std::optional<QRect>>> shownIconWindows() const;

  QSystemTrayIcon* tray_;
  // Other icons' windows, there before this icon first showed: Qt does not
  // say whose a window is, so this icon's are all the others.
  QList<QPointer<QWidget>> others_;
  bool shown_ = false;
  QTimer* sampler_;
  QPixmap previous_;  // the icon before this one: the screen may still show it
  TraySurface surface_;
  int settling_ = 0;  // samples still due after the first showing
};

class StripButton;

class StripStatusItem : public StatusItem {
  Q_OBJECT
 public:
  StripStatusItem();
  ~StripStatusItem() override;
  void setIcon(const QPixmap& pixmap) override;
  void setToolTip(const QString& text) override;
  std::optional<QRect> anchor() const override;
  void setHighlighted(bool on) override;
  void popUpMenu(QMenu* menu) override;
  TraySurface surface() const override;
  QWidget* window() const { return window_; }
  StripButton* button() const { return button_; }
  // Back to the top right of the primary screen's available area.
  void place();

 private:
  QWidget* window_;
  StripButton* button_;
};

// The tray icon where a tray manager is, else the strip, switching whenever
// the manager comes, goes or is replaced; the icon, tool tip and highlight
// move to the new item. A tray that shows no window of the icon with room
// for kNoRoomGrace counts as none: the strip shows, the tray icon stays
// in the tray, and it is used again once the tray gives it room or another
// manager comes. `probe` reads the manager (none: it cannot be told, keep
// what there is), `make(tray)` makes an item.
class FollowingStatusItem : public StatusItem {
  Q_OBJECT
 public:
  using Maker = std::function<std::unique_ptr<StatusItem>(bool tray)>;
  using Probe = std::function<std::optional<TrayManager>()>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kNoRoomGrace{3000};
  // Polls every `intervalMs` (0: only when poll() is called).
  FollowingStatusItem(Maker make, Probe probe, int intervalMs);
  ~FollowingStatusItem() override;
  void setIcon(const QPixmap& pixmap) override;
  void setToolTip(const QString& text) override;
  std::optional<QRect> anchor() const override { return inner_->anchor(); }
  void setHighlighted(bool on) override;
  int squareSlot() const override { return inner_->squareSlot(); }
  void popUpMenu(QMenu* menu) override { inner_->popUpMenu(menu); }
  TraySurface surface() const override { return inner_->surface(); }
  void resample() override { inner_->resample(); }
  void lookAgain() override { inner_->lookAgain(); }
  StatusItem* inner() const { return inner_.get(); }
  // Reads the tray manager once and follows it; `now` times a lack of room.
  void poll(Clock::time_point now);
  void poll() { poll(Clock::now()); }

 private:
  void use(std::unique_ptr<StatusItem> next);
  void followRoom(Clock::time_point now);

  Maker make_;
  Probe probe_;
  std::unique_ptr<StatusItem> inner_;
  // The tray icon, kept in a tray that gives it no room while the strip
  // stands in for it.
  std::unique_ptr<StatusItem> starved_;
  std::optional<Clock::time_point> noRoomSince_;
  bool seenWithoutRoom_ = false;  // since the tray icon last had room
  std::optional<TrayManager> seen_;
  QTimer* timer_ = nullptr;
};

// The strip's own background: the desktop's bar in its scheme.
QColor stripBackground(bool dark);

// The tray where one is available, else the strip. QUILVO_STATUS_ITEM=strip
// or =tray chooses by hand.
std::unique_ptr<StatusItem> makeStatusItem();

}  // namespace quilvo_ui
