/*
 * Draws one application's row and turns its gestures into UiEvents. AppRowView builds the icon,
 * the name with its badges, the level text, an AppFader and a mute button. Its apply pushes each
 * new AppRow into them and skips an unchanged row. The fader shares drag state with the Store:
 * while the pointer is down, it records its fraction under the app's DragKey and paints that
 * instead of the row's fill. endDrag clears the entry on release, on hide and on destruction. The
 * context menu is rebuilt from the current row and outputs at each right-click.
 */
#include "panel/app_row.hpp"

#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "bridge/bridge.hpp"
#include "look/app_icon_view.hpp"
#include "model/store.hpp"
#include "sound_core/view/view_text.hpp"

namespace quilvo_ui {

namespace {

// One accessibility step, as a fraction of the fader. With unity at 0.75, twenty steps from 0
// reach kUnity (20 × 0.0375 = 0.75).
constexpr double kStep = 0.0375;

// An absent bundle path stays absent rather than becoming an empty QString.
std::optional<QString> qpath(const std::optional<std::string>& p) {
  if (!p) return std::nullopt;
  return qstr(*p);
}

// The tick that marks the current route in the menu; its colour is resolved each time a menu is
// built.
QIcon check_icon() {
  SymbolConfig c;
  c.pointSize = 12;
  c.color = Palette::primary().resolve();
  return QIcon(symbolPixmap(QStringLiteral("checkmark"), c));
}

}  // namespace

// ---------------------------------------------------------------- fader

AppFader::AppFader(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Fires on any drag entry in the store, not only this fader's; draggingChanged repaints only if
  // this fader's shown fraction moved.
  connect(&store_, &Store::draggingChanged, this, &AppFader::draggingChanged);
}

// A fader that goes away mid-drag (its application left the list, the panel
// closed) must not leave its entry behind: it would freeze the fader of the
// application's next row.
AppFader::~AppFader() {
  // Cutting the store connection first means no draggingChanged that endDrag's store update emits
  // can reach this fader while it is being destroyed.
  disconnect(&store_, nullptr, this, nullptr);
  endDrag();
}

// A fader hidden mid-drag may never receive its release, so the store entry is cleared here as
// well.
void AppFader::hideEvent(QHideEvent*) { endDrag(); }

void AppFader::endDrag() {
  // Clears at most once per press; later calls do nothing until a press sets active_ again.
  if (!active_) return;
  active_ = false;
  store_.endDragging(DragKey::app(app_.key));
}

void AppFader::apply(const AppRow& app) {
  app_ = app;
  setAccessibleName(accessibleLabel());
  // painted_ starts at -1, which a fill between 0 and 1 never equals, so the first apply repaints;
  // after that, only a changed shown fraction does.
  if (shownFraction() != painted_) update();
}

// The store's drag entry wins over the row's fill, so documents arriving mid-drag cannot pull the
// fader back under the pointer.
float AppFader::shownFraction() const { return store_.dragging(DragKey::app(app_.key)).value_or(app_.fill); }

void AppFader::draggingChanged() {
  if (shownFraction() != painted_) update();
}

void AppFader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const float shown = shownFraction();
  painted_ = shown;
  // f is clamped for drawing only; the unclamped value decides whether amber shows. For shown 0.9:
  // amber spans 0.9·w, and blue covers it up to 0.75·w, so amber is visible only past unity.
  const double f = std::clamp(static_cast<double>(shown), 0.0, 1.0);
  const double w = width();
  const double r = kBarHeight / 2.0;
  const QRectF track(0, (height() - kBarHeight) / 2.0, w, kBarHeight);
  p.setBrush(Palette::faderTrack().resolve(this));
  p.drawRoundedRect(track, r, r);
  if (shown > kUnity) {
    p.setBrush(Palette::amber().resolve(this));
    p.drawRoundedRect(QRectF(track.topLeft(), QSizeF(f * w, kBarHeight)), r, r);
  }
  const double level = std::max(0.0, std::min(f, double(kUnity)) * w);
  if (level > 0) {
    p.setBrush(Palette::faderFill().resolve(this));
    p.drawRoundedRect(QRectF(track.topLeft(), QSizeF(level, kBarHeight)), r, r);
  }
}

void AppFader::change(QPointF pos) {
  if (width() <= 0) return;  // squeezed to nothing mid-drag: no level to give
  last_ = pos;
  // Maps the pointer to a fraction before clamp01: x 150 on a 200-wide fader gives 0.75, which is
  // unity.
  const float f = clamp01(pos.x() / width());
  // The store entry is written before sending, so the fader can show the new level before the
  // engine's next document arrives.
  store_.setDragging(DragKey::app(app_.key), f);
  send(UiEvent("setAppFraction").with("key", app_.key).with("fraction", f));
}

