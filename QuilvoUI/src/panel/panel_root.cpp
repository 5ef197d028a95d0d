#include "panel/panel_root.hpp"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

#include "look/appearance.hpp"
#include "look/palette.hpp"
#include "model/store.hpp"
#include "panel/accessibility.hpp"
#include "panel/apps_section.hpp"
#include "panel/call_banner.hpp"
#include "panel/footer.hpp"
#include "panel/mic_card.hpp"
#include "panel/sound_card.hpp"

namespace quilvo_ui {

namespace {

// A scroll area drawn by the panel behind it: no frame, no background of its
// own, never sideways.
class PanelScroll : public QScrollArea {
 public:
  explicit PanelScroll(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
  }
  void setContent(QWidget* content) {
    setWidget(content);
    content->setAutoFillBackground(false);  // setWidget turns it on; the panel paints behind
  }
  QSize minimumSizeHint() const override { return {0, 0}; }
};

// The applications, scrolled when the panel would not fit on the screen. Its
// size hint is always the whole section's height at the panel's width; the
// panel caps it with a maximum height when there is no room for all of it.
class AppsScroll : public PanelScroll {
 public:
  explicit AppsScroll(QWidget* parent) : PanelScroll(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  QSize sizeHint() const override {
    const int width = PanelView::kWidth - 24;
    const QWidget* w = widget();
    if (!w || w->isHidden()) return {width, 0};
    return {width, w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height()};
  }

  // The section tells no layout of a new size (its parent, the viewport, has
  // none), so the panel asks here whether its height changed since the last
  // fitting: only then are the cached sizes above dropped. Dropping them on
  // every fitting would start a new layout pass that fits the panel again.
  void takeSectionChange() {
    const int whole = sizeHint().height();
    if (whole == known_) return;
    known_ = whole;
    updateGeometry();
  }

 private:
  int known_ = -1;
};

// The whole content, scrolled as one where even the sections and two rows of
// applications do not fit in the panel's room. Its own bar stays off: one
// would narrow the content, whose wrapped texts and cards then grow taller
// than the panel measured them (ContentBar stands in).
class ContentScroll : public PanelScroll {
 public:
  explicit ContentScroll(QWidget* parent) : PanelScroll(parent) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  // As above: the content's new height reaches no layout, so the scroll
  // area is told here, only when the height changed, to size it again.
  void takeContentChange(int height) {
    if (height == known_) return;
    known_ = height;
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(this, &request);
  }

 private:
  int known_ = -1;
};

// The scrolled content's bar: a thin handle in the panel's right margin,
// beside the content rather than over it, in a label colour.
class ContentBar : public QScrollBar {
 public:
  static constexpr int kWidth = 6;
  explicit ContentBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::tertiary().resolve(this));
    p.drawRoundedRect(QRectF(handle), kWidth / 2.0, kWidth / 2.0);
  }
};

// The content inside the panel's scroll area, which sizes it by its height
// for the width it is shown at: wrapped texts at their narrowest would claim
// a height far beyond that.
class PanelContent : public QWidget {
 public:
  QSize minimumSizeHint() const override { return {0, 0}; }
};

}  // namespace

struct PanelView::Impl {
  Store& store;
  ContentScroll* scroll = nullptr;
  ContentBar* bar = nullptr;
  QWidget* content = nullptr;
  QVBoxLayout* box = nullptr;
  QWidget* waiting = nullptr;
  BlockedCard* blocked = nullptr;
  QWidget* cards = nullptr;
  SoundCard* sound = nullptr;
  QWidget* bannerSlot = nullptr;
  CallBanner* banner = nullptr;
  QSpacerItem* gapAbove = nullptr;  // between the output card (or banner) and the applications
  AppsScroll* appsScroll = nullptr;
  AppsSection* apps = nullptr;
  MicCard* mic = nullptr;
  Footer* footer = nullptr;
};

