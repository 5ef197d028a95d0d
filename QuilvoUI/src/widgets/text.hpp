#pragma once
// Plain text, fonts and the colours that are not palette roles. No data
// text is ever read as markup.
#include <QFont>
#include <QString>
#include <QWidget>
#include <string>

#include "look/palette.hpp"
#include "look/text.hpp"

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
// The red text colour for what lies on the white level fill: that fill is
// light in both appearances, so the light red in both.
const DynamicColor& redOnFill();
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

}  // namespace quilvo_ui
