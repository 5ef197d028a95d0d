/*
 * Shows the call settings: ducking and its level, the list of call apps, and two headset toggles.
 * Switches and pickers send their setting as soon as the user changes them, and apply() pushes the
 * current view back into them. It also reconciles the call-app rows by bundle identifier, updating
 * kept rows in place. Adding an app goes through the AppChooser asynchronously. An open chooser or
 * level menu makes busy() true, and each emits settled() when it ends.
 */
#include "settings/calls_page.hpp"

#include <QBoxLayout>
#include <QPointer>

#include "bridge/bridge.hpp"
#include "settings/app_chooser.hpp"
#include "settings/controls.hpp"

namespace quilvo_ui {

namespace {
// The duck levels offered, in percent. Each becomes a menu entry whose value is the number as text
// and whose title adds a percent sign: 30 gives ("30", "30%").
constexpr int kLevels[] = {10, 20, 30, 40, 50, 60, 70};
}

CallAppRow::CallAppRow(QWidget* parent) : QWidget(parent) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  // Never the last row: "Another App" always follows.
  row_ = new SRow(QString(), QString(), false, this);
  box->addWidget(row_);
  // A plain ControlledSwitch, not an SToggle, because its event must carry this row's bundle id
  // rather than a fixed settings key.
  toggle_ = new ControlledSwitch();
  remove_ = new PlainButton();
  auto* removeBox = new QHBoxLayout(remove_);
  removeBox->setContentsMargins(0, 0, 0, 0);
  removeBox->addWidget(
      new Symbol(QStringLiteral("minus.circle"), 14, SymbolWeight::Regular, Palette::secondary(), QSize(18, 18), remove_));
  remove_->setToolTip(QStringLiteral("Remove"));
  remove_->setAccessibleName(QStringLiteral("Remove"));
  remove_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row_->addControl(toggle_);
  row_->addControl(remove_);
  connect(toggle_, &ControlledSwitch::flipped, this,
          [this](bool on) { send(UiEvent("callApp").with("bundleId", bundleId_).with("enabled", on)); });
  connect(remove_, &QAbstractButton::clicked, this,
          [this] { send(UiEvent("removeCallApp").with("bundleId", bundleId_)); });
}

// Runs once when the row is made and again on each reconcile for the same bundle id; the detail
// line always shows the identifier under the app's name.
void CallAppRow::apply(const CallAppSetting& app) {
  bundleId_ = app.bundleId;
  row_->setTitle(qstr(app.name));
  row_->setDetail(qstr(app.bundleId));
  toggle_->setOn(app.enabled);
}

