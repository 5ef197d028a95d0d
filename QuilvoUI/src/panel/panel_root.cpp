#include "panel/panel_root.hpp"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "look/appearance.hpp"
#include "model/store.hpp"
#include "panel/accessibility.hpp"
#include "panel/apps_section.hpp"
#include "panel/call_banner.hpp"
#include "panel/footer.hpp"
#include "panel/mic_card.hpp"
#include "panel/sound_card.hpp"

namespace quilvo_ui {

namespace {

// The applications, scrolled when the panel would not fit on the screen. Its
// size hint is always the whole section's height at the panel's width; the
// panel caps it with a maximum height when there is no room for all of it.
class AppsScroll : public QScrollArea {
 public:
  explicit AppsScroll(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
  }
  void setSection(QWidget* section) {
    setWidget(section);
    section->setAutoFillBackground(false);  // setWidget turns it on; the panel paints behind
  }
  QSize sizeHint() const override {
    const int width = PanelView::kWidth - 24;
    const QWidget* w = widget();
    if (!w || w->isHidden()) return {width, 0};
    return {width, w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height()};
  }
  QSize minimumSizeHint() const override { return {0, 0}; }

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

}  // namespace

struct PanelView::Impl {
  Store& store;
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
  auto* box = d_->box = new QVBoxLayout(this);
  box->setContentsMargins(12, 12, 12, 12);
  box->setSpacing(0);
  box->setSizeConstraint(QLayout::SetNoConstraint);

  d_->waiting = new QWidget(this);
  d_->waiting->setMinimumHeight(120);
  auto* wl = new QVBoxLayout(d_->waiting);
  wl->addWidget(new Spinner(d_->waiting), 0, Qt::AlignCenter);
  box->addWidget(d_->waiting);

  d_->blocked = new BlockedCard(this);
  box->addWidget(d_->blocked);

  d_->cards = new QWidget(this);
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
  d_->appsScroll->setSection(d_->apps);
  cl->addWidget(d_->appsScroll);
  cl->addSpacing(16);
  d_->mic = new MicCard(store, d_->cards);
  cl->addWidget(d_->mic);
  box->addWidget(d_->cards);

  d_->footer = new Footer(std::move(actions), this);
  box->addWidget(d_->footer);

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

int PanelView::maximumFittingHeight() const {
  if (heightLimit_ > 0) return heightLimit_;
  // Placed with its bottom 4 pt above the screen's lower edge, a taller
  // panel would run off the top of the screen.
  const QScreen* s = screen();
  if (!s) s = QGuiApplication::primaryScreen();
  return s ? s->availableGeometry().height() - 4 : QWIDGETSIZE_MAX;
}

QSize PanelView::fittingSize() const {
  QLayout* l = layout();
  AppsScroll* scroll = d_->appsScroll;
  auto* self = const_cast<PanelView*>(this);
  // Settling only runs layouts that something invalidated: a panel that
  // nothing changed is measured without starting any layout pass.
  auto total = [&] {
    settleLayouts(self);
    return l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
  };
  settleLayouts(self);
  scroll->takeSectionChange();
  int h = total();
  if (scroll->isVisibleTo(this)) {
    // The height with every application shown, whatever cap is set now.
    const int whole = scroll->sizeHint().height();
    const int shown = std::min(whole, scroll->maximumHeight());
    const int full = h - shown + whole;
    const int over = full - maximumFittingHeight();
    const int cap = over > 0 ? std::max(whole - over, 0) : QWIDGETSIZE_MAX;
    if (cap != scroll->maximumHeight()) {
      scroll->setMaximumHeight(cap);
      h = total();
    }
  }
  return {kWidth, h};
}

}  // namespace quilvo_ui
