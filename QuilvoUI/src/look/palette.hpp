#pragma once
// The shared colours. Every colour is a light/dark pair resolved when a view
// paints, by the appearance manager's current light or dark; views name a
// colour by its role (`Palette::accent()`), never by its value.
#include <QColor>
#include <QEasingCurve>
#include <string_view>

class QWidget;

namespace quilvo_ui {

// "#0A84FF" -> sRGB colour, alpha 1. "#" is trimmed from both ends, the rest
// read as hexadecimal digits up to the first other character (none: black);
// red, green and blue are bits 16-23, 8-15 and 0-7, higher bits ignored.
QColor hexColor(std::string_view text);

class DynamicColor {
 public:
  DynamicColor() = default;
  DynamicColor(QColor light, QColor dark) : light_(light), dark_(dark) {}
  QColor light() const { return light_; }
  QColor dark() const { return dark_; }
  QColor resolve(bool dark) const { return dark ? dark_ : light_; }
  // By the appearance in force now (AppearanceManager::shared()).
  QColor resolve() const;
  // By the appearance a widget is drawn in: its window's forced appearance
  // when it has one, else the application's.
  QColor resolve(const QWidget* widget) const;

 private:
  QColor light_;
  QColor dark_;
};

DynamicColor dynamicColor(std::string_view light, std::string_view dark);
// The same pair with alpha 0.16 (light) and 0.2 (dark).
DynamicColor dynamicTint(std::string_view light, std::string_view dark);

namespace Palette {
const DynamicColor& accent();
const DynamicColor& blue();
const DynamicColor& faderFill();
const DynamicColor& red();
const DynamicColor& redText();
const DynamicColor& redTint();
const DynamicColor& green();
const DynamicColor& greenText();
const DynamicColor& greenTint();
const DynamicColor& amber();
const DynamicColor& amberText();
const DynamicColor& white();
const DynamicColor& cardBackground();
const DynamicColor& rowFill();
const DynamicColor& sliderMark();
const DynamicColor& sliderTrack();
// The label colours of the desktop's look, light and dark.
const DynamicColor& primary();
const DynamicColor& secondary();
const DynamicColor& tertiary();
const DynamicColor& track();
const DynamicColor& cardFill();
const DynamicColor& badgeFill();
const DynamicColor& faderTrack();
const DynamicColor& subtleFill();
const DynamicColor& listFill();

// The reveal animation of the panel's lists and rows.
inline constexpr int revealMs = 220;
inline QEasingCurve revealEasing() { return QEasingCurve(QEasingCurve::InOutQuad); }
}  // namespace Palette

}  // namespace quilvo_ui
