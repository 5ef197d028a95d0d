/*
 * Builds the call banner: a green phone disc beside a title and a detail line that both wrap;
 * apply replaces their texts from each Call.
 */
#include "panel/call_banner.hpp"

#include <QBoxLayout>

namespace quilvo_ui {

CallBanner::CallBanner(QWidget* parent) : Surface(Palette::greenTint(), 12, parent) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(12, 10, 12, 10);
  box->setSpacing(10);
  box->addWidget(new Disc(22, Palette::green(), QStringLiteral("phone.fill"), 10, SymbolWeight::Bold,
                          Fixed::white(), this));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  title_ = new Text(13, QFont::DemiBold, Palette::primary(), Text::Lines::Wrap, this);
  detail_ = new Text(11, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, this);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  // Stretch 1 gives the texts all the width left beside the disc, which is where they wrap.
  box->addLayout(texts, 1);
}

void CallBanner::apply(const Call& call) {
  title_->setText(qstr(call.title));
  detail_->setText(qstr(call.detail));
}

}  // namespace quilvo_ui
