#pragma once
// Small building blocks of the panel's views: plain text, symbols, filled
// shapes, buttons, a switch and a menu button. Each paints with palette
// colours resolved at paint time, so a change of appearance needs a repaint
// and nothing else. No data text is ever read as markup.
#include <QAbstractButton>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "look/palette.hpp"
#include "look/symbols.hpp"
#include "look/text.hpp"

#include <QMenu>
class QBoxLayout;

namespace quilvo_ui {

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

// A fraction kept within [0, 1]; NaN becomes 0.
inline float clamp01(double v) {
  if (!(v > 0)) return 0.0f;
  if (v > 1) return 1.0f;
  return static_cast<float>(v);
}

// The system font at a size in points (device-independent pixels).
QFont uiFont(double size, QFont::Weight weight = QFont::Normal);

// Colours that are not palette roles.
namespace Fixed {
const DynamicColor& white();    // plain white in both appearances
const DynamicColor& black70();  // black at opacity 0.7
const DynamicColor& faint();    // primary label colour at opacity 0.3
const DynamicColor& clear();
}  // namespace Fixed

// Plain text. One line: elided at the right, with a small minimum width so a
// long text never widens its parent. Wrapped: as many lines as the width
// needs (height for width).
class Text : public QWidget {
  Q_OBJECT
 public:
  enum class Lines { One, Wrap };
  Text(double size, QFont::Weight weight, const DynamicColor& color, Lines lines = Lines::One,
       QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  void setColor(const DynamicColor& color);
  const DynamicColor& color() const { return *color_; }
  void setTextFont(double size, QFont::Weight weight);
  double textSize() const { return size_; }
  QFont::Weight textWeight() const { return weight_; }
  void setAlignment(Qt::Alignment alignment);
  void setKerning(double points);
  // What is drawn at the current width (the elided text for one line).
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return lines_ == Lines::Wrap; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  const DynamicColor* color_;
  double size_;
  QFont::Weight weight_;
  Lines lines_;
  Qt::Alignment align_ = Qt::AlignLeft | Qt::AlignVCenter;
  mutable int hfwWidth_ = -1;
  mutable int hfwHeight_ = 0;
};

// A symbol by its system name, in a frame (or at its own size).
class Symbol : public QWidget {
  Q_OBJECT
 public:
  Symbol(const QString& name, double pointSize, SymbolWeight weight, const DynamicColor& color,
         QSize frame = {}, QWidget* parent = nullptr);
  void setName(const QString& name);
  const QString& name() const { return name_; }
  void setColor(const DynamicColor& color);
  const DynamicColor& color() const { return *color_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  double pointSize_;
  SymbolWeight weight_;
  const DynamicColor* color_;
  QSize frame_;
};

// Draws a symbol centred in `rect`.
void paintSymbol(QPainter& p, const QRectF& rect, const QString& name, double pointSize, SymbolWeight weight,
                 const QColor& color);

// A filled circle with a symbol centred on it (badges).
class Disc : public QWidget {
  Q_OBJECT
 public:
  Disc(int diameter, const DynamicColor& fill, const QString& symbol, double pointSize, SymbolWeight weight,
       const DynamicColor& symbolColor, QWidget* parent = nullptr);
  void set(const DynamicColor& fill, const QString& symbol, const DynamicColor& symbolColor);
  const DynamicColor& fill() const { return *fill_; }
  const QString& symbol() const { return symbol_; }
  const DynamicColor& symbolColor() const { return *symbolColor_; }
  QSize sizeHint() const override { return {diameter_, diameter_}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int diameter_;
  const DynamicColor* fill_;
  QString symbol_;
  double pointSize_;
  SymbolWeight weight_;
  const DynamicColor* symbolColor_;
};

// Fills a rounded rectangle (radius < 0: a capsule), with a one-pixel edge
// inside it when `edge` is given; nothing to draw, nothing drawn.
void fillRounded(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& edge = {});

// A container drawn on a rounded rectangle (radius < 0: a capsule).
class Surface : public QWidget {
  Q_OBJECT
 public:
  Surface(const DynamicColor& fill, double radius, QWidget* parent = nullptr);
  void setFill(const DynamicColor& fill);
  const DynamicColor& fill() const { return *fill_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const DynamicColor* fill_;
  double radius_;
};

// A button in the plain style: whatever its children show, on an optional
// rounded fill; its whole rectangle takes clicks (children never see the
// pointer) and it shows the pointing hand while hovered.
class PlainButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PlainButton(QWidget* parent = nullptr);
  void setFill(const DynamicColor& fill, double radius);
  const DynamicColor& fill() const { return *fill_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void childEvent(QChildEvent* event) override;
  bool event(QEvent* e) override;

 private:
  const DynamicColor* fill_;
  double radius_ = 0;
};

// A plain-style button showing one text.
class TextButton : public PlainButton {
  Q_OBJECT
 public:
  TextButton(const QString& title, double size, QFont::Weight weight, const DynamicColor& color,
             QWidget* parent = nullptr);
  Text* label() const { return label_; }
  void setTitle(const QString& title);

