/*
 * Builds the equalizer page: an on/off switch, a preset menu with a reset button, and a row of
 * vertical sliders for the preamp and each band, all fed from the eq part of each state document.
 * Each EqSlider stacks a value text, an EqTrack and a label; the track turns presses, moves and
 * arrow keys into fractions from 0 (bottom) to 1 (top) and hands them to the slider's send
 * callback. While a knob is dragged, its position lives in the shared Store under the track's
 * DragKey, and the track shows that value in place of the model's until the drag ends.
 * EqualizerPage holds back adding or removing band sliders while a band is dragged, and emits
 * settled once no band drag remains.
 */
#include "settings/equalizer_page.hpp"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "bridge/bridge.hpp"
#include "settings/controls.hpp"

namespace quilvo_ui {

// ---------------------------------------------------------------- track

EqTrack::EqTrack(Store& store, DragKey id, QWidget* parent) : QWidget(parent), store_(store), id_(std::move(id)) {
  // The height is fixed at 150; positionAt and paintEvent keep 8 above and 8 below for the knob.
  setFixedHeight(150);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Click focus lets the arrow keys step a track once it has been pressed.
  setFocusPolicy(Qt::ClickFocus);
  connect(&store_, &Store::draggingChanged, this, &EqTrack::draggingChanged);
}

// Gone mid-drag: the entry goes too. The store's notice of that must not
// reach this half-destroyed track.
EqTrack::~EqTrack() {
  disconnect(&store_, nullptr, this, nullptr);
  endDrag();
}

void EqTrack::setFraction(float fraction) {
  // Equal values are skipped so repeated documents cause no repaint.
  if (fraction == fraction_) return;
  fraction_ = fraction;
  update();
}

// A value in the store wins over the model's fraction, so a dragged knob follows the pointer
// rather than the last document.
float EqTrack::shown() const { return store_.dragging(id_).value_or(fraction_); }

// Any drag anywhere notifies every track: repaint only one whose knob moves.
void EqTrack::draggingChanged() {
  if (shown() != painted_) update();
}

float EqTrack::positionAt(double y) const {
  const double h = height();
  // With h 150, y 8 gives 1, y 75 gives 0.5 and y 142 gives 0; points past either end are pinned
  // by clamp01.
  return clamp01(1.0 - (y - 8.0) / (h - 16.0));
}

void EqTrack::drag(double y) {
  const float p = positionAt(y);
  // Each press and each move both stores the position and sends it, so the engine gets a stream of
  // values during a drag.
  dragging_ = true;
  store_.setDragging(id_, p);
  if (send_) send_(p);
}

void EqTrack::endDrag() {
  // Only a drag this track began is ended, so a stray release, a hide or the destructor leaves
  // other tracks' entries alone.
  if (!dragging_) return;
  dragging_ = false;
  store_.endDragging(id_);
}

void EqTrack::step(int direction) {
  // The step starts from the model's fraction and stores nothing: 0.5 plus 1/48 gives about 0.521,
  // or 0.5 dB on the preamp's 24 dB span. The knob moves only when a document sets the new
  // fraction.
  const float p = clamp01(static_cast<double>(fraction_) + direction / 48.0);
  if (send_) send_(p);
}

void EqTrack::mousePressEvent(QMouseEvent* event) {
  // A left press moves the knob to the pointer at once, with no threshold.
  if (event->button() != Qt::LeftButton) return;
  drag(event->position().y());
}

void EqTrack::mouseMoveEvent(QMouseEvent* event) {
  // Moves are ignored unless this track saw the left press.
  if (dragging_ && (event->buttons() & Qt::LeftButton)) drag(event->position().y());
}

void EqTrack::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) endDrag();
}

void EqTrack::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up) {
    step(1);
  } else if (event->key() == Qt::Key_Down) {
    step(-1);
  } else {
    // Other keys go to the base class, so they propagate as usual.
    QWidget::keyPressEvent(event);
  }
}

void EqTrack::hideEvent(QHideEvent* event) {
  // A drag whose release never comes must not freeze the knob.
  endDrag();
  QWidget::hideEvent(event);
}

void EqTrack::setDimmed(bool dimmed) {
  if (dimmed == dimmed_) return;
  dimmed_ = dimmed;
  update();
}

