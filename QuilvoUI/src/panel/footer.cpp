/*
 * Builds the panel's bottom row and the card shown while the running build is withdrawn, each
 * filled by an apply call from the view records and each sending bridge events straight from its
 * buttons. The footer's row holds the text, the update button, a stretch and the gear menu, and
 * apply switches between the text and the button. BlockedCard keeps a copy of the last BlockedView
 * so that "Learn More" reads the link at click time.
 */
#include "panel/footer.hpp"

#include <QBoxLayout>
#include <QMenu>

#include "bridge/bridge.hpp"

namespace quilvo_ui {

Footer::Footer(PanelActions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(6, 12, 6, 2);
  text_ = new Text(13, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, this);
  box->addWidget(text_, 1);
  update_ = new TextButton(QStringLiteral("Update ready — Restart"), 12, QFont::DemiBold, Palette::accent(), this);
  box->addWidget(update_);
  // This stretch is item 2 of the row, after the text and the button; apply sets its factor by
  // that index, so adding an item before the gear shifts it.
  box->addStretch(0);
  connect(update_, &QAbstractButton::clicked, this, [] { sendType("installUpdate"); });

  // The lambda fills the QMenu it is given with two entries: Settings, which closes the panel
  // before opening the settings window, and Quit.
  gear_ = new MenuButton(
      [this](QMenu& menu) {
        connect(menu.addAction(QStringLiteral("Settings…")), &QAction::triggered, this, [this] {
          // The panel goes first, then the window opens.
          if (actions_.close) actions_.close();
          if (actions_.showSettings) actions_.showSettings(std::nullopt);
        });
        menu.addSeparator();
        connect(menu.addAction(QStringLiteral("Quit Quilvo")), &QAction::triggered, this, [] { sendType("quit"); });
      },
      this);
  auto* gl = new QHBoxLayout(gear_);
  gl->setContentsMargins(0, 0, 0, 0);
  gl->addWidget(new Symbol(QStringLiteral("gearshape.fill"), 14, SymbolWeight::Regular, Palette::secondary(), {},
                           gear_));
  gear_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  gear_->setAccessibleName(QStringLiteral("Settings"));
  box->addWidget(gear_, 0, Qt::AlignVCenter);
}

void Footer::apply(const SoundView& v) {
  // Ready only when an update record is present and marked ready; without one the footer text
  // shows and the button stays hidden.
  const bool ready = v.settingsExtra.update && v.settingsExtra.update->ready;
  update_->setVisible(ready);
  text_->setVisible(!ready);
  text_->setText(qstr(v.footer));
  // The stretch takes the room the text leaves when the button shows.
  auto* box = static_cast<QHBoxLayout*>(layout());
  box->setStretch(2, ready ? 1 : 0);
}

BlockedCard::BlockedCard(QWidget* parent) : Surface(Palette::cardFill(), 16, parent) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(16, 16, 16, 16);
  box->setSpacing(8);
  box->addWidget(new Symbol(QStringLiteral("exclamationmark.triangle.fill"), 24, SymbolWeight::Regular,
                            Palette::amber(), {}, this),
                 0, Qt::AlignHCenter);
  auto* title = new Text(15, QFont::Bold, Palette::primary(), Text::Lines::Wrap, this);
  title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  title->setText(QStringLiteral("Please update Quilvo"));
  box->addWidget(title);
  message_ = new Text(12, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, this);
  message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  box->addWidget(message_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  update_ = new PushButton(QStringLiteral("Update"), PushButton::Style::Prominent, this);
  learn_ = new PushButton(QStringLiteral("Learn More"), PushButton::Style::Bordered, this);
  buttons->addWidget(update_);
  buttons->addWidget(learn_);
  buttons->addStretch(1);
  box->addLayout(buttons);
  connect(update_, &QAbstractButton::clicked, this, [] { sendType("installUpdate"); });
  connect(learn_, &QAbstractButton::clicked, this, [this] {
    if (blocked_.url) sendTypeKeyValue("openUrl", "url", *blocked_.url);
  });
}

void BlockedCard::apply(const BlockedView& blocked) {
  // Kept whole because the Learn More lambda reads the link from this copy when clicked, not from
  // the view passed here.
  blocked_ = blocked;
  message_->setText(qstr(blocked.message));
  // Hidden without a link; the click lambda also checks for it, so a missing link sends nothing.
  learn_->setVisible(blocked.url.has_value());
}

}  // namespace quilvo_ui