void AppFader::mousePressEvent(QMouseEvent* e) {
  // No width, no position: x / 0 would reach the engine as a silent level.
  if (e->button() != Qt::LeftButton || width() <= 0) return e->ignore();
  // active_ marks the drag as this fader's; without it, moves and releases are ignored and passed
  // on.
  active_ = true;
  change(e->position());
}

void AppFader::mouseMoveEvent(QMouseEvent* e) {
  if (!active_) return e->ignore();
  // An unchanged position sends nothing, so repeated move events do not resend the same level.
  if (e->position() != last_) change(e->position());
}

void AppFader::mouseReleaseEvent(QMouseEvent* e) {
  if (!active_ || e->button() != Qt::LeftButton) return e->ignore();
  // The release point is sent only if it differs from the last one. Dropping the store entry
  // afterwards lets the row's own fill show again.
  if (e->position() != last_) change(e->position());
  endDrag();
}

QString AppFader::accessibleLabel() const { return qstr(app_.name) + QStringLiteral(" volume"); }

QString AppFader::accessibleValue() const {
  // A muted app reads as Muted, whatever its percent.
  if (app_.muted) return QStringLiteral("Muted");
  return QString::number(app_.percent) + QStringLiteral(" percent");
}

void AppFader::step(double delta) {
  // While ducked the fill is the lowered level; stepping from it would store
  // the call's level as the user's own. Step from the stored level instead.
  double base = app_.fill;
  if (app_.ducked) {
    // The percent is clamped to 0…200 before the unsigned cast, so a negative or oversized value
    // cannot wrap; app_fill then turns it back into a fill.
    const auto percent = static_cast<std::uint32_t>(std::clamp<std::int64_t>(app_.percent, 0, 200));
    base = sound_core::view_text::app_fill(percent);
  }
  // Stepping only sends an event and sets no drag entry, so the fader moves when the engine's next
  // row arrives.
  const float f = clamp01(base + delta);
  send(UiEvent("setAppFraction").with("key", app_.key).with("fraction", f));
}

void AppFader::accessibilityIncrement() { step(kStep); }
void AppFader::accessibilityDecrement() { step(-kStep); }

// ---------------------------------------------------------------- menu

QMenu* makeAppMenu(const AppRow& app, const std::vector<DeviceRow>& outputs, QWidget* parent) {
  // Actions are connected with the menu as their context, so their slots go away when the menu is
  // deleted.
  auto* menu = new QMenu(parent);
  // The key is copied into each lambda, so the actions work after app is gone.
  const std::string key = app.key;
  const QIcon check = check_icon();

  QAction* header = menu->addAction(menuTitle(QStringLiteral("Output for ") + qstr(app.name)));
  // The disabled first item serves as the menu's title.
  header->setEnabled(false);
  QAction* follow = menu->addAction(QStringLiteral("Follow System Output"));
  // A row without a route gets the tick on "Follow System Output".
  if (!app.route) follow->setIcon(check);
  // Sent without a uid, unlike the device items below.
  QObject::connect(follow, &QAction::triggered, menu, [key] { send(UiEvent("setAppRoute").with("key", key)); });
  for (const DeviceRow& d : outputs) {
    QAction* a = menu->addAction(menuTitle(qstr(d.name)));
    // Only the device whose uid equals the route is ticked; a route to a device missing from
    // outputs ticks nothing.
    if (app.route && *app.route == d.uid) a->setIcon(check);
    QObject::connect(a, &QAction::triggered, menu,
                     [key, uid = d.uid] { send(UiEvent("setAppRoute").with("key", key).with("uid", uid)); });
  }
  menu->addSeparator();
  QObject::connect(menu->addAction(QStringLiteral("Reset to 100%")), &QAction::triggered, menu,
                   [key] { send(UiEvent("resetApp").with("key", key)); });
  QObject::connect(menu->addAction(app.muted ? QStringLiteral("Unmute") : QStringLiteral("Mute")),
                   &QAction::triggered, menu, [key] { send(UiEvent("toggleAppMute").with("key", key)); });
  menu->addSeparator();
  QObject::connect(menu->addAction(QStringLiteral("Hide from List")), &QAction::triggered, menu,
                   [key] { send(UiEvent("hideApp").with("key", key).with("hidden", true)); });
  return menu;
}

// ---------------------------------------------------------------- row