void EqTrack::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // When dimmed, the track, mark and knob are all drawn at half opacity.
  p.setOpacity(dimmed_ ? 0.5 : 1.0);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double w = width(), h = height(), cx = w / 2;
  p.setBrush(Palette::sliderTrack().resolve(this));
  p.drawRoundedRect(QRectF(cx - 2, 0, 4, h), 2, 2);
  p.setBrush(Palette::sliderMark().resolve(this));
  // The centre mark sits at fraction 0.5, which is 0 dB on the preamp.
  p.drawRect(QRectF(cx - 7, h / 2 - 1, 14, 1));
  const float shownFraction = shown();
  // This value is remembered so draggingChanged repaints only when the shown value differs.
  painted_ = shownFraction;
  // With h 150 and fraction 0.5, the top is 67 and the knob's centre is 75, the same point
  // positionAt maps to 0.5.
  const double top = h - 16 - (h - 16) * static_cast<double>(shownFraction);
  // Two translucent black circles, shifted down, form the shadow under the white knob.
  p.setBrush(QColor(0, 0, 0, 32));
  p.drawEllipse(QRectF(cx - 8.75, top + 0.25, 17.5, 17.5));
  p.setBrush(QColor(0, 0, 0, 64));
  p.drawEllipse(QRectF(cx - 8, top + 1, 16, 16));
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(cx - 8, top, 16, 16));
}

// ---------------------------------------------------------------- slider

