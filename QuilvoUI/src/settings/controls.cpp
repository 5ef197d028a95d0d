/*
 * Builds the reusable pieces that settings pages are made of. A Card stacks SRows with no spacing.
 * Each row has a title, an optional detail, its controls on the right and a divider drawn unless
 * it is last. Controls paint themselves with colours from the palette and from SettingsColors,
 * each resolved against the painting widget at paint time. The pickers keep the shown value apart
 * from user input: setSelected updates silently under a signal blocker, and clicks only emit
 * chosen for the page to send on.
 */
#include "settings/controls.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <map>

#include "look/pointing_hand.hpp"

namespace quilvo_ui {

namespace SettingsColors {
// Each colour is a function-local static built on first call and returned by reference, so callers
// may keep the reference.
const DynamicColor& sidebar() {
  static const DynamicColor c = dynamicColor("#F6F6F7", "#252527");
  return c;
}
const DynamicColor& background() {
  static const DynamicColor c = dynamicColor("#FFFFFF", "#1C1C1E");
  return c;
}
const DynamicColor& separator() {
  // Built from explicit translucent pairs, each with alpha 26 of 255, not from hex strings.
  static const DynamicColor c(QColor(0, 0, 0, 26), QColor(255, 255, 255, 26));
  return c;
}
const DynamicColor& systemGrey() {
  static const DynamicColor c = dynamicColor("#8E8E93", "#8E8E93");
  return c;
}
// One entry per distinct hex string, made on first request with the same colour for light and
// dark. The map is never freed, and std::map keeps references stable across inserts, so returned
// references stay valid.
const DynamicColor& pageTile(const std::string& hex) {
  // Fixed colours, kept for the life of the process like the palette's.
  static std::map<std::string, DynamicColor>* tiles = new std::map<std::string, DynamicColor>();
  auto it = tiles->find(hex);
  if (it == tiles->end()) it = tiles->emplace(hex, dynamicColor(hex, hex)).first;
  return it->second;
}
namespace {
// Only the alpha changes, on both sides: a colour at alpha 1.0 comes out at 0.5, and one at 0.6 at
// 0.3.
DynamicColor halved(const DynamicColor& c) {
  QColor light = c.light(), dark = c.dark();
  light.setAlphaF(light.alphaF() * 0.5f);
  dark.setAlphaF(dark.alphaF() * 0.5f);
  return DynamicColor(light, dark);
}
}  // namespace
const DynamicColor& halfPrimary() {
  static const DynamicColor c = halved(Palette::primary());
  return c;
}
const DynamicColor& halfSecondary() {
  static const DynamicColor c = halved(Palette::secondary());
  return c;
}
// The bezel of a default push button.
const DynamicColor& buttonFace() {
  static const DynamicColor c = dynamicColor("#FFFFFF", "#5B5B5E");
  return c;
}
const DynamicColor& buttonEdge() {
  static const DynamicColor c(QColor(0, 0, 0, 40), QColor(255, 255, 255, 30));
  return c;
}
}  // namespace SettingsColors

// The arguments run top, leading, bottom, trailing and are reordered for Qt: pad(box, 12, 12, 4,
// 12) gives 12 above, 4 below and 12 at each side.
void pad(QBoxLayout* layout, int top, int leading, int bottom, int trailing) {
  layout->setContentsMargins(leading, top, trailing, bottom);
}

// ---------------------------------------------------------------- divider

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent), orientation_(orientation) {
  // One pixel thick across its orientation, stretching along it.
  if (orientation == Qt::Horizontal) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  } else {
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }
}

// The opacity scales the separator colour's own alpha when painting; update() only schedules the
// repaint.
void Divider::setOpacity(double opacity) {
  opacity_ = opacity;
  update();
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setOpacity(opacity_);
  p.fillRect(rect(), SettingsColors::separator().resolve(this));
}

// ---------------------------------------------------------------- texts

Heading::Heading(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* box = new QHBoxLayout(this);
  pad(box, 12, 12, 4, 12);
  text_ = new Text(14, QFont::Bold, Palette::primary(), Text::Lines::One, this);
  text_->setText(text);
  box->addWidget(text_);
}