// chooser_ is held by reference, so the chooser must outlive the page.
CallsPage::CallsPage(AppChooser& chooser, QWidget* parent) : SettingsPage(parent), chooser_(chooser) {
  auto* col = column();
  col->addWidget(new Heading(QStringLiteral("During Calls"), this));
  auto* during = new Card(this);
  auto* duckRow = new SRow(QStringLiteral("Lower Music During Calls"),
                           QStringLiteral("Starts when a call app uses the microphone and ends with the call."), false);
  duck_ = new SToggle("calls.duck", false);
  duckRow->addControl(duck_);
  auto* levelRow = new SRow(QStringLiteral("Lower Music To"), std::nullopt, true);
  level_ = new MenuPicker();
  std::vector<std::pair<std::string, QString>> levels;
  for (int n : kLevels) levels.emplace_back(std::to_string(n), QString::number(n) + QLatin1Char('%'));
  level_->setEntries(std::move(levels));
  levelRow->addControl(level_);
  during->add(duckRow);
  during->add(levelRow);
  col->addWidget(during);
  connect(level_, &MenuPicker::chosen, this,
          [](const std::string& v) { sendSetting("calls.duckPercent", static_cast<std::int64_t>(std::stoi(v))); });
  // Closing the menu, with or without a choice, tells the owner the picker is no longer busy.
  connect(level_, &MenuPicker::menuClosed, this, &SettingsPage::settled);

  col->addWidget(new Heading(QStringLiteral("Call Apps"), this));
  col->addWidget(new Caption(QStringLiteral("These count as a call when they use the microphone. Meet runs in your "
                                            "browser, so the browsers are listed."),
                             this));
  appsCard_ = new Card(this);
  auto* another = new SRow(QStringLiteral("Another App"), std::nullopt, true);
  add_ = new SButton(QStringLiteral("Add App…"), SButton::Style::Default);
  another->addControl(add_);
  appsCard_->add(another);
  col->addWidget(appsCard_);
  connect(add_, &QAbstractButton::clicked, this, &CallsPage::chooseApp);

  col->addWidget(new Heading(QStringLiteral("Bluetooth Headsets"), this));
  auto* headsets = new Card(this);
  auto* airpodsRow = new SRow(QStringLiteral("High-Quality AirPods Audio"),
                              QStringLiteral("Keeps AirPods at 48 kHz stereo during calls instead of 16 kHz mono, by "
                                             "using the computer’s built-in microphone."),
                              false);
  airpods_ = new SToggle("calls.airpodsHq", false);
  airpodsRow->addControl(airpods_);
  auto* builtinRow = new SRow(QStringLiteral("Keep the Built-in Microphone"),
                              QStringLiteral("A Bluetooth headset connecting doesn’t take over the microphone."), true);
  builtin_ = new SToggle("calls.keepBuiltinMic", false);
  builtinRow->addControl(builtin_);
  headsets->add(airpodsRow);
  headsets->add(builtinRow);
  col->addWidget(headsets);
}

// Finds one of the three setting switches by key: "calls.duck" gives duck_. Any other key, a call
// app's included, gives nullptr.
SToggle* CallsPage::toggle(const std::string& key) const {
  for (SToggle* t : {duck_, airpods_, builtin_})
    if (t->key() == key) return t;
  return nullptr;
}

void CallsPage::apply(const SoundView& view) {
  const CallsSetting& c = view.settings.calls;
  duck_->setOn(c.duck);
  // Matched as text against the entry values; a stored percent not in kLevels leaves the picker's
  // title empty.
  level_->setSelected(std::to_string(c.duckPercent));
  // The level only matters while ducking is on, so the picker is disabled otherwise.
  level_->setEnabled(c.duck);
  airpods_->setOn(c.airpodsHq);
  builtin_->setOn(c.keepBuiltinMic);
  // Keyed by bundleId: the second lambda builds and fills a row for a new id, and the third
  // refreshes a row that is kept.
  apps_.reconcile(
      appsCard_->box(), 0, c.apps, [](const CallAppSetting& a) { return a.bundleId; },
      [&](const CallAppSetting& a) {
        auto* row = new CallAppRow(appsCard_);
        row->apply(a);
        row->show();  // at once, not on the next turn of the event loop
        return row;
      },
      [](CallAppRow& row, const CallAppSetting& a) { row.apply(a); });
}

// True while the chooser is open or the level menu is showing; each of them emits settled() when
// it ends.
bool CallsPage::busy() const { return choosing_ || level_->openMenu() != nullptr; }

void CallsPage::chooseApp() {
  // A second click while the chooser is open is ignored, so only one chooser and one pending
  // callback exist at a time.
  if (choosing_) return;
  choosing_ = true;
  // The callback can run after the page is destroyed; the QPointer turns that case into a null
  // check.
  QPointer<CallsPage> self(this);
  chooser_.chooseApplication(window(), [self](std::optional<std::string> path) {
    // A choice that outlives its page (the window closed, the program
    // quitting) has no one to answer: dropped.
    if (!self) return;
    // choosing_ is cleared and settled() is emitted whether or not a path came back, so a cancel
    // also ends the busy state.
    self->choosing_ = false;
    // The chooser has already refused what the engine cannot identify, so the path is sent as it
    // is.
    if (path) send(UiEvent("addCallApp").with("path", *path));
    emit self->settled();
  });
}

}  // namespace quilvo_ui
