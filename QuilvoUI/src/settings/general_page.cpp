/*
 * Builds the General settings page once and refreshes it from each state document. The constructor
 * lays out the appearance picker, the switch cards described by kSwitches, a hidden
 * remembered-apps card and the two shortcut recorders. apply then sets every control from the
 * SoundView and matches the remembered rows to the entries by key, showing their heading and card
 * only when the list is non-empty. Each switch is found again by its table key, so a row's key,
 * its toggle and its model field stay tied together through kSwitches.
 */
#include "settings/general_page.hpp"

#include <QBoxLayout>

#include "bridge/bridge.hpp"
#include "settings/controls.hpp"
#include "settings/shortcut_recorder.hpp"

namespace quilvo_ui {

namespace {

// One switch: the card it sits under, its texts, the key its toggle is made with, and the
// SettingsModel member that apply reads its state from.
struct SwitchRow {
  const char* card;
  const char* title;
  const char* detail;  // null: none
  const char* key;
  // Pointer to member, read in apply as s.*row.field, so adding a switch needs only a new table
  // row.
  bool SettingsModel::*field;
};

// addSwitchCard picks rows by exact match of the card name and keeps their order here; the last
// match in each card is made as that card's last row.
const SwitchRow kSwitches[] = {
    {"Startup", "Open at Login", "Quilvo starts quietly in the tray.", "openAtLogin", &SettingsModel::openAtLogin},
    // This desktop has no Dock: the switch sets the settings window's task
    // bar hint, and the detail says so.
    {"Startup", "Show in Dock", "Lists the settings window in the task bar and window switcher.", "showInDock",
     &SettingsModel::showInDock},
    {"Panel", "Group Browser and Electron Helpers",
     "Chrome, Safari, Slack and other multi-process apps show as one row each.", "groupHelpers",
     &SettingsModel::groupHelpers},
    {"Panel", "Remember Volume per App", "An app comes back at the level you left it.", "rememberLevels",
     &SettingsModel::rememberLevels},
    {"Panel", "Show Silent Apps", "Keep apps in the list after they stop making sound.", "showSilentApps",
     &SettingsModel::showSilentApps},
    {"Volume Keys", "Control External Display Volume",
     "Volume keys work on HDMI and DisplayPort monitors that have no volume of their own. Needs Accessibility.",
     "displayVolumeKeys", &SettingsModel::displayVolumeKeys},
    {"Volume Keys", "Show On-Screen Indicator", nullptr, "showIndicator", &SettingsModel::showIndicator},
};

// A null detail becomes std::nullopt, so the row is made with no detail at all.
std::optional<QString> opt(const char* s) {
  if (!s) return std::nullopt;
  return QString::fromUtf8(s);
}

}  // namespace

// The key is kept in the row so the button handlers, which run later, send the key of the entry
// the row shows now; apply replaces it when the row is reused.
RememberedRow::RememberedRow(const Remembered& entry, QWidget* parent) : QWidget(parent), key_(entry.key) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  row_ = new SRow(qstr(entry.name), std::nullopt, false, this);
  box->addWidget(row_);
  show_ = new SButton(QStringLiteral("Show"), SButton::Style::Default);
  forget_ = new SButton(QStringLiteral("Forget"), SButton::Style::Default);
  row_->addControl(show_);
  row_->addControl(forget_);
  // Unhides the app in the panel; apply makes this button visible only while the entry is hidden.
  connect(show_, &QAbstractButton::clicked, this,
          [this] { send(UiEvent("hideApp").with("key", key_).with("hidden", false)); });
  connect(forget_, &QAbstractButton::clicked, this, [this] { send(UiEvent("forgetApp").with("key", key_)); });
}

// `last` goes to SRow::setLast; GeneralPage passes true only for the list's final entry. A hidden
// entry shows that fact in place of its label.
void RememberedRow::apply(const Remembered& entry, bool last) {
  key_ = entry.key;
  row_->setTitle(qstr(entry.name));
  row_->setDetail(entry.hidden ? QStringLiteral("Hidden from the panel") : qstr(entry.label));
  row_->setLast(last);
  show_->setVisible(entry.hidden);
}