Caption::Caption(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* box = new QHBoxLayout(this);
  pad(box, 2, 12, 6, 12);
  text_ = new Text(12, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, this);
  text_->setText(text);
  box->addWidget(text_);
}

void Caption::setText(const QString& text) { text_->setText(text); }

// ---------------------------------------------------------------- card and row

Card::Card(QWidget* parent) : Surface(Palette::cardBackground(), 10, parent) {
  box_ = new QVBoxLayout(this);
  box_->setSpacing(0);
  pad(box_, 0, kInset, 0, kInset);
}

void Card::add(QWidget* w) { box_->addWidget(w); }

// Walks the card's layout in order. A direct SRow is taken as it is, and any other widget
// contributes only its direct SRow children, so rows nested deeper are not found.
std::vector<SRow*> Card::rows() const {
  std::vector<SRow*> out;
  for (int i = 0; i < box_->count(); ++i) {
    QWidget* w = box_->itemAt(i)->widget();
    if (auto* row = qobject_cast<SRow*>(w)) out.push_back(row);
    else if (w) {
      // Keyed rows sit in a stack of their own.
      for (auto* r : w->findChildren<SRow*>(QString(), Qt::FindDirectChildrenOnly)) out.push_back(r);
    }
  }
  return out;
}

SRow::SRow(const QString& title, const std::optional<QString>& detail, bool last, QWidget* parent)
    : QWidget(parent), last_(last) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // Made without a parent; it is owned once added to outer below.
  line_ = new QHBoxLayout();
  line_->setSpacing(16);
  pad(line_, 10, 0, 10, 0);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new Text(14, QFont::Normal, Palette::primary(), Text::Lines::Wrap, this);
  title_->setText(title);
  detail_ = new Text(12, QFont::Normal, Palette::secondary(), Text::Lines::Wrap, this);
  // Centred against the control when the control is the taller.
  texts->addStretch();
  texts->addWidget(title_);
  texts->addWidget(detail_);
  texts->addStretch();
  line_->addLayout(texts, 1);
  // The spacer of at least 8 between the texts and the controls.
  line_->addSpacing(8);
  outer->addLayout(line_);
  divider_ = new Divider(Qt::Horizontal, this);
  outer->addWidget(divider_);
  // Runs last because setDetail and setLast act on detail_ and divider_, which must exist by then.
  setDetail(detail);
  setLast(last);
}

void SRow::setTitle(const QString& title) { title_->setText(title); }

// An absent detail hides the line so it takes no height. An empty string keeps the line visible
// but blank.
void SRow::setDetail(const std::optional<QString>& detail) {
  detail_->setText(detail.value_or(QString()));
  detail_->setVisible(detail.has_value());
}

void SRow::setLast(bool last) {
  last_ = last;
  divider_->setVisible(!last);
}

// Each control is reparented to the row and appended after the spacer, so the first one added sits
// leftmost among the controls.
void SRow::addControl(QWidget* control) {
  control->setParent(this);
  line_->addWidget(control, 0, Qt::AlignVCenter);
}

// ---------------------------------------------------------------- pill

