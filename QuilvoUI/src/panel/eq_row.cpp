/*
 * Builds the equalizer row: a clickable header with a badge, the title, a preset subtitle and an
 * on/off switch, above a foldable details part. The details hold a preset menu, an Edit… link and
 * a mini curve with one bar per band. apply takes each EqView, skips an equal one, and updates the
 * colours, texts, switch and bands. Whether the details show follows the Store's showEq: a header
 * click toggles it, and showEqChanged calls reveal. The switch and preset menu send UiEvents;
 * Edit… calls the panel's showSettings.
 */
#include "panel/eq_row.hpp"

#include <QBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "bridge/bridge.hpp"
#include "look/pointing_hand.hpp"
#include "model/store.hpp"

namespace quilvo_ui {

namespace {

// The small downward chevron of a borderless menu button.
class Chevron : public QWidget {
 public:
  explicit Chevron(QWidget* parent) : QWidget(parent) { setFixedSize(9, 9); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Palette::secondary().resolve(this), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A V that is 6 wide and 3 high, inside the 9×9 box.
    p.drawPolyline(QPolygonF({QPointF(1.5, 3), QPointF(4.5, 6), QPointF(7.5, 3)}));
  }
};

}  // namespace

// ---------------------------------------------------------------- bars

EqBar::EqBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void EqBar::set(float fraction, bool enabled) {
  // Equal values skip the repaint.
  if (fraction == fraction_ && enabled == enabled_) return;
  fraction_ = fraction;
  enabled_ = enabled;
  update();
}

QRectF EqBar::barRect(double w, double h, float fraction) {
  // Bars grow from the middle: 0.5 is flat, higher values rise and lower ones hang. With h 40,
  // fraction 0.8 gives a bar 12 high from top 8, and 0.2 gives 12 from top 20.
  const double bar = std::abs(fraction - 0.5) * h;
  const double top = fraction >= 0.5f ? h / 2 - bar : h / 2;
  // At least 2 high, so a flat band still shows a line at the middle.
  return {0, top, w, std::max(bar, 2.0)};
}

void EqBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A fraction outside 0…1 would reach past the area, over the labels.
  p.setClipRect(rect());
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush((enabled_ ? Palette::blue() : Fixed::faint()).resolve(this));
  p.drawRoundedRect(barRect(width(), height(), fraction_), 2, 2);
}

EqMiniCurve::EqMiniCurve(QWidget* parent) : QWidget(parent) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(4);
}

void EqMiniCurve::apply(const std::vector<EqBand>& bands, bool enabled) {
  // The constructor installs a QHBoxLayout, so this cast matches.
  auto* box = static_cast<QHBoxLayout*>(layout());
  // Columns are identified by position: only the count changes them.
  while (columns_.size() > bands.size()) {
    // Surplus columns are taken from the end.
    retire(box, columns_.back().widget);
    columns_.pop_back();
  }
  while (columns_.size() < bands.size()) {
    auto* w = new QWidget(this);
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(3);
    auto* bar = new EqBar(w);
    auto* label = new Text(8, QFont::Normal, Palette::secondary(), Text::Lines::One, w);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    col->addWidget(bar);
    col->addWidget(label);
    // Stretch 1 gives every column the same width, and the Ignored horizontal policy keeps a long
    // label from widening its column.
    box->addWidget(w, 1);
    w->show();
    columns_.push_back({w, bar, label});
  }
  // Every column is refreshed, so a reused column takes the band now at its position.
  for (std::size_t i = 0; i < bands.size(); ++i) {
    columns_[i].bar->set(bands[i].fraction, enabled);
    columns_[i].label->setText(qstr(bands[i].label));
  }
}

// ---------------------------------------------------------------- row

