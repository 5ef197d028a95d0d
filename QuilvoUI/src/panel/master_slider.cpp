/*
 * Draws the volume capsule and turns mouse gestures into setMaster events or a mute toggle. During
 * a drag the level sent is also written to the store under the master drag key, and shownLevel
 * prefers that entry over the engine's Master, so the fill follows the pointer before the engine
 * answers. The store's draggingChanged signal repaints only when the shown level differs from the
 * last one painted. A press starts the gesture, moves feed change, and the release either ends a
 * drag or, if the pointer stayed on the icon, toggles mute; endDrag also runs on hide and
 * destruction so no store entry outlives the gesture.
 */
#include "panel/master_slider.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "bridge/bridge.hpp"
#include "model/store.hpp"
#include "widgets/widgets.hpp"

namespace quilvo_ui {

namespace {
// One sixteenth of the range per accessibility step: 0.5 becomes 0.5625, and clamp01 stops it at 0
// or 1.
constexpr double kStep = 0.0625;
}  // namespace

MasterSlider::MasterSlider(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setFixedHeight(kHeight);
  // The symbol is a child of its own, drawn over the fill; presses go to the
  // slider, which decides between a tap on it and a drag.
  icon_ = new Symbol(symbolName(), 11, SymbolWeight::Semibold, symbolColor(), QSize(kHeight, kHeight), this);
  icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  icon_->setGeometry(3, 0, kHeight, kHeight);
  updateIcon();
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(&store_, &Store::draggingChanged, this, &MasterSlider::draggingChanged);
}

// Gone or hidden mid-drag: the entry goes too, and the press never becomes a
// tap.
MasterSlider::~MasterSlider() {
  // Cut first, so that no store signal, including one raised by endDrag below, reaches this object
  // while it is being destroyed.
  disconnect(&store_, nullptr, this, nullptr);
  endDrag();
}

void MasterSlider::hideEvent(QHideEvent*) { endDrag(); }

void MasterSlider::endDrag() {
  // Does nothing when no gesture is active, so release, hide and destruction may each call it.
  if (!active_) return;
  active_ = false;
  store_.endDragging(DragKey::master());
}

void MasterSlider::apply(const Master& master) {
  if (master == master_) return;
  master_ = master;
  setAccessibleName(accessibleLabel());
  updateIcon();
  update();
}

float MasterSlider::shownLevel() const {
  return store_.dragging(DragKey::master()).value_or(master_.fraction);
}

QString MasterSlider::symbolName() const {
  const float level = shownLevel();
  // For example 0 or muted gives the slashed speaker, 0.3 one wave, and 0.5 or more two waves.
  if (master_.muted || level <= 0) return QStringLiteral("speaker.slash.fill");
  if (level < 0.5f) return QStringLiteral("speaker.wave.1.fill");
  return QStringLiteral("speaker.wave.2.fill");
}

const DynamicColor& MasterSlider::symbolColor() const {
  return master_.muted ? Fixed::redOnFill() : Fixed::black70();
}

void MasterSlider::updateIcon() {
  icon_->setName(symbolName());
  icon_->setColor(symbolColor());
  icon_->setOpacity(master_.settable ? 1.0 : 0.5);
}

void MasterSlider::draggingChanged() {
  // painted_ holds the level of the last paint (-1 before any), so a change to another key's drag
  // entry causes no repaint here.
  if (shownLevel() == painted_) return;
  updateIcon();
  update();
}

void MasterSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!master_.settable) p.setOpacity(0.5);
  const double w = width();
  const double h = height();
  const float level = shownLevel();
  painted_ = level;
  // At least kHeight wide so the fill covers the icon even at zero, at most the full width; at w =
  // 200, a level of 0.05 gives 26 and 0.6 gives 120.
  const double fillW = std::min(std::max(w * std::clamp(static_cast<double>(level), 0.0, 1.0), double(kHeight)), w);

  p.setPen(Qt::NoPen);
  p.setBrush(Palette::track().resolve(this));
  p.drawRoundedRect(QRectF(0, 0, w, h), h / 2, h / 2);

  const QRectF fill(0, 0, fillW, h);
  p.setBrush(QColor(0, 0, 0, 31));  // the fill's shadow, 1 pt below it
  p.drawRoundedRect(fill.translated(0, 1), h / 2, h / 2);
  p.setBrush(Palette::white().resolve(this));
  p.drawRoundedRect(fill, h / 2, h / 2);

  // The level text twice: grey everywhere, dark where it lies on the fill.
  const QString label = qstr(master_.label);
  p.setFont(uiFont(11.5, QFont::DemiBold));
  const QRectF textRect(0, 0, w - 12, h);
  const int flags = Qt::AlignRight | Qt::AlignVCenter;
  p.setPen(Palette::secondary().resolve(this));
  p.drawText(textRect, flags, label);
  p.save();
  p.setClipRect(fill);
  p.setPen(Fixed::black70().resolve(this));
  p.drawText(textRect, flags, label);
  p.restore();
}