Pill::Pill(const QString& text, const DynamicColor& fg, const DynamicColor& bg, QWidget* parent)
    : Surface(bg, -1, parent) {
  auto* box = new QHBoxLayout(this);
  pad(box, 3, 10, 3, 10);
  text_ = new Text(12, QFont::DemiBold, fg, Text::Lines::One, this);
  text_->setText(text);
  // Fixed once to the text's width at construction so the layout cannot squeeze the pill.
  text_->setMinimumWidth(text_->sizeHint().width());
  box->addWidget(text_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// ---------------------------------------------------------------- buttons

SButton::SButton(const QString& title, Style style, QWidget* parent)
    : TextButton(title, 13, QFont::Normal,
                 style == Style::Prominent ? Fixed::white()
                 : style == Style::Link    ? Palette::accent()
                                           : Palette::primary(),
                 parent),
      style_(style) {
  // Link buttons get no side padding and no face; the other styles get padded, centred labels.
  if (style == Style::Link) {
    layout()->setContentsMargins(0, 2, 0, 2);
  } else {
    layout()->setContentsMargins(10, 3, 10, 4);
    label()->setAlignment(Qt::AlignCenter);
  }
  // Like the pill, the label cannot shrink below the title it was built with.
  label()->setMinimumWidth(label()->sizeHint().width());
}

// Links paint nothing behind their text. Prominent fills the accent colour, and default fills a
// face with an edge; each is darkened while held.
void SButton::paintEvent(QPaintEvent*) {
  if (style_ == Style::Link) return;
  QPainter p(this);
  if (style_ == Style::Prominent) {
    QColor fill = Palette::accent().resolve(this);
    if (isDown()) fill = fill.darker(115);
    fillRounded(p, rect(), 6, fill);
  } else {
    QColor fill = SettingsColors::buttonFace().resolve(this);
    if (isDown()) fill = fill.darker(108);
    fillRounded(p, rect(), 6, fill, SettingsColors::buttonEdge().resolve(this));
  }
}

// ---------------------------------------------------------------- switches

void ControlledSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A 37 by 21 track centred vertically: in a widget 30 high its top sits at (30 − 22) / 2 + 0.5 =
  // 4.5.
  const QRectF r(0.5, (height() - 22) / 2.0 + 0.5, 37, 21);
  fillRounded(p, r, -1, (isChecked() ? Palette::accent() : Palette::track()).resolve(this));
  // The knob's diameter is the track height less 4, here 17. Off, it starts at left + 2 = 2.5; on,
  // at right − 2 − 17 = 37.5 − 19 = 18.5.
  const double d = r.height() - 4;
  const double x = isChecked() ? r.right() - 2 - d : r.left() + 2;
  p.setPen(Qt::NoPen);
  // A dark copy half a pixel lower, drawn first, acts as the knob's shadow.
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(QRectF(x, r.top() + 2.5, d, d));
  p.setBrush(QColor(255, 255, 255));
  p.drawEllipse(QRectF(x, r.top() + 2, d, d));
  // Disabled, a translucent grey veil covers both the track and the knob.
  if (!isEnabled()) {
    p.setBrush(QColor(128, 128, 128, 90));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  }
}

SToggle::SToggle(std::string key, bool on, QWidget* parent) : ControlledSwitch(parent), key_(std::move(key)) {
  setOn(on);
  // The initial setOn above runs before this connection exists. From here on, every flip sends
  // key_ with the new value.
  connect(this, &ControlledSwitch::flipped, this, [this](bool value) { sendSetting(key_, value); });
}

// ---------------------------------------------------------------- segmented picker

namespace {
// One segment: selected segments sit on a raised face.
class Segment : public TextButton {
 public:
  Segment(const QString& title, QWidget* parent) : TextButton(title, 13, QFont::Normal, Palette::primary(), parent) {
    layout()->setContentsMargins(12, 3, 12, 4);
    label()->setAlignment(Qt::AlignCenter);
    label()->setMinimumWidth(label()->sizeHint().width());
    setCheckable(true);
  }

 protected:
  // Empty, so a click never checks the segment by itself; only the picker's setSelected changes
  // which segment is checked.
  void nextCheckState() override {}
  void paintEvent(QPaintEvent*) override {
    // Unchecked segments paint nothing and leave the picker's track showing; the checked one gets
    // a raised face inset 1.5 on each side.
    if (!isChecked()) return;
    QPainter p(this);
    fillRounded(p, QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 5, SettingsColors::buttonFace().resolve(this),
                SettingsColors::buttonEdge().resolve(this));
  }
};
}  // namespace

SegmentedPicker::SegmentedPicker(std::vector<std::pair<std::string, QString>> options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(1, 1, 1, 1);
  box->setSpacing(0);
  for (const auto& [value, title] : options_) {
    auto* s = new Segment(title, this);
    segments_.push_back(s);
    box->addWidget(s);
    // Each lambda holds its own copy of the value, so every segment emits its own option.
    connect(s, &QAbstractButton::clicked, this, [this, v = value] { emit chosen(v); });
  }
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
  // The track behind the segments.
  QPainter p(this);
  fillRounded(p, rect(), 7, Palette::rowFill().resolve(this));
}

// options_ and segments_ are index-aligned because the constructor made one segment per option. A
// value matching no option leaves every segment unchecked.
void SegmentedPicker::setSelected(const std::string& value) {
  const QSignalBlocker block(this);
  selected_ = value;
  for (std::size_t i = 0; i < options_.size(); ++i) segments_[i]->setChecked(options_[i].first == value);
}

// Returns nullptr for a value that is not among the options.
QAbstractButton* SegmentedPicker::segment(const std::string& value) const {
  for (std::size_t i = 0; i < options_.size(); ++i)
    if (options_[i].first == value) return segments_[i];
  return nullptr;
}

// ---------------------------------------------------------------- menu picker

MenuPicker::MenuPicker(QWidget* parent) : MenuButton([this](QMenu& menu) { fill(menu); }, parent) {
  auto* box = new QHBoxLayout(this);
  // The trailing 24 leaves room for the chevron that paintEvent draws 13 in from the right edge.
  pad(box, 3, 10, 4, 24);
  title_ = new Text(13, QFont::Normal, Palette::primary(), Text::Lines::One, this);
  box->addWidget(title_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MenuPicker::setEntries(std::vector<std::pair<std::string, QString>> entries) {
  // Equal entries return early, so repeated apply() calls skip the measuring and the relayout.
  if (entries == entries_) return;
  entries_ = std::move(entries);
  // Wide enough for the longest entry, so the button keeps its size.
  int widest = 0;
  // Measured in the title's own font, 13 normal, plus 2. Entries from "10%" to "70%" give the
  // width of the widest of them.
  const QFontMetrics fm(uiFont(13, QFont::Normal));
  for (const auto& e : entries_) widest = std::max(widest, fm.horizontalAdvance(e.second));
  title_->setMinimumWidth(widest + 2);
  updateGeometry();
  // Shows the current selection against the new entries; the title goes blank if the selection is
  // no longer among them.
  setSelected(selected_);
}

void MenuPicker::setSelected(const std::string& value) {
  const QSignalBlocker block(this);
  selected_ = value;
  QString shown;
  for (const auto& e : entries_)
    if (e.first == value) {
      shown = e.second;
      break;
    }
  title_->setText(shown);
}

// The filler handed to MenuButton in the constructor. Each call adds one checkable action per
// entry and checks the one matching selected_.
void MenuPicker::fill(QMenu& menu) {
  for (const auto& [value, title] : entries_) {
    QAction* a = menu.addAction(menuTitle(title));
    a->setCheckable(true);
    a->setChecked(value == selected_);
    // Triggering only emits chosen. selected_ and the title stay as they are until setSelected is
    // called again.
    connect(a, &QAction::triggered, this, [this, v = value] { emit chosen(v); });
  }
}

void MenuPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor fill = SettingsColors::buttonFace().resolve(this);
  if (isDown()) fill = fill.darker(108);
  fillRounded(p, rect(), 6, fill, SettingsColors::buttonEdge().resolve(this));
  // The up-down chevron of a pop-up button.
  QColor c = Palette::secondary().resolve(this);
  p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // Two strokes around one centre: a caret pointing up above it and one pointing down below, each
  // 3 wide either side.
  const double cx = width() - 13, cy = height() / 2.0;
  p.drawPolyline(QPolygonF({QPointF(cx - 3, cy - 2), QPointF(cx, cy - 5), QPointF(cx + 3, cy - 2)}));
  p.drawPolyline(QPolygonF({QPointF(cx - 3, cy + 2), QPointF(cx, cy + 5), QPointF(cx + 3, cy + 2)}));
  if (!isEnabled()) {
    p.setPen(Qt::NoPen);
    // The disabled veil is the page background at half alpha over the whole button, chevron
    // included.
    QColor veil = SettingsColors::background().resolve(this);
    veil.setAlphaF(0.5f);
    p.setBrush(veil);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
}

// ---------------------------------------------------------------- brand icon

BrandIcon::BrandIcon(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size, size);
}

void BrandIcon::paintEvent(QPaintEvent*) {
  // Paints the application's window icon, scaled into its fixed square, and paints nothing when no
  // icon is set.
  const QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  icon.paint(&p, rect(), Qt::AlignCenter);
}

}  // namespace quilvo_ui
