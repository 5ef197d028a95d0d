#include "look/symbols.hpp"

#include <QCache>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <cmath>

// The artwork is compiled into this static library; its initialiser must be
// referenced or the linker drops it.
static void init_symbol_resources() { Q_INIT_RESOURCE(symbols); }

namespace quilvo_ui {

namespace {

constexpr double kFaint = 0.28;  // a variable layer above the value

QString path_of(const QString& name) { return QStringLiteral(":/quilvo/symbols/") + name + QStringLiteral(".svg"); }

// The artwork's text, read once per name; empty for an unknown name.
const QByteArray& artwork(const QString& name) {
  static QHash<QString, QByteArray> cache;
  static const bool initialised = (init_symbol_resources(), true);
  (void)initialised;
  auto it = cache.find(name);
  if (it == cache.end()) {
    QByteArray text;
    if (!name.contains(QLatin1Char('/'))) {
      QFile f(path_of(name));
      if (f.open(QIODevice::ReadOnly)) text = f.readAll();
    }
    it = cache.insert(name, text);
  }
  return *it;
}

double weight_factor(SymbolWeight w) {
  switch (w) {
    case SymbolWeight::UltraLight: return 0.5;
    case SymbolWeight::Thin: return 0.65;
    case SymbolWeight::Light: return 0.8;
    case SymbolWeight::Regular: return 1.0;
    case SymbolWeight::Medium: return 1.12;
    case SymbolWeight::Semibold: return 1.25;
    case SymbolWeight::Bold: return 1.4;
    case SymbolWeight::Heavy: return 1.6;
    case SymbolWeight::Black: return 1.8;
  }
  return 1.0;
}

int variable_layers(const QByteArray& svg) {
  int n = 0;
  while (svg.contains(QByteArray("class=\"v") + QByteArray::number(n + 1) + '"')) ++n;
  return n;
}

// The artwork with colour, weight and variable value filled in.
QByteArray configured(const QByteArray& svg, const SymbolConfig& c) {
  QString text = QString::fromUtf8(svg);
  const QColor color = c.color;
  text.replace(QStringLiteral("#000000"), color.name(QColor::HexRgb));
  if (color.alphaF() < 1.0f) {
    text.replace(QStringLiteral("<svg "), QStringLiteral("<svg opacity=\"%1\" ").arg(color.alphaF()));
  }
  const double factor = weight_factor(c.weight);
  if (factor != 1.0) {
    static const QRegularExpression sw(QStringLiteral("stroke-width=\"([0-9.]+)\""));
    QString out;
    qsizetype last = 0;
    auto it = sw.globalMatch(text);
    while (it.hasNext()) {
      const auto m = it.next();
      out += text.mid(last, m.capturedStart() - last);
      out += QStringLiteral("stroke-width=\"%1\"").arg(m.captured(1).toDouble() * factor);
      last = m.capturedEnd();
    }
    out += text.mid(last);
    text = out;
  }
  const int layers = variable_layers(svg);
  if (layers > 0 && c.variableValue) {
    const double v = *c.variableValue;
    for (int i = 1; i <= layers; ++i) {
      const bool full = v > static_cast<double>(i - 1) / layers;
      if (!full) {
        text.replace(QStringLiteral("class=\"v%1\"").arg(i), QStringLiteral("class=\"v%1\" opacity=\"%2\"").arg(i).arg(kFaint));
      }
    }
  }
  return text.toUtf8();
}

// The logical size of the artwork `r` renders: 1.2 × the point size high,
// as wide as its view box's proportions make it.
QSizeF logical_size(const QSvgRenderer& r, double pointSize) {
  const QRectF box = r.viewBoxF();
  const double h = pointSize * 1.2;
  const double w = box.height() > 0 ? h * box.width() / box.height() : h;
  return {w, h};
}

// Everything that shapes a symbol's pixels.
struct PixmapKey {
  QString name;
  double pointSize;
  SymbolWeight weight;
  std::optional<double> variableValue;
  quint64 rgba;  // 16 bits a channel
  double devicePixelRatio;
  bool operator==(const PixmapKey&) const = default;
};

size_t qHash(const PixmapKey& k, size_t seed = 0) {
  // + 0.0 turns -0 into 0: the two are equal keys, so must hash alike.
  return qHashMulti(seed, k.name, k.pointSize, static_cast<int>(k.weight), k.variableValue.has_value(),
                    k.variableValue.value_or(0.0) + 0.0, k.rgba, k.devicePixelRatio);
}

// Symbols are drawn on every paint: each drawing is rendered once and kept,
// the least recently used dropped past this many.
constexpr int kCachedPixmaps = 256;

QPixmap render(const QByteArray& svg, const SymbolConfig& config, double dpr) {
  QSvgRenderer renderer(configured(svg, config));
  if (!renderer.isValid()) return {};
  const QSizeF logical = logical_size(renderer, config.pointSize);
  const QSize px(std::max(1, static_cast<int>(std::ceil(logical.width() * dpr))),
                 std::max(1, static_cast<int>(std::ceil(logical.height() * dpr))));
  QPixmap pm(px);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(px)));
  }
  pm.setDevicePixelRatio(dpr);
  return pm;
}

}  // namespace

bool hasSymbol(const QString& name) { return !artwork(name).isEmpty(); }

QSizeF symbolSize(const QString& name, double pointSize) {
  const QByteArray& svg = artwork(name);
  if (svg.isEmpty()) return {};
  return logical_size(QSvgRenderer(svg), pointSize);
}

QPixmap symbolPixmap(const QString& name, const SymbolConfig& config) {
  const QByteArray& svg = artwork(name);
  if (svg.isEmpty() || !(config.pointSize > 0) || !std::isfinite(config.pointSize)) return {};
  const double dpr = config.devicePixelRatio > 0 ? config.devicePixelRatio : 1.0;
  // A NaN value never equals itself, so it cannot be a key: drawn uncached.
  if (config.variableValue && std::isnan(*config.variableValue)) return render(svg, config, dpr);
  static QCache<PixmapKey, QPixmap> cache(kCachedPixmaps);
  const PixmapKey key{name, config.pointSize, config.weight, config.variableValue, config.color.rgba64(), dpr};
  if (const QPixmap* hit = cache.object(key)) return *hit;
  QPixmap pm = render(svg, config, dpr);
  cache.insert(key, new QPixmap(pm));
  return pm;
}

}  // namespace quilvo_ui