GeneralPage::GeneralPage(QWidget* parent) : SettingsPage(parent) {
  auto* col = column();

  auto* appearanceCard = new Card(this);
  auto* appearanceRow = new SRow(QStringLiteral("Appearance"), std::nullopt, true);
  appearance_ = new SegmentedPicker({{"automatic", QStringLiteral("Automatic")},
                                     {"light", QStringLiteral("Light")},
                                     {"dark", QStringLiteral("Dark")}});
  appearanceRow->addControl(appearance_);
  appearanceCard->add(appearanceRow);
  connect(appearance_, &SegmentedPicker::chosen, this, [](const std::string& v) { sendSetting("appearance", v); });
  col->addWidget(appearanceCard);
  col->addWidget(new Caption(QStringLiteral("Automatic follows the desktop’s colour scheme."), this));

  // The switch cards, each under its heading; the remembered applications
  // go between "Panel" and "Volume Keys".
  auto addSwitchCard = [&](const char* name) {
    col->addWidget(new Heading(QString::fromUtf8(name), this));
    auto* card = new Card(this);
    std::vector<const SwitchRow*> rows;
    for (const SwitchRow& s : kSwitches)
      if (std::string_view(s.card) == name) rows.push_back(&s);
    // i + 1 == rows.size() is true only for the card's final row: the Startup card has two rows,
    // so only i = 1 is last.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto* row = new SRow(QString::fromUtf8(rows[i]->title), opt(rows[i]->detail), i + 1 == rows.size());
      // Each toggle starts off and carries the table's key; apply sets its real state, and
      // toggle() finds it by that key.
      auto* toggle = new SToggle(rows[i]->key, false);
      row->addControl(toggle);
      toggles_.push_back(toggle);
      card->add(row);
    }
    col->addWidget(card);
  };
  // The order of these calls is the order on the page: Startup, Panel, the remembered card, then
  // Volume Keys.
  addSwitchCard("Startup");
  addSwitchCard("Panel");

  rememberedHeading_ = new Heading(QStringLiteral("Remembered Apps"), this);
  rememberedCard_ = new Card(this);
  col->addWidget(rememberedHeading_);
  col->addWidget(rememberedCard_);
  // Both stay hidden until apply sees a non-empty remembered list.
  rememberedHeading_->hide();
  rememberedCard_->hide();

  addSwitchCard("Volume Keys");

  col->addWidget(new Heading(QStringLiteral("Keyboard Shortcuts"), this));
  auto* shortcuts = new Card(this);
  auto* panelRow = new SRow(QStringLiteral("Open the Panel"), std::nullopt, false);
  panelShortcut_ = new ShortcutRecorder("shortcutPanel");
  panelRow->addControl(panelShortcut_);
  auto* micRow = new SRow(QStringLiteral("Mute All Microphones"),
                          QStringLiteral("Mutes every microphone at once; press again to restore them."), true);
  micShortcut_ = new ShortcutRecorder("shortcutMic");
  micRow->addControl(micShortcut_);
  shortcuts->add(panelRow);
  shortcuts->add(micRow);
  col->addWidget(shortcuts);
}

// Linear search over the seven toggles; null when no toggle has that key.
SToggle* GeneralPage::toggle(const std::string& key) const {
  for (SToggle* t : toggles_)
    if (t->key() == key) return t;
  return nullptr;
}

ShortcutRecorder* GeneralPage::recorder(const std::string& key) const {
  if (key == "shortcutPanel") return panelShortcut_;
  if (key == "shortcutMic") return micShortcut_;
  return nullptr;
}

void GeneralPage::apply(const SoundView& view) {
  const SettingsModel& s = view.settings;
  appearance_->setSelected(s.appearance);
  // toggle() is used without a null check: the table names only the Startup, Panel and Volume Keys
  // cards, and the constructor builds a toggle for every row of those three.
  for (const SwitchRow& row : kSwitches) toggle(row.key)->setOn(s.*row.field);
  panelShortcut_->setLabel(qstr(view.settingsExtra.shortcutPanelLabel));
  micShortcut_->setLabel(qstr(view.settingsExtra.shortcutMicLabel));

  const auto& list = view.remembered;
  // Rows are matched to entries by key: the second lambda makes a RememberedRow for a new key, the
  // third updates the row of a kept one.
  remembered_.reconcile(
      rememberedCard_->box(), 0, list, [](const Remembered& r) { return r.key; },
      [&](const Remembered& r) {
        auto* row = new RememberedRow(r, rememberedCard_);
        // The last test compares addresses, so r must be an element of list itself, not a copy.
        row->apply(r, &r == &list.back());
        row->show();  // at once, not on the next turn of the event loop
        return row;
      },
      [&](RememberedRow& row, const Remembered& r) { row.apply(r, &r == &list.back()); });
  // With no entries the heading and card stay hidden, as the constructor left them.
  rememberedHeading_->setVisible(!list.empty());
  rememberedCard_->setVisible(!list.empty());
}

}  // namespace quilvo_ui