 private:
  Text* label_;
};

// A push button at the small control size: prominent (accent fill, white
// title) or bordered (subtle fill, primary title).
class PushButton : public TextButton {
  Q_OBJECT
 public:
  enum class Style { Prominent, Bordered };
  PushButton(const QString& title, Style style, QWidget* parent = nullptr);
};

// A mini switch. Its value is the model's: a click never flips it, it emits
// `flipped` with the value asked for and waits for the next state.
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {26, 15}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void flipped(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;
  void nextCheckState() override {}
};

// A button that pops up a menu built when it opens. `menuClosed` comes once
// the open menu has been destroyed, so `openMenu()` is null by then.
class MenuButton : public PlainButton {
  Q_OBJECT
 public:
  using Filler = std::function<void(QMenu&)>;
  explicit MenuButton(Filler filler, QWidget* parent = nullptr);
  ~MenuButton() override;
  // The menu as it would open now (the caller owns it).
  QMenu* buildMenu(QWidget* parent = nullptr) const;
  QMenu* openMenu() const { return open_; }

 signals:
  void menuClosed();

 private:
  void popup();
  Filler filler_;
  QPointer<QMenu> open_;
};

// A small indeterminate progress indicator.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int timer_ = 0;
  int step_ = 0;
};

// Fades a widget in over the reveal time, when its window is on screen.
void fadeIn(QWidget* widget);

// Shows `list` in place of `row` (on) or `row` in place of `list`, fading in
// the one that appears; nothing when `list` is already so within `owner`.
void revealInPlace(QWidget* owner, QWidget* list, QWidget* row, bool on);

// Keyed rows of a box layout, from position `first` on: rows whose key is
// gone are removed, new keys get a new row, existing ones are updated in
// place, and the layout is put in the new order, moving only what moved.
// A key that repeats in the list gets one row per occurrence.
template <class Row>
struct KeyedRows {
  std::vector<std::pair<std::string, Row*>> rows;

  // The rows in layout order, without their keys.
  std::vector<Row*> views() const {
    std::vector<Row*> out;
    out.reserve(rows.size());
    for (const auto& entry : rows) out.push_back(entry.second);
    return out;
  }

  template <class Rec, class KeyOf, class Make, class Update>
  void reconcile(QBoxLayout* layout, int first, const std::vector<Rec>& recs, KeyOf keyOf, Make make,
                 Update update);
};

// Brings every layout under `root` up to date, deepest first, so the sizes a
// parent reads from its children are current even while nothing is on
// screen (a hidden widget's layout waits for an event loop otherwise).
void settleLayouts(QWidget* root);

// Moves `w` to position `index` of `layout` unless it is there already.
void placeAt(QBoxLayout* layout, int index, QWidget* w);
void retire(QBoxLayout* layout, QWidget* w);

}  // namespace quilvo_ui

#include "panel/keyed_rows_impl.hpp"
