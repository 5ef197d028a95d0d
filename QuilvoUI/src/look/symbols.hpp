#pragma once
// Symbols by their system names ("speaker.wave.3.fill", "mic.slash.fill",
// device symbols...) drawn from the module's own SVG artwork. A name we have
// no drawing for gives a null pixmap, silently.
#include <QColor>
#include <QPixmap>
#include <QString>
#include <optional>

namespace quilvo_ui {

enum class SymbolWeight { UltraLight, Thin, Light, Regular, Medium, Semibold, Bold, Heavy, Black };

struct SymbolConfig {
  double pointSize = 13;  // the height of the drawing is 1.2 × this, in device-independent pixels
  SymbolWeight weight = SymbolWeight::Regular;
  // 0…1 for symbols with variable layers (the waves of "speaker.wave.3.fill"):
  // layer i of n is drawn full when value > (i-1)/n and faint otherwise.
  std::optional<double> variableValue;
  QColor color = Qt::black;
  double devicePixelRatio = 1.0;
};

bool hasSymbol(const QString& name);
// Rendered once per name and configuration, then served from a bounded cache.
QPixmap symbolPixmap(const QString& name, const SymbolConfig& config);
// The logical size a symbol takes at a point size (width follows its artwork).
QSizeF symbolSize(const QString& name, double pointSize);

}  // namespace quilvo_ui
