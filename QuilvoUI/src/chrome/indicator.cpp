/*
 * Draws and drives the volume heads-up. IndicatorView lays out a badge, device name, caption and
 * level bar from one Indicator. IndicatorController owns a single window holding that view, built
 * on first show. show places the window at the primary screen's top right and starts the hide
 * timer; hide fades the opacity to zero and only then hides, unless a newer show arrived
 * meanwhile. The same layout math appears in sizeHint, barRect and paintEvent, so all three must
 * change together.
 */
#include "chrome/indicator.hpp"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "chrome/panel_window.hpp"
#include "look/palette.hpp"
#include "look/symbols.hpp"
#include "widgets/shapes.hpp"
#include "widgets/text.hpp"

namespace quilvo_ui {

namespace {

constexpr int kInset = 14;
constexpr int kBadge = 24;
constexpr int kBar = 22;

QFont font_of(int px, QFont::Weight weight) {
  QFont f = QGuiApplication::font();
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

// Gives the height the 11 px caption takes when wrapped at `width`; layout and painting both use
// it, so they agree.
int caption_height(const QString& caption, int width) {
  const QFontMetrics fm(font_of(11, QFont::Normal));
  return fm.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, caption).height();
}

// The heads-up window: rounded, translucent where it can be.
class IndicatorWindow : public RoundedWindow {
 public:
  // The flags make a frameless, always-on-top tooltip window that takes neither focus nor input.
  IndicatorWindow()
      : RoundedWindow({18, QColor(0xF4, 0xF4, 0xF6), QColor(0x22, 0x22, 0x25), 0.95f, QColor(0, 0, 0, 36),
                       QColor(255, 255, 255, 30)},
                      Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::WindowTransparentForInput) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setWindowTitle(QStringLiteral("Quilvo indicator"));
  }
};

}  // namespace

// ---- view --------------------------------------------------------------------

IndicatorView::IndicatorView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedWidth(kWidth);
  glyph_ = new Symbol(QStringLiteral("speaker.wave.1.fill"), 10, SymbolWeight::Semibold, Fixed::black70(), {}, this);
}

QRectF IndicatorView::barRect() const {
  // The text column is the view width less both insets, the badge and the 10 px gap; at 300 that
  // is 300 − 28 − 24 − 10 = 238.
  const int textWidth = kWidth - 2 * kInset - kBadge - 10;
  const QFontMetrics name(font_of(13, QFont::DemiBold));
  const int texts = name.height() + 1 + caption_height(QString::fromStdString(ind_.caption), textWidth);
  const int row = std::max(kBadge, texts);
  // The bar sits 10 px below the first row, whose height is the taller of badge and text; e.g. a
  // row of 30 puts the bar's top at 14 + 30 + 10 = 54.
  return {double(kInset), double(kInset + row + 10), double(kWidth - 2 * kInset), double(kBar)};
}

