/*
 * Builds the microphone card: a row with the input button (badge, status, name, hint) and the mute
 * button, and a device list shown in that row's place. The store's showInputs flag picks which one
 * is visible: clicking the input row sets it, the list's callback clears it, and showInputsChanged
 * drives reveal. apply passes the inputs to the list on every call but restyles the row only when
 * the Mic record differs from the last one.
 */
#include "panel/mic_card.hpp"

#include <QBoxLayout>

#include "bridge/bridge.hpp"
#include "model/store.hpp"
#include "panel/device_list.hpp"

namespace quilvo_ui {

MicCard::MicCard(Store& store, QWidget* parent) : Surface(Palette::cardFill(), 16, parent), store_(store) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(14, 12, 14, 12);
  box->setSpacing(0);

  row_ = new QWidget(this);
  auto* row = new QHBoxLayout(row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);

  inputRow_ = new PlainButton(row_);
  auto* in = new QHBoxLayout(inputRow_);
  in->setContentsMargins(0, 0, 0, 0);
  in->setSpacing(10);
  badge_ = new Disc(24, Palette::badgeFill(), QStringLiteral("mic.fill"), 11, SymbolWeight::Semibold,
                    Palette::secondary(), inputRow_);
  in->addWidget(badge_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  label_ = new Text(11, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, inputRow_);
  name_ = new Text(14, QFont::Medium, Palette::primary(), Text::Lines::One, inputRow_);
  hint_ = new Text(11, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, inputRow_);
  texts->addWidget(label_);
  texts->addWidget(name_);
  texts->addWidget(hint_);
  in->addLayout(texts, 1);
  in->addSpacing(4);
  row->addWidget(inputRow_, 1);
  connect(inputRow_, &QAbstractButton::clicked, this, [this] { store_.setShowInputs(true); });

  mute_ = new TextButton(QStringLiteral("Mute"), 13, QFont::DemiBold, Palette::primary(), row_);
  mute_->layout()->setContentsMargins(12, 5, 12, 5);
  mute_->setFill(Palette::subtleFill(), -1);
  row->addWidget(mute_, 0, Qt::AlignVCenter);
  connect(mute_, &QAbstractButton::clicked, this, [] { sendType("toggleMic"); });
  box->addWidget(row_);

  // The callback given to the list closes it again by clearing the store's flag.
  list_ = new DeviceList(QStringLiteral("INPUT"), "setInput", [this] { store_.setShowInputs(false); }, this);
  box->addWidget(list_);

  // The signal reports only changes, so the initial state is read here.
  const bool open = store_.showInputs();
  list_->setVisible(open);
  row_->setVisible(!open);
  connect(&store_, &Store::showInputsChanged, this, &MicCard::reveal);
}

void MicCard::apply(const Mic& mic, const std::vector<DeviceRow>& inputs) {
  // Before the early return, so the input list updates even when the microphone itself is
  // unchanged.
  list_->apply(inputs);
  // mic_ is empty until the first call, so the first record is always applied.
  if (mic_ && *mic_ == mic) return;
  mic_ = mic;
  // Muted or live means a coloured badge, which then takes white ink and a heavier status line.
  const bool lit = mic.muted || mic.live;
  setFill(mic.muted ? Palette::redTint() : Palette::cardFill());
  // Muted wins over live: red with the slashed symbol, then green for live, else the neutral fill.
  badge_->set(mic.muted ? Palette::red() : mic.live ? Palette::green() : Palette::badgeFill(),
              mic.muted ? QStringLiteral("mic.slash.fill") : QStringLiteral("mic.fill"),
              lit ? Fixed::white() : Palette::secondary());
  label_->setTextFont(11, lit ? QFont::DemiBold : QFont::Normal);
  label_->setColor(mic.muted ? Palette::redText() : mic.live ? Palette::greenText() : Palette::secondary());
  label_->setText(qstr(mic.label));
  name_->setTextFont(mic.muted ? 13 : 14, QFont::Medium);
  name_->setText(qstr(mic.name));
  hint_->setVisible(mic.hint.has_value());
  hint_->setText(mic.hint ? qstr(*mic.hint) : QString());
  inputRow_->setAccessibleName(QStringLiteral("Microphone: ") + qstr(mic.name) +
                               QStringLiteral(". Choose another input"));
  mute_->setTitle(mic.muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
  mute_->label()->setColor(mic.muted ? Fixed::white() : Palette::primary());
  mute_->setFill(mic.muted ? Palette::red() : Palette::subtleFill(), -1);
  // Disabled whenever the record reports the microphones unavailable, whatever their muted state.
  mute_->setEnabled(mic.available);
}

void MicCard::reveal(bool on) { revealInPlace(this, list_, row_, on); }

}  // namespace quilvo_ui