PanelView::PanelView(Store& store, PanelActions actions, QWidget* parent)
    : QWidget(parent), d_(new Impl{store}) {
  installPanelSupport();
  setFixedWidth(kWidth);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetNoConstraint);
  d_->scroll = new ContentScroll(this);
  outer->addWidget(d_->scroll);
  QWidget* content = d_->content = new PanelContent;
  auto* box = d_->box = new QVBoxLayout(content);
  box->setContentsMargins(12, 12, 12, 12);
  box->setSpacing(0);
  box->setSizeConstraint(QLayout::SetNoConstraint);

  d_->waiting = new QWidget(content);
  d_->waiting->setMinimumHeight(120);
  auto* wl = new QVBoxLayout(d_->waiting);
  wl->addWidget(new Spinner(d_->waiting), 0, Qt::AlignCenter);
  box->addWidget(d_->waiting);

  d_->blocked = new BlockedCard(content);
  box->addWidget(d_->blocked);

  d_->cards = new QWidget(content);
  auto* cl = new QVBoxLayout(d_->cards);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->setSpacing(0);
  d_->sound = new SoundCard(store, actions, d_->cards);
  cl->addWidget(d_->sound);
  d_->bannerSlot = new QWidget(d_->cards);
  auto* bl = new QVBoxLayout(d_->bannerSlot);
  bl->setContentsMargins(0, 10, 0, 0);
  d_->banner = new CallBanner(d_->bannerSlot);
  bl->addWidget(d_->banner);
  cl->addWidget(d_->bannerSlot);
  d_->gapAbove = new QSpacerItem(0, 16, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cl->addSpacerItem(d_->gapAbove);
  d_->appsScroll = new AppsScroll(d_->cards);
  d_->apps = new AppsSection(store);
  d_->appsScroll->setContent(d_->apps);
  cl->addWidget(d_->appsScroll);
  cl->addSpacing(16);
  d_->mic = new MicCard(store, d_->cards);
  cl->addWidget(d_->mic);
  box->addWidget(d_->cards);

  d_->footer = new Footer(std::move(actions), content);
  box->addWidget(d_->footer);
  d_->scroll->setContent(content);
  d_->bar = new ContentBar(this);
  d_->bar->hide();
  QScrollBar* inner = d_->scroll->verticalScrollBar();
  connect(inner, &QScrollBar::rangeChanged, d_->bar, [this](int min, int max) {
    d_->bar->setRange(min, max);
    d_->bar->setPageStep(d_->scroll->viewport()->height());
    d_->bar->setVisible(max > min);
  });
  connect(inner, &QScrollBar::valueChanged, d_->bar, &QScrollBar::setValue);
  connect(d_->bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);

  auto refresh = [this] {
    const auto& view = d_->store.view();
    d_->waiting->setVisible(!view);
    d_->footer->setVisible(view.has_value());
    if (!view) {
      d_->blocked->hide();
      d_->cards->hide();
      return;
    }
    const SoundView& v = *view;
    const bool blocked = v.settingsExtra.blocked.has_value();
    d_->blocked->setVisible(blocked);
    d_->cards->setVisible(!blocked);
    if (blocked) {
      d_->blocked->apply(*v.settingsExtra.blocked);
    } else {
      d_->sound->apply(v);
      d_->bannerSlot->setVisible(v.call.has_value());
      if (v.call) d_->banner->apply(*v.call);
      const int gap = v.call ? 10 : 16;
      if (d_->gapAbove->sizeHint().height() != gap) {
        d_->gapAbove->changeSize(0, gap, QSizePolicy::Minimum, QSizePolicy::Fixed);
        d_->cards->layout()->invalidate();
      }
      d_->apps->apply(v);
      d_->mic->apply(v.mic, v.inputs);
    }
    d_->footer->apply(v);
  };
  refresh();
  connect(&store, &Store::viewChanged, this, refresh);
  // Colours resolve when painting: a new appearance only needs a repaint.
  connect(&AppearanceManager::shared(), &AppearanceManager::appearanceChanged, this, [this] { update(); });
}

PanelView::~PanelView() { delete d_; }

void PanelView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // In the right margin, clear of the rounded corners.
  d_->bar->setGeometry(width() - 3 - ContentBar::kWidth, 16, ContentBar::kWidth, std::max(height() - 32, 0));
}

int PanelView::maximumFittingHeight() const {
  if (heightLimit_ > 0) return heightLimit_;
  // Placed with its bottom 4 pt above the screen's lower edge, a taller
  // panel would run off the top of the screen.
  const QScreen* s = screen();
  if (!s) s = QGuiApplication::primaryScreen();
  return s ? s->availableGeometry().height() - 4 : QWIDGETSIZE_MAX;
}

QSize PanelView::fittingSize() const {
  QLayout* l = d_->content->layout();
  AppsScroll* apps = d_->appsScroll;
  auto* self = const_cast<PanelView*>(this);
  // Settling only runs layouts that something invalidated: a panel that
  // nothing changed is measured without starting any layout pass.
  auto total = [&] {
    settleLayouts(self);
    return l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
  };
  settleLayouts(self);
  apps->takeSectionChange();
  int h = total();
  const int room = maximumFittingHeight();
  if (apps->isVisibleTo(this)) {
    // The height with every application shown, whatever cap is set now.
    const int whole = apps->sizeHint().height();
    const int shown = std::min(whole, apps->maximumHeight());
    const int over = h - shown + whole - room;
    // Short of room the applications scroll, but keep two rows in sight;
    // what is still too tall then scrolls as a whole.
    const int cap = over > 0 ? std::max(whole - over, d_->apps->leastHeight(kWidth - 24)) : QWIDGETSIZE_MAX;
    if (cap != apps->maximumHeight()) {
      apps->setMaximumHeight(cap);
      h = total();
    }
  }
  d_->scroll->takeContentChange(h);
  return {kWidth, std::min(h, room)};
}

}  // namespace quilvo_ui
