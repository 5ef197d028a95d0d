/*
 * Builds the output card once and then refreshes it from each SoundView passed to apply. The
 * constructor stacks the title, master slider, current-output row, output list and equaliser row.
 * The row and the list share one slot, and only one is visible at a time, chosen by the store's
 * showOutputs flag. Clicking the row asks the store to open the list, and the list's back action
 * asks it to close. The store's showOutputsChanged signal then drives reveal, which swaps them
 * with a fade.
 */
#include "panel/sound_card.hpp"

#include <QBoxLayout>

#include "model/store.hpp"
#include "panel/device_list.hpp"
#include "panel/eq_row.hpp"
#include "panel/master_slider.hpp"

namespace quilvo_ui {

SoundCard::SoundCard(Store& store, PanelActions actions, QWidget* parent)
    : Surface(Palette::cardFill(), 16, parent), store_(store) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(14, 14, 14, 14);
  box->setSpacing(12);

  auto* title = new Text(15, QFont::Bold, Palette::primary(), Text::Lines::One, this);
  title->setText(QStringLiteral("Sound"));
  box->addWidget(title);

  slider_ = new MasterSlider(store_, this);
  box->addWidget(slider_);

  outputRow_ = new PlainButton(this);
  auto* row = new QHBoxLayout(outputRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  badge_ = new DeviceBadge({}, true, 22, outputRow_);
  row->addWidget(badge_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  name_ = new Text(14, QFont::Medium, Palette::primary(), Text::Lines::One, outputRow_);
  caption_ = new Text(11, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, outputRow_);
  texts->addWidget(name_);
  texts->addWidget(caption_);
  row->addLayout(texts, 1);
  box->addWidget(outputRow_);
  connect(outputRow_, &QAbstractButton::clicked, this, [this] { store_.setShowOutputs(true); });

  // The back action only clears the store's flag; the list is hidden later by reveal, through
  // showOutputsChanged.
  list_ = new DeviceList(QStringLiteral("OUTPUT"), "setOutput", [this] { store_.setShowOutputs(false); }, this);
  box->addWidget(list_);

  eq_ = new EqRow(store_, std::move(actions), this);
  box->addWidget(eq_);

  // The first state is set directly, without a fade, because the connection below only reports
  // later changes.
  const bool open = store_.showOutputs();
  list_->setVisible(open);
  outputRow_->setVisible(!open);
  connect(&store_, &Store::showOutputsChanged, this, &SoundCard::reveal);
}

// Copies values into the child views and nothing else; which of list and row shows is left to the
// store's flag.
void SoundCard::apply(const SoundView& v) {
  slider_->apply(v.master);
  badge_->set(v.master.deviceSymbol, true);
  name_->setText(qstr(v.master.deviceName));
  caption_->setText(qstr(v.master.deviceCaption));
  outputRow_->setAccessibleName(QStringLiteral("Output: ") + qstr(v.master.deviceName) +
                                QStringLiteral(". Choose another output"));
  list_->apply(v.outputs);
  eq_->apply(v.eq);
}

void SoundCard::reveal(bool on) { revealInPlace(this, list_, outputRow_, on); }

}  // namespace quilvo_ui
