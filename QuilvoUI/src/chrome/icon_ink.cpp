/*
 * Chooses and prepares the status icon's colours. WCAG contrast math ranks the two inks, and
 * chooseInk settles on a glyph colour from what is known of the tray. withHalo outlines a glyph
 * when the background is unknown, and backgroundAround samples a screenshot to find that
 * background. The remaining helpers judge window rectangles: which one shows most, whether any
 * leaves room, and whether the tray can be read there.
 */
#include "chrome/icon_ink.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

namespace quilvo_ui {

namespace {

double linear(double channel) {
  // Converts an sRGB channel in 0…1 to linear light; e.g. 0.5 gives (0.555/1.055)^2.4 ≈ 0.214,
  // while 0.02 falls in the straight part and gives 0.02/12.92 ≈ 0.0015.
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// Nearly opaque: on a tray of the glyph's own lightness the halo alone
// carries the shape.
constexpr int kHaloAlpha = 230;

// The contrast a glyph needs against its background to read (WCAG's for
// graphics).
constexpr double kLegible = 3.0;

// A few pixels across or down show no icon a user could find or click.
constexpr int kFewPixels = 4;

bool roomy(const QRect& r) { return r.width() >= kFewPixels && r.height() >= kFewPixels; }

}  // namespace

QColor lightInk() { return QColor(0xF2, 0xF2, 0xF7); }
QColor darkInk() { return QColor(0x1C, 0x1C, 0x1E); }

double relativeLuminance(const QColor& c) {
  const QColor rgb = c.toRgb();
  return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  // The lighter luminance always goes on top, so the argument order does not matter; black against
  // white gives 1.05/0.05 = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

IconInk chooseInk(const TraySurface& surface, bool desktopDark) {
  auto standsOut = [](const QColor& bg) {
    return contrastRatio(lightInk(), bg) >= contrastRatio(darkInk(), bg) ? lightInk() : darkInk();
  };
  if (surface.foreground) {
    const QColor published = surface.foreground->toRgb();
    // The published colour is used unchanged when the background is unknown or when it already
    // reaches 3:1 against that background.
    if (!surface.background || contrastRatio(published, *surface.background) >= kLegible) return {published, std::nullopt};
    // A tray may publish a colour that hardly shows on its own background
    // (pure blue on a dark tray): keep its hue, moved toward the ink that
    // stands out just far enough to read.
    const QColor ink = standsOut(*surface.background);
    // Tries blends 10%, 20% … 90% of the way from the published colour toward the standing-out ink
    // and returns the first that reaches 3:1; if none does, the ink itself is used.
    for (int step = 1; step < 10; ++step) {
      const double t = step / 10.0;
      auto mix = [t](double a, double b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
      const QColor c(mix(published.red(), ink.red()), mix(published.green(), ink.green()),
                     mix(published.blue(), ink.blue()));
      if (contrastRatio(c, *surface.background) >= kLegible) return {c, std::nullopt};
    }
    return {ink, std::nullopt};
  }
  if (surface.background) return {standsOut(*surface.background), std::nullopt};
  // With no background known, the glyph follows the desktop scheme and a nearly opaque halo in the
  // other ink carries it on either.
  QColor halo = desktopDark ? darkInk() : lightInk();
  halo.setAlpha(kHaloAlpha);
  return {desktopDark ? lightInk() : darkInk(), halo};
}

QPixmap withHalo(const QPixmap& glyph, const QColor& halo) {
  if (glyph.isNull()) return glyph;
  const qreal dpr = glyph.devicePixelRatio();
  const QImage src = glyph.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage shape(src.size(), QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    p.drawImage(0, 0, src);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps the glyph's alpha and replaces its colour with the halo's opaque RGB; the
    // halo's own alpha is applied later to the widened shape as a whole.
    p.fillRect(shape.rect(), QColor(halo.red(), halo.green(), halo.blue()));
  }
  QImage out(src.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  // The shape stamped over a disc of one point: its outline grows evenly.
  const int r = std::max(1, static_cast<int>(std::lround(dpr)));
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx)
      if (dx * dx + dy * dy <= r * r + r) p.drawImage(dx, dy, shape);
  // DestinationIn scales every stamped pixel by the halo's alpha, so overlapping stamps end up no
  // more opaque than that alpha.
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.fillRect(out.rect(), QColor(0, 0, 0, halo.alpha()));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // The original glyph is drawn on top, unchanged, over its widened shape.
  p.drawImage(0, 0, src);
  p.end();
  QPixmap result = QPixmap::fromImage(out);
  result.setDevicePixelRatio(dpr);
  return result;
}

std::optional<QColor> backgroundAround(const QImage& shot, const QImage& drawn) {
  // The sizes must match, because the mask built from drawn indexes the shot pixel for pixel.
  if (shot.isNull() || shot.size() != drawn.size()) return std::nullopt;
  const QImage s = shot.convertToFormat(QImage::Format_RGB32);
  const QImage d = drawn.convertToFormat(QImage::Format_ARGB32);
  const int w = s.width(), h = s.height();
  constexpr int kReach = 2;
  // Marks every pixel within a 5×5 box around each drawn pixel whose alpha exceeds 8; marked
  // pixels are left out of the sample.
  std::vector<bool> near(static_cast<size_t>(w) * h, false);
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(d.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      if (qAlpha(line[x]) <= 8) continue;
      for (int yy = std::max(0, y - kReach); yy <= std::min(h - 1, y + kReach); ++yy)
        for (int xx = std::max(0, x - kReach); xx <= std::min(w - 1, x + kReach); ++xx)
          near[static_cast<size_t>(yy) * w + xx] = true;
    }
  }
  // Collects the channels of the unmarked shot pixels; e.g. a 22×22 square needs at least 48 of
  // its 484 pixels left, and an 8×8 one at least 12.
  std::vector<int> r, g, b;
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(s.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      if (near[static_cast<size_t>(y) * w + x]) continue;
      r.push_back(qRed(line[x]));
      g.push_back(qGreen(line[x]));
      b.push_back(qBlue(line[x]));
    }
  }
  // A tenth of the square, and never a handful of stray pixels.
  if (r.size() < std::max<size_t>(12, static_cast<size_t>(w) * h / 10)) return std::nullopt;
  // Each channel's median is taken separately, so the result need not be a colour that appears in
  // the shot; nth_element reorders the vectors in place.
  auto median = [](std::vector<int>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return QColor(median(r), median(g), median(b));
}

int mostShown(const std::vector<std::optional<QRect>>& shown) {
  int best = -1;
  qint64 most = -1;
  for (size_t i = 0; i < shown.size(); ++i) {
    // A missing rectangle counts as area 0, and the strict > keeps the first of equals; even with
    // all missing, index 0 wins since 0 > -1.
    const qint64 area = shown[i] ? qint64(shown[i]->width()) * shown[i]->height() : 0;
    if (area > most) {
      most = area;
      best = static_cast<int>(i);
    }
  }
  return best;
}

std::optional<bool> roomAmong(const std::vector<std::optional<QRect>>& shown) {
  std::optional<bool> room;
  for (const auto& r : shown) {
    if (!r) continue;
    // Any roomy rectangle settles the answer as true at once; a known but small one gives false
    // only if nothing roomy follows; when all are missing, none is returned.
    if (roomy(*r)) return true;
    room = false;
  }
  return room;
}

std::optional<QRect> trayArea(const QRect& shown, const std::vector<QRect>& own) {
  if (!roomy(shown)) return std::nullopt;
  // Any overlap with the program's own windows, even a single pixel, rejects the area.
  for (const QRect& r : own)
    if (r.intersects(shown)) return std::nullopt;
  return shown;
}

}  // namespace quilvo_ui
