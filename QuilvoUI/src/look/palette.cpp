/*
 * Turns hexadecimal text into colours and pairs a light and a dark colour that resolve through the
 * shared AppearanceManager at each call. Every named palette colour is such a pair, built once on
 * its first request.
 */
#include "look/palette.hpp"

#include <QWidget>

#include "look/appearance.hpp"

namespace quilvo_ui {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Only reached after is_hex, so the remaining case is 'A' to 'F'.
  return c - 'A' + 10;
}

QColor with_alpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// A label colour: black or white at an opacity.
DynamicColor label(double light_alpha, double dark_alpha) {
  return {with_alpha(QColor(0, 0, 0), light_alpha), with_alpha(QColor(255, 255, 255), dark_alpha)};
}

// The same alpha in both appearances, scaled by 0.85: label_at(0.12) gives 0.102.
DynamicColor label_at(double opacity) { return label(0.85 * opacity, 0.85 * opacity); }

}  // namespace

QColor hexColor(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    // Stops at the first non-digit, so "#12zz" reads as 0x12 and becomes blue 18 with red and
    // green 0.
    if (!is_hex(c)) break;
    // Past 64 bits the scan saturates, as a hexadecimal scanner does.
    if (value > (UINT64_MAX >> 4)) {
      value = UINT64_MAX;
      continue;
    }
    value = (value << 4) | static_cast<std::uint64_t>(hex_value(c));
  }
  // Only the low 24 bits count: "#FFFFFF80" reads as 0xFFFFFF80, giving red 255, green 255 and
  // blue 0x80 (128).
  return QColor::fromRgb(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                         static_cast<int>(value & 0xFF));
}

// Reads the shared manager on each call, so the result follows appearance changes; the first call
// also constructs that manager.
QColor DynamicColor::resolve() const { return resolve(AppearanceManager::shared().isDark()); }

QColor DynamicColor::resolve(const QWidget* widget) const {
  return resolve(AppearanceManager::shared().isDark(widget));
}

DynamicColor dynamicColor(std::string_view light, std::string_view dark) {
  return {hexColor(light), hexColor(dark)};
}

DynamicColor dynamicTint(std::string_view light, std::string_view dark) {
  return {with_alpha(hexColor(light), 0.16), with_alpha(hexColor(dark), 0.2)};
}

namespace Palette {
// Each colour is a function-local static, built on its first call; faderFill therefore copies
// blue() as it stands at that moment.
#define QUILVO_COLOR(name, expr)        \
  const DynamicColor& name() {          \
    static const DynamicColor c = expr; \
    return c;                           \
  }
QUILVO_COLOR(accent, dynamicColor("#0071E3", "#0A84FF"))
QUILVO_COLOR(blue, dynamicColor("#0A7AFF", "#0A84FF"))
QUILVO_COLOR(faderFill, blue())
QUILVO_COLOR(red, dynamicColor("#E5484D", "#FF6369"))
QUILVO_COLOR(redText, dynamicColor("#B4232A", "#FF7B80"))
QUILVO_COLOR(redTint, dynamicTint("#E5484D", "#FF6369"))
QUILVO_COLOR(green, dynamicColor("#22A559", "#30C46C"))
QUILVO_COLOR(greenText, dynamicColor("#0F6B32", "#4CD787"))
QUILVO_COLOR(greenTint, dynamicTint("#22A559", "#30C46C"))
QUILVO_COLOR(amber, dynamicColor("#F59E0B", "#F7B547"))
QUILVO_COLOR(amberText, dynamicColor("#9A4A06", "#F7B547"))
QUILVO_COLOR(white, dynamicColor("#FFFFFF", "#ECEAF6"))
QUILVO_COLOR(cardBackground, dynamicColor("#F4F4F5", "#2A2A2D"))
QUILVO_COLOR(rowFill, dynamicColor("#EAEAEC", "#343437"))
QUILVO_COLOR(sliderMark, dynamicColor("#E4E4E7", "#3A3A3D"))
QUILVO_COLOR(sliderTrack, dynamicColor("#D1D1D6", "#4A4A4D"))
QUILVO_COLOR(primary, label(0.85, 0.85))
QUILVO_COLOR(secondary, label(0.5, 0.55))
QUILVO_COLOR(tertiary, label(0.26, 0.25))
QUILVO_COLOR(track, label_at(0.12))
QUILVO_COLOR(cardFill, label_at(0.055))
QUILVO_COLOR(badgeFill, label_at(0.1))
QUILVO_COLOR(faderTrack, label_at(0.08))
QUILVO_COLOR(subtleFill, label_at(0.08))
QUILVO_COLOR(listFill, label_at(0.06))
#undef QUILVO_COLOR
}  // namespace Palette

}  // namespace quilvo_ui