// A tap needs the press within 30 pt of the left edge and the pointer never 4 pt away from it.
bool MasterSlider::possibleTap() const { return start_.x() <= kTapZone && !moved_; }

void MasterSlider::change(QPointF pos) {
  if (width() <= 0) return;  // squeezed to nothing mid-drag: no level to give
  last_ = pos;
  const QPointF t = pos - start_;
  if (std::abs(t.x()) >= kTapSlop || std::abs(t.y()) >= kTapSlop) moved_ = true;
  // While the gesture may still be a tap nothing is sent, so pressing the icon does not move the
  // volume.
  if (possibleTap()) return;
  // For example x = 150 on a 200 pt slider gives 0.75; positions past either end clamp to 0 or 1.
  const float level = clamp01(pos.x() / width());
  store_.setDragging(DragKey::master(), level);
  send(UiEvent("setMaster").with("fraction", level));
}

void MasterSlider::mousePressEvent(QMouseEvent* e) {
  // A slider with no width has no position to give: x / 0 is not a level.
  if (!master_.settable || e->button() != Qt::LeftButton || width() <= 0) {
    e->ignore();
    return;
  }
  active_ = true;
  moved_ = false;
  start_ = e->position();
  // A press outside the icon zone sets the level at once, before any move.
  change(start_);
}

void MasterSlider::mouseMoveEvent(QMouseEvent* e) {
  if (!active_) return e->ignore();
  // Repeated positions are skipped so the same level is not sent twice.
  if (e->position() != last_) change(e->position());
}

void MasterSlider::mouseReleaseEvent(QMouseEvent* e) {
  if (!active_ || e->button() != Qt::LeftButton) return e->ignore();
  if (e->position() != last_) change(e->position());
  // Read before endDrag resets the gesture; a tap then toggles mute, and after a drag the last
  // level sent stands.
  const bool tap = possibleTap();
  endDrag();
  if (tap) sendType("toggleMasterMute");
}

QString MasterSlider::accessibleLabel() const { return QStringLiteral("Volume, ") + qstr(master_.deviceName); }

QString MasterSlider::accessibleValue() const {
  // Rounded to whole percent: 0.456 reads as 46 percent.
  return QString::asprintf("%lld", static_cast<long long>(std::llround(master_.fraction * 100.0))) +
         QStringLiteral(" percent");
}

QString MasterSlider::muteActionName() const {
  return master_.muted ? QStringLiteral("Unmute") : QStringLiteral("Mute");
}

void MasterSlider::accessibilityIncrement() {
  // Steps from the engine's level, not from any drag entry.
  send(UiEvent("setMaster").with("fraction", clamp01(master_.fraction + kStep)));
}

void MasterSlider::accessibilityDecrement() {
  send(UiEvent("setMaster").with("fraction", clamp01(master_.fraction - kStep)));
}

void MasterSlider::accessibilityToggleMute() { sendType("toggleMasterMute"); }

}  // namespace quilvo_ui