AppRowView::AppRowView(Store& store, const AppRow& app, const std::vector<DeviceRow>& outputs, QWidget* parent)
    : QWidget(parent), store_(store) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(12);

  icon_ = new AppIconView(qpath(app.bundlePath), 28, this);
  box->addWidget(icon_);

  auto* column = new QVBoxLayout;
  // The fader takes 14 pt of pointer area but only 6 pt of layout: the 4 pt
  // above it come out of the spacing, those below overhang the row.
  column->setSpacing(6 - (AppFader::kHeight - AppFader::kBarHeight) / 2);
  // With kHeight 14 and kBarHeight 6, the spacing is 6 − 4 = 2 and the bottom margin is −4. The
  // 6-pt bar thus sits 6 pt under the title, and its extra pointer area hangs below.
  column->setContentsMargins(0, 0, 0, -(AppFader::kHeight - AppFader::kBarHeight) / 2);
  auto* title = new QHBoxLayout;
  auto* inner = new QHBoxLayout;
  inner->setSpacing(6);
  name_ = new Text(14, QFont::Medium, Palette::primary(), Text::Lines::One, this);
  inner->addWidget(name_);
  dot_ = new Disc(7, Palette::green(), {}, 0, SymbolWeight::Regular, Fixed::white(), this);
  inner->addWidget(dot_);
  auto* ducked = new Surface(Palette::green(), -1, this);
  auto* dl = new QHBoxLayout(ducked);
  dl->setContentsMargins(6, 1, 6, 1);
  auto* dtext = new Text(10, QFont::Bold, Fixed::white(), Text::Lines::One, ducked);
  dtext->setText(QStringLiteral("Ducked"));
  dl->addWidget(dtext);
  ducked->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  ducked_ = ducked;
  inner->addWidget(ducked_);
  route_ = new Symbol(QStringLiteral("arrow.turn.down.right"), 9, SymbolWeight::Regular, Palette::secondary(), {},
                      this);
  inner->addWidget(route_);
  title->addLayout(inner, 0);
  title->addSpacerItem(new QSpacerItem(4, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  level_ = new Text(12.5, QFont::DemiBold, Palette::primary(), Text::Lines::One, this);
  level_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  level_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  title->addWidget(level_);
  column->addLayout(title);
  fader_ = new AppFader(store_, this);
  column->addWidget(fader_);
  box->addLayout(column, 1);

  mute_ = new PlainButton(this);
  auto* ml = new QHBoxLayout(mute_);
  ml->setContentsMargins(0, 0, 0, 0);
  muteSymbol_ = new Symbol(QStringLiteral("speaker.wave.2.fill"), 12, SymbolWeight::Regular, Palette::secondary(),
                           QSize(22, 22), mute_);
  ml->addWidget(muteSymbol_);
  mute_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  box->addWidget(mute_);
  // Reads app_ at click time, so it sends the key of the most recently applied row.
  connect(mute_, &QAbstractButton::clicked, this, [this] { send(UiEvent("toggleAppMute").with("key", app_.key)); });

  // applied_ is still false, so this first apply fills every widget.
  apply(app, outputs);
}

void AppRowView::apply(const AppRow& app, const std::vector<DeviceRow>& outputs) {
  // Outputs are stored even when the row itself is unchanged, so the next context menu lists the
  // current devices.
  outputs_ = outputs;
  if (applied_ && app == app_) return;
  applied_ = true;
  app_ = app;
  const QString name = qstr(app.name);
  icon_->setPath(qpath(app.bundlePath));
  name_->setText(name);
  dot_->setVisible(app.onCall);
  ducked_->setVisible(app.ducked);
  route_->setVisible(app.routeName.has_value());
  route_->setToolTip(app.routeName ? plainToolTip(QStringLiteral("Plays on ") + qstr(*app.routeName)) : QString());
  level_->setText(qstr(app.label));
  level_->setColor(app.boost ? Palette::amberText() : Palette::primary());
  fader_->apply(app);
  muteSymbol_->setName(app.muted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill"));
  muteSymbol_->setColor(app.muted ? Palette::redText() : Palette::secondary());
  mute_->setAccessibleName((app.muted ? QStringLiteral("Unmute ") : QStringLiteral("Mute ")) + name);
  // The effect is added or removed only when the muted state changes, so repeated applies neither
  // stack effects nor replace the current one.
  if (app.muted && !graphicsEffect()) {
    auto* dim = new QGraphicsOpacityEffect(this);
    dim->setOpacity(0.6);
    setGraphicsEffect(dim);
  } else if (!app.muted && graphicsEffect()) {
    setGraphicsEffect(nullptr);
  }
}

double AppRowView::rowOpacity() const {
  // Without the dimming effect, the row reports full opacity.
  auto* dim = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
  return dim ? dim->opacity() : 1.0;
}

void AppRowView::contextMenuEvent(QContextMenuEvent* e) {
  // One menu at a time: the open one is closed, and WA_DeleteOnClose deletes it on close, which
  // turns the QPointer null.
  if (menu_) menu_->close();
  menu_ = makeAppMenu(app_, outputs_, this);
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  // popup returns at once, so the row keeps handling events while the menu is open.
  menu_->popup(e->globalPos());
}

}  // namespace quilvo_ui
