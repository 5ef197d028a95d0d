/*
 * Builds the About settings page and refreshes it from each SoundView. The constructor lays out a
 * header (icon, name, version line), an updates card, a links card and a closing caption for the
 * privacy note, all in the page's column. Buttons send their bridge events ("installUpdate",
 * "checkUpdates", "openUrl") themselves. apply() only rewrites texts, the toggle state and which
 * update button shows, so it can run again with every new view.
 */
#include "settings/about_page.hpp"

#include <QBoxLayout>
#include <QUrl>

#include "bridge/bridge.hpp"
#include "settings/controls.hpp"

#ifndef QUILVO_WEBSITE
// A -D definition at build time overrides this; the value here is used only when none is given.
#define QUILVO_WEBSITE "https://quilvo.morrant.invalid"
#endif

namespace quilvo_ui {

// Trailing slashes are stripped so websitePage can append paths that begin with "/" without
// doubling them: a root "x//" becomes "x", and "/feedback" then gives "x/feedback".
QString websiteRoot() {
  QString root = QStringLiteral(QUILVO_WEBSITE);
  while (root.endsWith(QLatin1Char('/'))) root.chop(1);
  return root;
}

// The host alone captions the Website button; QUrl gives an empty host if the root does not parse
// as an address with one.
QString websiteHost() { return QUrl(websiteRoot()).host(); }

QString websitePage(const QString& path) { return websiteRoot() + path; }

namespace {
// The page opens nothing itself: it asks the other side of the bridge to open the address,
// converted to UTF-8.
void openUrl(const QString& url) { sendTypeKeyValue("openUrl", "url", url.toStdString()); }
}  // namespace

AboutPage::AboutPage(QWidget* parent) : SettingsPage(parent) {
  auto* col = column();
  auto* head = new QWidget(this);
  auto* headBox = new QVBoxLayout(head);
  headBox->setSpacing(6);
  pad(headBox, 14, 0, 14, 0);
  headBox->addWidget(new BrandIcon(72, head), 0, Qt::AlignHCenter);
  auto* name = new Text(20, QFont::Bold, Palette::primary(), Text::Lines::One, head);
  name->setText(QStringLiteral("Quilvo"));
  name->setAlignment(Qt::AlignCenter);
  headBox->addWidget(name);
  // Kept as a member because apply() refills it on every view; it stays empty until the first
  // apply().
  version_ = new Text(13, QFont::Normal, Palette::secondary(), Text::Lines::One, head);
  version_->setAlignment(Qt::AlignCenter);
  headBox->addWidget(version_);
  col->addWidget(head);

  auto* updates = new Card(this);
  auto* checkRow = new SRow(QStringLiteral("Check for Updates Automatically"), std::nullopt, false);
  // The toggle sends its own setting when flipped; apply() only mirrors the stored value back into
  // it.
  check_ = new SToggle("checkUpdates", false);
  checkRow->addControl(check_);
  // Marked last so it draws no divider; apply() rewrites its title and detail.
  updateRow_ = new SRow(QStringLiteral("Updates"), std::nullopt, true);
  restart_ = new SButton(QStringLiteral("Restart to Update"), SButton::Style::Prominent);
  checkNow_ = new SButton(QStringLiteral("Check Now"), SButton::Style::Default);
  updateRow_->addControl(restart_);
  updateRow_->addControl(checkNow_);
  // The lambdas capture nothing, and passing this as the context ends the connections when the
  // page is destroyed.
  connect(restart_, &QAbstractButton::clicked, this, [] { sendType("installUpdate"); });
  connect(checkNow_, &QAbstractButton::clicked, this, [] { sendType("checkUpdates"); });
  updates->add(checkRow);
  updates->add(updateRow_);
  col->addWidget(updates);

  auto* links = new Card(this);
  auto* siteRow = new SRow(QStringLiteral("Website"), std::nullopt, false);
  website_ = new SButton(websiteHost(), SButton::Style::Link);
  siteRow->addControl(website_);
  auto* supportRow = new SRow(QStringLiteral("Support"), std::nullopt, false);
  feedback_ = new SButton(QStringLiteral("Send Feedback…"), SButton::Style::Default);
  supportRow->addControl(feedback_);
  auto* privacyRow = new SRow(QStringLiteral("Privacy Policy"), std::nullopt, true);
  privacy_ = new SButton(QStringLiteral("Open"), SButton::Style::Link);
  privacyRow->addControl(privacy_);
  connect(website_, &QAbstractButton::clicked, this, [] { openUrl(websiteRoot()); });
  connect(feedback_, &QAbstractButton::clicked, this, [] { openUrl(websitePage(QStringLiteral("/feedback"))); });
  connect(privacy_, &QAbstractButton::clicked, this, [] { openUrl(websitePage(QStringLiteral("/privacy"))); });
  links->add(siteRow);
  links->add(supportRow);
  links->add(privacyRow);
  col->addWidget(links);

  note_ = new Caption(QString(), this);
  col->addWidget(note_);
}

// Two branches. With an update pending, the title reads "Version 2.1 is ready" and only Restart
// shows, or "Version 2.1 is downloading" and only Check Now shows. With none, the title goes back
// to "Updates", the optional note appears as the detail, and only Check Now shows. The two buttons
// are never visible together.
void AboutPage::apply(const SoundView& view) {
  const SettingsExtra& x = view.settingsExtra;
  version_->setText(QStringLiteral("Version ") + qstr(x.version));
  check_->setOn(view.settings.checkUpdates);
  if (x.update) {
    const QString v = QStringLiteral("Version ") + qstr(x.update->version);
    updateRow_->setTitle(v + (x.update->ready ? QStringLiteral(" is ready") : QStringLiteral(" is downloading")));
    // Clears a note left from the no-update state so it does not linger under the version title.
    updateRow_->setDetail(std::nullopt);
    restart_->setVisible(x.update->ready);
    checkNow_->setVisible(!x.update->ready);
  } else {
    updateRow_->setTitle(QStringLiteral("Updates"));
    updateRow_->setDetail(x.updateNote ? std::optional<QString>(qstr(*x.updateNote)) : std::nullopt);
    restart_->setVisible(false);
    checkNow_->setVisible(true);
  }
  note_->setText(qstr(view.settingsExtra.privacyNote));
}

}  // namespace quilvo_ui
