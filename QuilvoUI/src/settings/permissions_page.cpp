/*
 * Builds the Permissions page: a card with the audio recording and Accessibility rows, the privacy
 * note and a help card. Each row is given every control it can show, and apply picks which are
 * visible from the permission state. The buttons send requests through the bridge and do not
 * change the page themselves; the page changes only when a later document is applied.
 */
#include "settings/permissions_page.hpp"

#include <QBoxLayout>

#include "bridge/bridge.hpp"
#include "settings/controls.hpp"

namespace quilvo_ui {

namespace {
// The audio row's Open Settings button and the help card's button both send this same request.
void openAudioPane() { sendTypeKeyValue("openPane", "pane", "audio"); }
}  // namespace

PermissionsPage::PermissionsPage(QWidget* parent) : SettingsPage(parent) {
  auto* col = column();
  auto* card = new Card(this);
  auto* audioRow = new SRow(QStringLiteral("System Audio Recording"),
                            QStringLiteral("Lets Quilvo change each app’s volume live. Nothing is ever recorded or saved."),
                            false);
  audioAllowed_ = new Pill(QStringLiteral("Allowed"), Palette::green(), Palette::greenTint());
  audioOpen_ = new SButton(QStringLiteral("Open Settings…"), SButton::Style::Default);
  audioAllow_ = new SButton(QStringLiteral("Allow…"), SButton::Style::Default);
  audioRow->addControl(audioAllowed_);
  audioRow->addControl(audioOpen_);
  audioRow->addControl(audioAllow_);
  // A free function, with the page as context so the connection ends with the page.
  connect(audioOpen_, &QAbstractButton::clicked, this, &openAudioPane);
  connect(audioAllow_, &QAbstractButton::clicked, this, [] { sendType("requestAudio"); });

  auto* axRow = new SRow(QStringLiteral("Accessibility"),
                         QStringLiteral("Only needed so volume keys work on displays without their own volume. Optional."),
                         true);
  axAllowed_ = new Pill(QStringLiteral("Allowed"), Palette::green(), Palette::greenTint());
  // "Allow…" and "Not allowed" side by side, as one control of the row.
  auto* notTrusted = new QWidget();
  auto* pair = new QHBoxLayout(notTrusted);
  pair->setContentsMargins(0, 0, 0, 0);
  pair->setSpacing(8);
  // Button and pill share the notTrusted container, and apply hides that container, so the two
  // appear and disappear together.
  axAllow_ = new SButton(QStringLiteral("Allow…"), SButton::Style::Default, notTrusted);
  axNotAllowed_ = new Pill(QStringLiteral("Not allowed"), Palette::secondary(), Palette::rowFill(), notTrusted);
  pair->addWidget(axAllow_);
  pair->addWidget(axNotAllowed_);
  axRow->addControl(axAllowed_);
  axRow->addControl(notTrusted);
  connect(axAllow_, &QAbstractButton::clicked, this, [] { sendType("requestAccessibility"); });
  card->add(audioRow);
  card->add(axRow);
  col->addWidget(card);

  note_ = new Caption(QString(), this);
  col->addWidget(note_);

  auto* help = new Card(this);
  auto* helpRow = new SRow(QStringLiteral("Permission Changed in System Settings?"),
                           QStringLiteral("Open Privacy & Security → Screen & System Audio Recording and turn Quilvo on."),
                           true);
  openSystem_ = new SButton(QStringLiteral("Open System Settings"), SButton::Style::Default);
  helpRow->addControl(openSystem_);
  connect(openSystem_, &QAbstractButton::clicked, this, &openAudioPane);
  help->add(helpRow);
  col->addWidget(help);
}

// The audio row shows exactly one control: Allowed for "granted", Open Settings for "denied", and
// Allow… for any other state, an empty one included.
void PermissionsPage::apply(const SoundView& view) {
  const std::string& audio = view.permission.audio;
  audioAllowed_->setVisible(audio == "granted");
  audioOpen_->setVisible(audio == "denied");
  audioAllow_->setVisible(audio != "granted" && audio != "denied");
  const bool trusted = view.permission.accessibility;
  axAllowed_->setVisible(trusted);
  // parentWidget() is the notTrusted container, so Allow… and Not allowed hide together once
  // Accessibility is granted.
  axAllow_->parentWidget()->setVisible(!trusted);
  note_->setText(qstr(view.settingsExtra.privacyNote));
}

}  // namespace quilvo_ui