EqSlider::EqSlider(Store& store, DragKey id, QWidget* parent) : QWidget(parent) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(6);
  value_ = new Text(10, QFont::Medium, Palette::secondary(), Text::Lines::One, this);
  value_->setAlignment(Qt::AlignCenter);
  // A fixed height keeps every track at the same y whatever its value text.
  value_->setFixedHeight(14);
  track_ = new EqTrack(store, std::move(id), this);
  label_ = new Text(11, QFont::Medium, Palette::primary(), Text::Lines::One, this);
  label_->setAlignment(Qt::AlignCenter);
  box->addWidget(value_);
  box->addWidget(track_);
  box->addWidget(label_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void EqSlider::setDimmed(bool dimmed) {
  // The texts switch to half-opacity colours, and the track halves itself.
  value_->setColor(dimmed ? SettingsColors::halfSecondary() : Palette::secondary());
  label_->setColor(dimmed ? SettingsColors::halfPrimary() : Palette::primary());
  track_->setDimmed(dimmed);
}

void EqSlider::apply(const QString& label, const QString& value, float fraction) {
  label_->setText(label);
  value_->setText(value);
  track_->setFraction(fraction);
  track_->setAccessibleName(label + QStringLiteral(" band"));
  track_->setAccessibleDescription(value);
}

// ---------------------------------------------------------------- page

EqualizerPage::EqualizerPage(Store& store, QWidget* parent) : SettingsPage(parent), store_(store) {
  auto* col = column();
  auto* top = new Card(this);
  enabledRow_ = new SRow(QStringLiteral("Equalizer"), QString(), false);
  enabled_ = new ControlledSwitch();
  enabledRow_->addControl(enabled_);
  // The flip sends the value asked for; the switch keeps showing the model's value until the next
  // document.
  connect(enabled_, &ControlledSwitch::flipped, this, [](bool on) { send(UiEvent("eqEnabled").with("on", on)); });
  auto* presetRow = new SRow(QStringLiteral("Preset"), std::nullopt, true);
  preset_ = new MenuPicker();
  reset_ = new SButton(QStringLiteral("Reset"), SButton::Style::Default);
  presetRow->addControl(preset_);
  presetRow->addControl(reset_);
  connect(preset_, &MenuPicker::chosen, this, [](const std::string& name) {
    if (name == "Custom") return;  // a curve the user shaped: nothing to load
    send(UiEvent("eqPreset").with("name", name));
  });
  // A document held back while the menu was open can land once it closes.
  connect(preset_, &MenuPicker::menuClosed, this, &SettingsPage::settled);
  connect(reset_, &QAbstractButton::clicked, this, [] { sendType("eqReset"); });
  top->add(enabledRow_);
  top->add(presetRow);
  col->addWidget(top);

  col->addWidget(new Heading(QStringLiteral("Bands"), this));
  auto* bandsCard = new Card(this);
  stack_ = new QWidget(bandsCard);
  auto* row = new QHBoxLayout(stack_);
  row->setSpacing(0);
  pad(row, 14, 0, 14, 0);
  row->setAlignment(Qt::AlignBottom);
  // The row holds the preamp, then 8, the divider and 8; apply appends the band sliders after
  // them.
  preamp_ = new EqSlider(store_, DragKey::eqPreamp(), stack_);
  preamp_->setSend([](float p) { send(UiEvent("eqPreamp").with("fraction", p)); });
  row->addWidget(preamp_, 1, Qt::AlignBottom);
  row->addSpacing(8);
  divider_ = new Divider(Qt::Vertical, stack_);
  divider_->setFixedHeight(180);
  row->addWidget(divider_, 0, Qt::AlignBottom);
  row->addSpacing(8);
  bandsCard->add(stack_);
  col->addWidget(bandsCard);
  col->addWidget(new Caption(
      QStringLiteral("Boosts are balanced by the preamp, and a limiter keeps loud passages from clipping."), this));

  // A band count change held back during a drag lands when the drag ends.
  connect(&store_, &Store::draggingChanged, this, [this] {
    if (held_ && !bandDragged()) emit settled();
  });
}

// Eleven sliders at the widest text, plus 8 + 1 + 8 for the spacings and divider, plus 12 on each
// side; a slider width of 52 gives 572 + 17 + 24 = 613.
int EqualizerPage::leastWidth() {
  // The widest value the engine writes (gains within ±12 dB, one decimal)
  // and the widest label; the sliders share the row equally.
  int slider = 0;
  for (const char* v : {"+12.0 dB", "-12.0 dB"}) {
    // Throwaway Text widgets with the sliders' fonts give matching measurements.
    Text value(10, QFont::Medium, Palette::secondary());
    value.setText(QString::fromLatin1(v));
    slider = std::max(slider, value.sizeHint().width());
  }
  Text label(11, QFont::Medium, Palette::primary());
  label.setText(QStringLiteral("Preamp"));
  slider = std::max(slider, label.sizeHint().width());
  constexpr int kSliders = 11;  // the preamp and ten bands
  return kSliders * slider + 8 + 1 + 8 + 2 * Card::kInset;
}

// Only the open preset menu counts as busy; band drags are handled through held_ instead.
bool EqualizerPage::busy() const { return preset_->openMenu() != nullptr; }

bool EqualizerPage::bandDragged() const {
  // The preamp is not checked because its slider is never added or removed.
  for (std::size_t i = 0; i < bands_.size(); ++i)
    if (store_.dragging(DragKey::eqBand(static_cast<int>(i)))) return true;
  return false;
}

void EqualizerPage::apply(const SoundView& view) {
  const EqView& eq = view.eq;
  enabled_->setOn(eq.enabled);
  enabledRow_->setDetail(QStringLiteral("Shapes every app’s sound on ") + qstr(eq.deviceName) +
                         QStringLiteral(". Each output device keeps its own curve."));
  std::vector<std::pair<std::string, QString>> entries;
  // Each preset's name serves as both its value and its title.
  for (const std::string& p : eq.presets) entries.emplace_back(p, qstr(p));
  preset_->setEntries(std::move(entries));
  preset_->setSelected(eq.preset);

  // Preamp dB maps to a fraction: -12 gives 0, 0 gives 0.5 and +12 gives 1, with values beyond ±12
  // clamped.
  preamp_->apply(QStringLiteral("Preamp"), qstr(eq.preampLabel), clamp01((eq.preampDb + 12.0) / 24.0));

  if (eq.bands.size() != bands_.size() && bandDragged()) {
    // Sliders are not added or removed under the pointer: this document's
    // texts land now, the new set of bands after the drag.
    held_ = true;
  } else {
    held_ = false;
    auto* row = static_cast<QHBoxLayout*>(stack_->layout());
    // Sliders go from the back, so the ones left keep their index and DragKey; retire takes each
    // out of the row.
    while (bands_.size() > eq.bands.size()) {
      EqSlider* gone = bands_.back();
      bands_.pop_back();
      retire(row, gone);
    }
    while (bands_.size() < eq.bands.size()) {
      // The new band's index is the current count, captured by value, so each slider sends its own
      // index.
      const int i = static_cast<int>(bands_.size());
      auto* slider = new EqSlider(store_, DragKey::eqBand(i), stack_);
      slider->setSend([i](float p) {
        send(UiEvent("eqBand").with("index", static_cast<std::int64_t>(i)).with("fraction", p));
      });
      row->addWidget(slider, 1, Qt::AlignBottom);
      // The slider is shown at once because its parent may already be visible.
      slider->show();
      bands_.push_back(slider);
    }
  }
  // Both sizes bound the loop: while held, only bands in both the old and new sets get texts, so
  // with 10 sliders and a document of 8 bands the first 8 are updated.
  for (std::size_t i = 0; i < bands_.size() && i < eq.bands.size(); ++i) {
    const EqBand& b = eq.bands[i];
    bands_[i]->apply(qstr(b.label), qstr(b.dbLabel), b.fraction);
  }
  // Half opacity while off, drawn by each part (an opacity effect over the
  // whole row would not survive offscreen rendering).
  dimmed_ = !eq.enabled;
  preamp_->setDimmed(dimmed_);
  for (EqSlider* b : bands_) b->setDimmed(dimmed_);
  // The divider gets the same half opacity as the sliders.
  divider_->setOpacity(dimmed_ ? 0.5 : 1.0);
}

}  // namespace quilvo_ui