void IndicatorView::setIndicator(const Indicator& ind) {
  ind_ = ind;
  // The height depends on the new caption, so it is fixed again before the glyph is positioned
  // against the bar.
  setFixedHeight(sizeHint().height());
  // Unmuted, the glyph lies on the light level fill (never narrower than the
  // bar is high): dark ink. Muted there is no fill, and the red reads on the
  // track.
  glyph_->setName(ind_.muted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.1.fill"));
  glyph_->setColor(ind_.muted ? Palette::redText() : Fixed::black70());
  const QSize s = glyph_->sizeHint();
  const QRectF bar = barRect();
  // The glyph sits 8 px into the bar, centred on it vertically.
  glyph_->setGeometry(int(bar.x()) + 8, int(std::lround(bar.center().y() - s.height() / 2.0)), s.width(), s.height());
  update();
}

QSize IndicatorView::sizeHint() const {
  const int textWidth = kWidth - 2 * kInset - kBadge - 10;
  const QFontMetrics name(font_of(13, QFont::DemiBold));
  const int texts = name.height() + 1 + caption_height(QString::fromStdString(ind_.caption), textWidth);
  const int row = std::max(kBadge, texts);
  // The total height is top inset, first row, 10 px gap, bar and bottom inset; with a row of 30
  // that is 14 + 30 + 10 + 22 + 14 = 90.
  return {kWidth, kInset + row + 10 + kBar + kInset};
}

double IndicatorView::fillWidth(const Indicator& ind, double barWidth) {
  if (ind.muted) return 0;
  // The unmuted fill is never narrower than the bar is high and never wider than the bar; e.g.
  // fraction 0.05 on a 272-wide bar gives max(22, 13.6) = 22.
  return std::min(barWidth, std::max(static_cast<double>(kBar), static_cast<double>(ind.fraction) * barWidth));
}

void IndicatorView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int textWidth = kWidth - 2 * kInset - kBadge - 10;
  const QFont nameFont = font_of(13, QFont::DemiBold);
  const QFontMetrics nameMetrics(nameFont);
  const QString caption = QString::fromStdString(ind_.caption);
  const int capH = caption_height(caption, textWidth);
  const int texts = nameMetrics.height() + 1 + capH;
  const int row = std::max(kBadge, texts);

  // First row: badge, then name over caption, centred on each other.
  const QRectF badge(kInset, kInset + (row - kBadge) / 2.0, kBadge, kBadge);
  p.setPen(Qt::NoPen);
  p.setBrush(Palette::accent().resolve(this));
  p.drawEllipse(badge);
  SymbolConfig sc;
  sc.pointSize = 11;
  sc.weight = SymbolWeight::Semibold;
  sc.color = Qt::white;
  sc.devicePixelRatio = devicePixelRatioF();
  const QPixmap display = symbolPixmap(QStringLiteral("display"), sc);
  // When the symbol is missing, the badge stays a plain accent disc.
  if (!display.isNull()) {
    // Uses the pixmap's logical size, so the symbol centres on the badge at any device ratio.
    const QSizeF s = QSizeF(display.size()) / display.devicePixelRatio();
    p.drawPixmap(badge.center() - QPointF(s.width() / 2, s.height() / 2), display);
  }
  const int tx = kInset + kBadge + 10;
  const int ty = kInset + (row - texts) / 2;
  p.setFont(nameFont);
  p.setPen(Palette::primary().resolve(this));
  // A long device name is cut with an ellipsis on one line, while the caption wraps.
  const QString name = nameMetrics.elidedText(QString::fromStdString(ind_.deviceName), Qt::ElideRight, textWidth);
  p.drawText(QRect(tx, ty, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
  p.setFont(font_of(11, QFont::Normal));
  p.setPen(ind_.muted ? Palette::redText().resolve(this) : Palette::secondary().resolve(this));
  p.drawText(QRect(tx, ty + nameMetrics.height() + 1, textWidth, capH), Qt::AlignLeft | Qt::TextWordWrap, caption);

  // Second row: the level bar; the glyph over it is a child.
  const QRectF bar = barRect();
  p.setPen(Qt::NoPen);
  p.setBrush(Palette::track().resolve(this));
  p.drawRoundedRect(bar, kBar / 2.0, kBar / 2.0);
  const double fw = fillWidth(ind_, bar.width());
  if (fw > 0) {
    p.setBrush(Palette::white().resolve(this));
    p.drawRoundedRect(QRectF(bar.x(), bar.y(), fw, bar.height()), kBar / 2.0, kBar / 2.0);
  }
}

// ---- controller ----------------------------------------------------------------

IndicatorController& IndicatorController::shared() {
  static IndicatorController* c = new IndicatorController();  // lives until exit
  return *c;
}

IndicatorController::IndicatorController() {
  hideWork_.setSingleShot(true);
  connect(&hideWork_, &QTimer::timeout, this, &IndicatorController::hide);
}

// The panel is a parentless top-level window, so the controller deletes it; the view goes with it
// as its child.
IndicatorController::~IndicatorController() { delete panel_; }

void IndicatorController::setTimings(int hideAfterMs, int fadeMs) {
  hideAfterMs_ = hideAfterMs;
  fadeMs_ = fadeMs;
}

bool IndicatorController::visible() const { return panel_ && panel_->isVisible(); }

QWidget* IndicatorController::makePanel() {
  panel_ = new IndicatorWindow();
  auto* layout = new QVBoxLayout(panel_);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new IndicatorView(panel_);
  layout->addWidget(view_);
  return panel_;
}

void IndicatorController::show(const std::optional<Indicator>& indicator, bool enabled) {
  // A disabled indicator, a missing one, or a repeat of the last seq changes nothing, not even the
  // hide timer.
  if (!enabled || !indicator || indicator->seq == lastSeq_) return;
  lastSeq_ = indicator->seq;
  if (!panel_) makePanel();
  view_->setIndicator(*indicator);
  // Counting shows lets a fade that is already running learn it has been overtaken.
  ++shows_;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize size = view_->sizeHint();
    const QRect avail = screen->availableGeometry();
    // Places the panel 14 px in from the right edge of the available area and 10 px down from its
    // top.
    panel_->setGeometry(avail.x() + avail.width() - size.width() - 14, avail.y() + 10, size.width(), size.height());
  }
  // A running fade is stopped and full opacity restored, so a show during a fade brings the panel
  // back at once.
  if (fade_) fade_->stop();
  panel_->setWindowOpacity(1.0);
  panel_->show();
  panel_->raise();
  // Restarting the single-shot timer measures the wait from this show.
  hideWork_.start(hideAfterMs_);
}

void IndicatorController::hide() {
  if (!panel_ || !panel_->isVisible()) return;
  // Records shows_ at the start of the fade, for the check made when it finishes.
  const std::uint64_t shows = shows_;
  // The animation is parented to the controller and deletes itself when stopped; fade_ is a
  // QPointer, so it reads null afterwards.
  auto* fade = new QPropertyAnimation(panel_, "windowOpacity", this);
  fade->setDuration(fadeMs_);
  fade->setStartValue(panel_->windowOpacity());
  fade->setEndValue(0.0);
  fade_ = fade;
  connect(fade, &QPropertyAnimation::finished, this, [this, shows] {
    // A newer indicator shown during the fade keeps the window up.
    if (shows == shows_ && panel_) panel_->hide();
  });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace quilvo_ui
