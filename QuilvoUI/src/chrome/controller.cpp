#include "chrome/controller.hpp"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QScreen>
#include <cmath>
#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "chrome/settings_placeholder.hpp"
#include "look/appearance.hpp"
#include "model/store.hpp"
#include "chrome/panel_window.hpp"
#include "chrome/status_item.hpp"

namespace quilvo_ui {

IconChoice chooseIcon(const std::optional<SoundView>& view) {
  IconChoice c;
  if (!view) {
    c.symbol = QStringLiteral("speaker.wave.3.fill");
    c.value = 1.0;
  } else if (view->master.muted || !(view->master.fraction > 0.0f)) {
    c.symbol = QStringLiteral("speaker.slash.fill");
    c.value = view->master.fraction;
  } else {
    c.symbol = QStringLiteral("speaker.wave.3.fill");
    c.value = view->master.fraction;
  }
  c.badge = view && view->mic.muted;
  // The integer part toward zero of 4 × value; a NaN cannot reach here (the
  // decoder refuses non-finite numbers).
  const double quarters = std::trunc(4.0 * c.value);
  c.key = c.symbol + QLatin1Char('-') + QString::number(static_cast<long long>(quarters)) + QLatin1Char('-') +
          (c.badge ? QStringLiteral("true") : QStringLiteral("false"));
  c.toolTip = QStringLiteral("Quilvo");
  if (view) c.toolTip += QStringLiteral(" — ") + QString::fromStdString(view->master.deviceName);
  if (c.badge) c.toolTip += QStringLiteral(" · Microphone muted");
  return c;
}

QRect placePanel(const QRect& anchor, const QSize& size, const QRect& visible) {
  const int w = size.width(), h = size.height();
  // Centre on the anchor: anchor.x + anchor.w/2 - w/2, rounded down.
  int x = static_cast<int>(std::floor(anchor.x() + anchor.width() / 2.0 - w / 2.0));
  x = std::max(x, visible.x() + 6);
  x = std::min(x, visible.x() + visible.width() - w - 6);  // applied last: the right side wins
  int y = anchor.y() + anchor.height() + 8;
  y = std::min(y, visible.y() + visible.height() - 4 - h);
  return {x, y, w, h};
}

QRect refitPanel(const QRect& frame, const QSize& size, const std::optional<QRect>& visible) {
  int y = frame.y();
  if (visible) y = std::min(y, visible->y() + visible->height() - 4 - size.height());
  return {frame.x(), y, size.width(), size.height()};
}

QRect fallbackAnchor(const QRect& available) {
  return {available.x() + available.width() - 30, available.y(), 24, 0};
}

QString appearanceMode(const std::string& name) {
  if (name == "light") return QStringLiteral("light");
  if (name == "dark") return QStringLiteral("dark");
  return QStringLiteral("automatic");
}

Controller& Controller::shared() {
  static Controller* c = new Controller(Store::shared());  // lives until exit
  return *c;
}

Controller::Controller(Store& store, QObject* parent) : QObject(parent), store_(store) {
  settingsOpener_ = [](const std::optional<QString>& page) { SettingsController::shared().show(page); };
}

Controller::~Controller() = default;

void Controller::setPanelContentFactory(PanelContentFactory factory) { contentFactory_ = std::move(factory); }
void Controller::setSettingsOpener(std::function<void(const std::optional<QString>&)> opener) {
  settingsOpener_ = std::move(opener);
}
void Controller::setStatusItemFactory(std::function<std::unique_ptr<StatusItem>()> factory) {
  itemFactory_ = std::move(factory);
}

void Controller::apply(std::string_view bytes) {
  store_.apply(bytes);
  const auto& view = store_.view();
  if (!view) return;
  const QString mode = appearanceMode(view->appearance);
  if (mode != appearance_) applyAppearance(mode);
  updateIcon();
  resizePanel(false);
}

void Controller::applyAppearance(const QString& mode) {
  appearance_ = mode;
  AppearanceManager::shared().setMode(mode);
}

void Controller::handleCommand(std::string_view bytes) {
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  const auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return;
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "togglePanel") {
    togglePanel();
  } else if (name == "openSettings") {
    std::optional<QString> page;
    const auto p = j.find("page");
    if (p != j.end() && p->is_string()) page = QString::fromStdString(p->get<std::string>());
    if (settingsOpener_) settingsOpener_(page);
  }
}

// The status item, the panel and the indicator follow.
void Controller::setup() {}
void Controller::togglePanel() {}
void Controller::openPanel() {}
void Controller::closePanel() {}
void Controller::resizePanel(bool) {}
void Controller::updateIcon() {}
void Controller::showMenu() {}
void Controller::openSettings() {
  if (settingsOpener_) settingsOpener_(std::nullopt);
}
void Controller::quit() { sendType("quit"); }
void Controller::closeUnlessMenuShown() {}
bool Controller::panelVisible() const { return false; }
PanelWindow* Controller::makePanel() { return nullptr; }
bool Controller::eventFilter(QObject* watched, QEvent* event) { return QObject::eventFilter(watched, event); }

}  // namespace quilvo_ui