EqRow::EqRow(Store& store, PanelActions actions, QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(8);

  header_ = new QWidget(this);
  // Presses and releases on the header are handled in eventFilter.
  header_->installEventFilter(this);
  PointingHand::attach(header_);
  auto* head = new QHBoxLayout(header_);
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(10);
  badge_ = new Disc(22, Palette::badgeFill(), QStringLiteral("slider.vertical.3"), 11, SymbolWeight::Semibold,
                    Palette::primary(), header_);
  head->addWidget(badge_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* title = new Text(13, QFont::Medium, Palette::primary(), Text::Lines::One, header_);
  title->setText(QStringLiteral("Equalizer"));
  subtitle_ = new Text(11, QFont::Normal, Palette::secondary(), Text::Lines::One, header_);
  texts->addWidget(title);
  texts->addWidget(subtitle_);
  head->addLayout(texts, 1);
  switch_ = new Switch(header_);
  switch_->setAccessibleName(QStringLiteral("Equalizer"));
  head->addWidget(switch_);
  box->addWidget(header_);
  connect(switch_, &Switch::flipped, this, [](bool on) { send(UiEvent("eqEnabled").with("on", on)); });

  details_ = new QWidget(this);
  auto* det = new QVBoxLayout(details_);
  det->setContentsMargins(0, 0, 0, 0);
  det->setSpacing(8);
  auto* line = new QHBoxLayout;
  presets_ = new MenuButton(
      [this](QMenu& menu) {
        for (const std::string& name : eq_.presets) {
          // The Custom entry gets no menu item.
          if (name == "Custom") continue;
          QAction* a = menu.addAction(menuTitle(qstr(name)));
          // The menu is the context, so each slot goes away with the menu.
          connect(a, &QAction::triggered, &menu, [name] { send(UiEvent("eqPreset").with("name", name)); });
        }
      },
      details_);
  auto* pm = new QHBoxLayout(presets_);
  pm->setContentsMargins(0, 0, 0, 0);
  pm->setSpacing(4);
  presetTitle_ = new Text(13, QFont::Normal, Palette::primary(), Text::Lines::One, presets_);
  pm->addWidget(presetTitle_);
  pm->addWidget(new Chevron(presets_));
  presets_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  line->addWidget(presets_);
  line->addStretch(1);
  edit_ = new TextButton(QStringLiteral("Edit…"), 12, QFont::Medium, Palette::accent(), details_);
  line->addWidget(edit_);
  det->addLayout(line);
  curve_ = new EqMiniCurve(details_);
  det->addWidget(curve_);
  box->addWidget(details_);
  connect(edit_, &QAbstractButton::clicked, this, [this] {
    if (actions_.showSettings) actions_.showSettings(QStringLiteral("equalizer"));
  });

  // The first state comes from the store without the fade.
  details_->setVisible(store_.showEq());
  connect(&store_, &Store::showEqChanged, this, &EqRow::reveal);
}

void EqRow::apply(const EqView& eq) {
  // applied_ starts false, so the first apply always runs.
  if (applied_ && eq == eq_) return;
  applied_ = true;
  eq_ = eq;
  badge_->set(eq.enabled ? Palette::blue() : Palette::badgeFill(), QStringLiteral("slider.vertical.3"),
              eq.enabled ? Fixed::white() : Palette::primary());
  // While the equalizer is off, the subtitle says Off instead of the preset.
  subtitle_->setText(eq.enabled ? qstr(eq.preset) : QStringLiteral("Off"));
  switch_->setChecked(eq.enabled);
  presetTitle_->setText(qstr(eq.preset));
  presets_->setAccessibleName(qstr(eq.preset));
  curve_->apply(eq.bands, eq.enabled);
}

void EqRow::reveal(bool on) {
  // isVisibleTo checks the details' own state even while the row is hidden, so repeated signals
  // with the same value do nothing.
  if (details_->isVisibleTo(this) == on) return;
  details_->setVisible(on);
  // Only showing fades; hiding is immediate.
  if (on) fadeIn(details_);
}

bool EqRow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == header_) {
    // A click on the header beside the switch folds or unfolds the row.
    if (event->type() == QEvent::MouseButtonPress) {
      auto* e = static_cast<QMouseEvent*>(event);
      // Returning true consumes a left press so the header can pair it with the release; other
      // buttons pass through.
      pressed_ = e->button() == Qt::LeftButton;
      return pressed_;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* e = static_cast<QMouseEvent*>(event);
      // A click needs a left press and a left release inside the header; releasing outside cancels
      // it.
      const bool click = pressed_ && e->button() == Qt::LeftButton && header_->rect().contains(e->position().toPoint());
      pressed_ = false;
      // The store changes, and its showEqChanged then reaches reveal, which shows or hides the
      // details.
      if (click) store_.setShowEq(!store_.showEq());
      return click;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quilvo_ui
