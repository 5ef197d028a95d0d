#pragma once
// The menu-bar side: applies each state document, handles the shell's
// commands, owns the status item and the pop-over panel. Main thread only.
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "model/records.hpp"

class QWidget;

namespace quilvo_ui {

class Store;
class StatusItem;
class PanelWindow;
class KeyTap;
class IndicatorController;

// What the status item shows for a state (or for no state yet).
struct IconChoice {
  QString symbol;
  double value = 1.0;  // the variable value: the exact master fraction
  bool badge = false;  // microphones muted
  QString key;         // "speaker.wave.3.fill-2-false"
  QString toolTip;     // "Quilvo — Desk Speakers · Microphone muted"
};
IconChoice chooseIcon(const std::optional<SoundView>& view);

// The part of the screen the panel may take for an icon at `anchor`, in Qt's
// top-down coordinates: under an icon at the top of the screen, over one at
// the bottom, beside one at a side (whichever edge of `screen` the icon is
// nearest), 8 px clear of the icon and 4 px inside the visible area's top
// and bottom, 6 px inside its sides. The panel never covers its icon: a
// tray may reserve no screen space, so the visible area alone cannot say
// where the icon is.
struct PanelRoom {
  QRect rect;
  bool aboveIcon = false;  // the panel keeps its bottom edge, next to the icon
  bool besideIcon = false;
  bool operator==(const PanelRoom&) const = default;
};
PanelRoom panelRoom(const QRect& anchor, const QRect& visible, const QRect& screen);
// Where the panel goes: centred on the anchor (kept inside the visible
// area's sides, the right side winning) under or over it, or beside it
// centred on it; its height capped to the room (its content scrolls).
QRect placePanel(const QRect& anchor, const QSize& size, const QRect& visible, const QRect& screen);
// The panel refitted to a new size, the edge next to the icon kept and the
// height capped to the room; as computed without a screen.
QRect refitPanel(const QRect& frame, const QSize& size, const std::optional<PanelRoom>& room);
// The anchor used when the status item has none: the top right corner of the
// primary screen's available area.
QRect fallbackAnchor(const QRect& available);

// "light" -> "light", "dark" -> "dark", anything else follows the desktop.
QString appearanceMode(const std::string& name);

// Whether the shell takes the volume keys over in this state (the engine's
// rule: the setting on, trusted, and a default output without hardware
// volume); the key tap grabs only then.
bool volumeKeysWanted(const SoundView& view);

class Controller : public QObject {
  Q_OBJECT
 public:
  // The process-wide controller, made on first use, never destroyed.
  static Controller& shared();
  explicit Controller(Store& store, QObject* parent = nullptr);
  ~Controller() override;

  // Creates the status item once, then starts the volume-key tap.
  void setup();
  // One state document: into the store, then appearance, icon, panel size,
  // indicator.
  void apply(std::string_view bytes);
  // One UiCommand: {"cmd":"togglePanel"} or {"cmd":"openSettings","page":…}.
  // Anything else is ignored silently.
  void handleCommand(std::string_view bytes);

  void togglePanel();
  void openPanel();
  void closePanel();
  void resizePanel(bool animated);
  void updateIcon();
  void showMenu();
  void openSettings();
  void quit();
  // Closes the panel unless one of our menus is showing.
  void closeUnlessMenuShown();

  Store& store() { return store_; }
  StatusItem* item() const { return item_.get(); }
  PanelWindow* panel() const { return panel_; }
  const QString& lastIcon() const { return lastIcon_; }
  bool panelVisible() const;
  std::optional<QRect> target() const { return target_; }

  // Seams: what fills the panel (default: the panel's root view), how the
  // settings window opens (default: SettingsController::show), which status
  // item setup makes (default: a tray icon where a tray exists, else the
  // strip window).
  using PanelContentFactory = std::function<QWidget*(Store&, QWidget* parent)>;
  void setPanelContentFactory(PanelContentFactory factory);
  void setSettingsOpener(std::function<void(const std::optional<QString>&)> opener);
  void setStatusItemFactory(std::function<std::unique_ptr<StatusItem>()> factory);
  // Tests: no animations (frames settle at once), their own indicator and tap.
  void setAnimationsEnabled(bool on) { animate_ = on; }
  void setIndicator(IndicatorController* indicator) { indicator_ = indicator; }
  void setKeyTap(KeyTap* tap) { keyTap_ = tap; }

 signals:
  void panelOpened();
  void panelClosed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PanelWindow* makePanel();
  void applyAppearance(const QString& mode);
  void removeMonitors();
  QSize fittingSize() const;
  QPixmap iconWithMicBadge(const QPixmap& image, const QColor& color) const;
  QPixmap squareIconWithMicBadge(const QPixmap& image, const QColor& color, int side) const;
  KeyTap& keyTap();
  IndicatorController& indicator();

  Store& store_;
  std::unique_ptr<StatusItem> item_;
  PanelWindow* panel_ = nullptr;  // made by the first opening, kept
  QWidget* host_ = nullptr;
  bool keyMonitor_ = false;
  QString lastIcon_;
  // Badged or haloed icons by what they are drawn from (see updateIcon).
  QHash<QString, QPixmap> composedIcons_;
  QString appearance_;
  bool reveals_ = false;
  std::optional<QRect> target_;  // the frame last asked of the window: at opening, then by each refit
  std::optional<PanelRoom> room_;  // where the open panel may grow
  bool animate_ = true;
  QPointer<QPropertyAnimation> opacity_;
  QPointer<QPropertyAnimation> geometry_;
  QElapsedTimer closedByDeactivation_;
  IndicatorController* indicator_ = nullptr;
  KeyTap* keyTap_ = nullptr;
  bool tapWaitsForView_ = false;  // set up before the first state document
  PanelContentFactory contentFactory_;
  std::function<void(const std::optional<QString>&)> settingsOpener_;
  std::function<std::unique_ptr<StatusItem>()> itemFactory_;
};

}  // namespace quilvo_ui
