// Nothing a view shows is cut off or lost on what lies under it: every text
// and button of the panel (each sample state document, with its lists folded
// and unfolded) and of every settings page, at the window's default and
// minimum size, lies whole inside its window and inside every widget around
// it, gets the size its content needs, and is hidden by a scroll area only
// where that scroll area has no room for it; every text and symbol stands
// out from what is drawn under it. Light and dark alike, on a 1920x1080
// screen at scale 1 and 2 (ctest runs this binary twice). Where the panel's
// room under its icon is short (a 1280x720 screen beside, unfolded lists),
// its applications keep two rows in sight and it keeps clear of its icon.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QLayout>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/documents.hpp"
#include "../support/events.hpp"
#include "../support/open_panel.hpp"
#include "../support/qt_test_app.hpp"
#include "chrome/controller.hpp"
#include "chrome/indicator.hpp"
#include "chrome/key_tap.hpp"
#include "chrome/panel_window.hpp"
#include "chrome/status_item.hpp"
#include "look/appearance.hpp"
#include "panel/app_row.hpp"
#include "panel/apps_section.hpp"
#include "panel/master_slider.hpp"
#include "model/store.hpp"
#include "settings/controls.hpp"
#include "settings/settings_controller.hpp"
#include "settings/settings_view.hpp"
#include "widgets/widgets.hpp"

namespace {

using nlohmann::json;
using namespace quilvo_ui;

json document(const std::filesystem::path& path, const char* mode) {
  json doc = json::parse(ui_test::read_text(path));
  doc["appearance"] = mode;
  return doc;
}

// A scroll area may hide part of its content only while the content needs
// more height, at the width it is shown at, than the scroll area has.
bool lacksRoom(const QAbstractScrollArea* area) {
  const auto* scroll = qobject_cast<const QScrollArea*>(area);
  const QWidget* content = scroll ? scroll->widget() : nullptr;
  if (!content) return true;
  const int width = scroll->viewport()->width();
  const int needed = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  return needed > scroll->viewport()->height();
}

QString describe(const QWidget* w) {
  QString name = QString::fromUtf8(w->metaObject()->className());
  if (const auto* t = qobject_cast<const Text*>(w)) name += QStringLiteral(" \"%1\"").arg(t->text());
  if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->text().isEmpty())
    name += QStringLiteral(" \"%1\"").arg(b->text());
  return name;
}

// What is wrong with how `w` is shown in `window`; empty when it is whole.
QString fault(QWidget* w, QWidget* window) {
  if (w->size().isEmpty()) return QStringLiteral("has no room at all");
  const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
  for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
    const QRect around(a == window ? QPoint(0, 0) : a->mapTo(window, QPoint(0, 0)), a->size());
    auto* area = qobject_cast<QAbstractScrollArea*>(a->parentWidget());
    const bool viewport = area && area->viewport() == a;
    if (!around.contains(r)) {
      if (viewport && lacksRoom(area)) break;  // scrolled out of sight, as it must be
      return QStringLiteral("is cut off by %1 (%2,%3 %4x%5 in %6,%7 %8x%9)")
          .arg(viewport ? QStringLiteral("a scroll area with room for it") : describe(a))
          .arg(r.x())
          .arg(r.y())
          .arg(r.width())
          .arg(r.height())
          .arg(around.x())
          .arg(around.y())
          .arg(around.width())
          .arg(around.height());
    }
    if (a == window) break;
  }
  // A one-line text too long for its room is elided by design, not cut.
  if (auto* t = qobject_cast<Text*>(w)) {
    if (t->hasHeightForWidth() && t->height() < t->heightForWidth(t->width()))
      return QStringLiteral("is %1 high for %2 of wrapped text").arg(t->height()).arg(t->heightForWidth(t->width()));
    if (!t->hasHeightForWidth() && t->height() < t->sizeHint().height())
      return QStringLiteral("is %1 high for a line of %2").arg(t->height()).arg(t->sizeHint().height());
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    const QSize least = b->minimumSizeHint();
    const int height = b->hasHeightForWidth() ? b->heightForWidth(b->width()) : least.height();
    if (b->width() < least.width() || b->height() < height)
      return QStringLiteral("is %1x%2 for its least %3x%4").arg(b->width()).arg(b->height()).arg(least.width()).arg(height);
  }
  return {};
}

void settle(QWidget* window) {
  // After the fades that reveal a list have run, the posted layout requests
  // (scroll areas size their content from them) and one paint of every view.
  for (QPropertyAnimation* fade : window->findChildren<QPropertyAnimation*>())
    if (fade->state() == QAbstractAnimation::Running) fade->setCurrentTime(fade->totalDuration());
  for (int i = 0; i < 3; ++i) {
    settleLayouts(window);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
  (void)window->grab();
}

// Every shown text and button of `window` that is not shown whole.
std::vector<std::string> faults(QWidget* window, const std::string& where) {
  settle(window);
  std::vector<std::string> out;
  // Sideways scrolling is for a screen too narrow for the settings
  // window's least size, never for a window that has that size.
  const bool roomy = window->width() >= SettingsView::leastSize().width();
  for (QAbstractScrollArea* area : window->findChildren<QAbstractScrollArea*>())
    if (roomy && area->isVisibleTo(window) && area->horizontalScrollBar()->isVisibleTo(window))
      out.push_back(where + ": " + describe(area).toStdString() + " scrolls sideways");
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->isWindow()) continue;
    const auto* t = qobject_cast<Text*>(w);
    if (!(t && !t->text().isEmpty()) && !qobject_cast<QAbstractButton*>(w)) continue;
    const QString f = fault(w, window);
    if (!f.isEmpty()) out.push_back(where + ": " + (describe(w) + QStringLiteral(" ") + f).toStdString());
  }
  return out;
}

// A status item where a tray at the top right of a screen shows it.
class PinnedItem : public StatusItem {
 public:
  explicit PinnedItem(const QRect& where) : where_(where) {}
  void setIcon(const QPixmap&) override {}
  void setToolTip(const QString&) override {}
  std::optional<QRect> anchor() const override { return where_; }
  void setHighlighted(bool) override {}
  void popUpMenu(QMenu*) override {}

 private:
  QRect where_;
};

// The panel where the room under its icon is short: on which screen (the
// 1920x1080 one or the 1280x720 one, at this run's scale), on which
// document, with which lists unfolded.
struct ShortRoom {
  int screen;
  const char* doc;
  bool outputs, eq, inputs;
};
const ShortRoom kShortRooms[] = {
    {1, "panel_normal.json", true, true, true},     // at 1x, the applications were squeezed to a sliver
    {0, "panel_normal.json", true, false, false},   // at 2x, the output list alone left a part of a row
    {1, "panel_normal.json", false, false, false},  // at 2x, the panel covered its icon
    {1, "panel_permission.json", true, true, true},
    {0, "panel_normal.json", false, false, false},  // the whole content fits at either scale: no bar
};

// Opens the panel of every short-room case from an icon at the top right of
// its screen, light and dark; `icon` is where the icon is.
void forEachShortRoom(const std::function<void(Controller&, const QRect& icon, const std::string& where)>& visit) {
  ui_test::EventLog log;
  const QList<QScreen*> screens = QGuiApplication::screens();
  for (const ShortRoom& c : kShortRooms) {
    if (c.screen >= screens.size()) {
      ADD_FAILURE() << "no screen " << c.screen << ": the layout table runs on two screens";
      return;
    }
    const QScreen* screen = screens[c.screen];
    const QRect g = screen->geometry();
    const qreal dpr = screen->devicePixelRatio();
    const int side = qRound(24 / dpr);  // a 24 px tray
    const QRect icon(g.right() + 1 - 2 * side, g.top(), side, side);
    for (const char* mode : {"light", "dark"}) {
      Store store;
      IndicatorController indicator;
      KeyTap tap;
      Controller controller(store);
      controller.setAnimationsEnabled(false);
      controller.setIndicator(&indicator);
      controller.setKeyTap(&tap);
      controller.setStatusItemFactory([icon] { return std::make_unique<PinnedItem>(icon); });
      controller.setup();
      controller.apply(document(std::filesystem::path(QUILVO_TEST_DATA) / c.doc, mode).dump());
      controller.openPanel();
      store.setShowOutputs(c.outputs);
      store.setShowEq(c.eq);
      store.setShowInputs(c.inputs);
      controller.resizePanel(false);
      const std::string size = std::to_string(qRound(g.width() * dpr)) + "x" + std::to_string(qRound(g.height() * dpr));
      const std::string where = std::string("panel ") + c.doc + " " + mode + " on " + size + " at " +
                                std::to_string(qRound(dpr)) + "x" + (c.outputs ? " outputs" : "") + (c.eq ? " eq" : "") +
                                (c.inputs ? " inputs" : "");
      visit(controller, icon, where);
      controller.closePanel();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}

// Every view the table covers, as the user first sees it; `where` names it.
// `least`: a settings window at its least size, after every page was
// visited at the size the window opens at.
void forEachView(const std::function<void(QWidget* window, const std::string& where, bool least)>& visit) {
  ui_test::EventLog log;
  const char* modes[] = {"light", "dark"};
  for (const auto& path : ui_test::sample_documents()) {
    const std::string name = path.filename().string();
    for (const char* mode : modes) {
      const json doc = document(path, mode);
      // The panel as the status item opens it, then with every list unfolded.
      ui_test::OpenPanel open(doc.dump());
      Controller& controller = open.controller;
      Store& store = open.store;
      for (const bool unfolded : {false, true}) {
        store.setShowOutputs(unfolded);
        store.setShowEq(unfolded);
        store.setShowInputs(unfolded);
        controller.resizePanel(false);
        visit(controller.panel(), "panel " + name + " " + mode + (unfolded ? " unfolded" : ""), false);
      }
      controller.closePanel();

      // Each page at the size the window opens at, and at its least.
      QTemporaryDir frames;
      SettingsController settings(store, frames.filePath(QStringLiteral("frame.ini")));
      for (const bool least : {false, true}) {
        for (const PageInfo& page : settingsPages()) {
          settings.show(QString::fromUtf8(page.id));
          QWidget* window = settings.window();
          if (least) window->resize(window->minimumSize());
          const QSize size = window->size();
          visit(window, std::string("settings ") + page.id + " " + name + " " + mode + " at " +
                            std::to_string(size.width()) + "x" + std::to_string(size.height()),
                least);
        }
      }
      settings.window()->close();
      // Its views go before the store they watch.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  forEachShortRoom(
      [&](Controller& controller, const QRect&, const std::string& where) { visit(controller.panel(), where, false); });
}

std::string lines(const std::vector<std::string>& found) {
  std::string all;
  for (const auto& f : found) all += f + "\n";
  return all;
}

TEST(Layout, EveryTextAndButtonIsShownWhole) {
  std::vector<std::string> found;
  // The one-line texts shown whole at the size the window opens at: at its
  // least size they must not be elided either.
  std::map<const Text*, bool> whole;
  forEachView([&](QWidget* window, const std::string& where, bool least) {
    for (auto& f : faults(window, where)) found.push_back(std::move(f));
    if (!least && !window->property("visited").toBool()) {
      whole.clear();  // another window: its texts are new
      window->setProperty("visited", true);
    }
    for (const Text* t : window->findChildren<Text*>()) {
      if (!t->isVisibleTo(window) || t->text().isEmpty() || t->hasHeightForWidth()) continue;
      if (!least) whole[t] = t->shownText() == t->text();
      else if (whole[t] && t->shownText() != t->text())
        found.push_back(where + ": " + describe(t).toStdString() + " is elided, as \"" + t->shownText().toStdString() +
                        "\"");
    }
  });
  EXPECT_TRUE(found.empty()) << found.size() << " cut off:\n" << lines(found);
}

// Short of room, the applications' list scrolls but keeps its first two
// rows (or its card) in sight, what is still too tall scrolls as a whole
// (every text reachable is checked above) with its bar shown, and only
// then, and the panel stays on its screen, clear of its icon, so a second
// click on the icon closes it.
TEST(Layout, ShortOfRoomTheAppsKeepTwoRowsAndThePanelKeepsClearOfItsIcon) {
  std::vector<std::string> found;
  forEachShortRoom([&](Controller& controller, const QRect& icon, const std::string& where) {
    QWidget* panel = controller.panel();
    settle(panel);
    const QRect frame = panel->geometry();
    if (frame.intersects(icon)) found.push_back(where + ": the panel covers its icon");
    if (!panel->screen()->geometry().contains(frame)) found.push_back(where + ": the panel runs off its screen");
    // The whole content's own bar (the thin one in the panel's right margin)
    // shows exactly while the content is taller than its scroll area.
    QWidget* view = controller.panel()->content();
    auto* whole = view ? view->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    auto* bar = view ? view->findChild<QScrollBar*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!whole || !whole->widget() || !bar) {
      found.push_back(where + ": no scrolled content with a bar of its own");
    } else {
      const bool scrolls = whole->widget()->height() > whole->viewport()->height();
      const bool shown = bar->isVisibleTo(panel) && !bar->size().isEmpty();
      if (scrolls && !shown) found.push_back(where + ": the content scrolls, but its bar is hidden");
      if (!scrolls && shown) found.push_back(where + ": the content's bar shows, but the content does not scroll");
    }
    auto* apps = panel->findChild<AppsSection*>();
    auto* list = apps ? qobject_cast<QScrollArea*>(apps->parentWidget()->parentWidget()) : nullptr;
    if (!list) {
      found.push_back(where + ": no scrolled applications' list");
      return;
    }
    std::vector<QWidget*> kept;
    if (apps->permissionCard()->isVisibleTo(apps)) kept.push_back(apps->permissionCard());
    for (AppRowView* row : apps->rows())
      if (kept.size() < 2) kept.push_back(row);
    list->verticalScrollBar()->setValue(0);
    for (QWidget* w : kept) {
      const QRect seen(w->mapTo(list->viewport(), QPoint(0, 0)), w->size());
      if (!list->viewport()->rect().contains(seen))
        found.push_back(where + ": " + describe(w).toStdString() + " at " + std::to_string(seen.y()) + "+" +
                        std::to_string(seen.height()) + " is not whole in the list, " +
                        std::to_string(list->viewport()->height()) + " high");
    }
  });
  EXPECT_TRUE(found.empty()) << lines(found);
}

// The widest values the engine writes, at the settings window's least size.
TEST(Layout, TheWidestBandValuesAreWholeAtTheLeastSize) {
  ui_test::EventLog log;
  json doc = document(std::filesystem::path(QUILVO_TEST_DATA) / "panel_normal.json", "light");
  doc["eq"]["preampLabel"] = "-12.0 dB";
  for (std::size_t i = 0; i < doc["eq"]["bands"].size(); ++i)
    doc["eq"]["bands"][i]["dbLabel"] = i % 2 ? "+12.0 dB" : "-12.0 dB";
  ui_test::OpenPanel open(doc.dump());
  QTemporaryDir frames;
  SettingsController settings(open.store, frames.filePath(QStringLiteral("frame.ini")));
  settings.show(QStringLiteral("equalizer"));
  QWidget* window = settings.window();
  window->resize(window->minimumSize());
  settle(window);
  std::vector<std::string> found = faults(window, "equalizer");
  for (const Text* t : window->findChildren<Text*>())
    if (t->isVisibleTo(window) && t->shownText() != t->text())
      found.push_back(describe(t).toStdString() + " is elided, as \"" + t->shownText().toStdString() + "\"");
  EXPECT_TRUE(found.empty()) << lines(found);
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---------------------------------------------------------------- contrast

// Relative luminance of an sRGB colour, as the contrast ratio defines it.
double luminance(QRgb c) {
  const auto linear = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
  const auto [lo, hi] = std::minmax(luminance(a), luminance(b));
  return (hi + 0.05) / (lo + 0.05);
}

// `box` of `window` as drawn, at twice the size so that even a thin stroke
// has pixels of full ink, over the appearance's window colour (the panel's
// own background is nearly opaque).
QImage drawn(QWidget* window, const QRect& box) {
  QImage image(box.size() * 2, QImage::Format_RGB32);
  image.setDevicePixelRatio(2);
  image.fill(window->palette().color(QPalette::Window));
  window->render(&image, QPoint(), QRegion(box));
  return image;
}

// Installed on a widget, keeps it from painting anything.
struct Unpainted : QObject {
  bool eventFilter(QObject*, QEvent* e) override { return e->type() == QEvent::Paint; }
};

// How far what `w` draws stands out from what lies under it: the strongest
// contrast of a pixel drawn with it against the same pixel drawn without
// it. Edge smoothing only ever weakens a pixel, so the strongest is the
// ink's own.
double inkContrast(QWidget* window, QWidget* w) {
  const QRect seen = w->visibleRegion().boundingRect();
  const QRect box(w->mapTo(window, seen.topLeft()), seen.size());
  const QImage with = drawn(window, box);
  QImage without;
  if (auto* disc = qobject_cast<Disc*>(w)) {
    // A badge's symbol lies on the badge's own disc.
    const QString symbol = disc->symbol();
    disc->set(disc->fill(), QString(), disc->symbolColor());
    without = drawn(window, box);
    disc->set(disc->fill(), symbol, disc->symbolColor());
  } else {
    Unpainted off;
    w->installEventFilter(&off);
    without = drawn(window, box);
    w->removeEventFilter(&off);
  }
  double best = 1;
  for (int y = 0; y < with.height(); ++y)
    for (int x = 0; x < with.width(); ++x) best = std::max(best, contrast(with.pixel(x, y), without.pixel(x, y)));
  return best;
}

// Inks this check leaves to the design: the tertiary label colour (the
// version line, a group label, grips) and the halves of a switched-off
// equaliser are quiet on purpose, and a status hue, or white on a status
// fill, is chosen for its hue. The check covers the label inks and the inks
// drawn on the light level fills, whatever their hue.
bool leftToTheDesign(const QWidget* w, const DynamicColor& c) {
  if (qobject_cast<const MasterSlider*>(w->parentWidget()) || qobject_cast<const IndicatorView*>(w->parentWidget()))
    return false;
  for (const DynamicColor* d :
       {&Palette::tertiary(), &SettingsColors::halfPrimary(), &SettingsColors::halfSecondary(), &Palette::red(),
        &Palette::redText(), &Palette::green(), &Palette::greenText(), &Palette::amber(), &Palette::amberText(),
        &Palette::accent(), &Fixed::white()})
    if (&c == d) return true;
  return false;
}

bool inScrollArea(const QWidget* w) {
  for (const QWidget* a = w->parentWidget(); a; a = a->parentWidget())
    if (qobject_cast<const QAbstractScrollArea*>(a)) return true;
  return false;
}

// Texts and symbols of `window` that are in sight and read at less than 3:1
// against what lies under them.
std::vector<std::string> faint(QWidget* window, const std::string& where) {
  settle(window);
  std::vector<std::string> out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->isWindow() || w->visibleRegion().isEmpty()) continue;
    // Half scrolled out of sight, its ink may all be out of sight too.
    if (w->visibleRegion() != QRegion(w->rect()) && inScrollArea(w)) continue;
    QString what;
    if (const auto* t = qobject_cast<Text*>(w); t && !t->shownText().trimmed().isEmpty() && !leftToTheDesign(w, t->color()))
      what = QStringLiteral("text \"%1\"").arg(t->shownText());
    else if (const auto* s = qobject_cast<Symbol*>(w); s && !s->name().isEmpty() && !leftToTheDesign(w, s->color()))
      what = QStringLiteral("symbol %1").arg(s->name());
    else if (const auto* d = qobject_cast<Disc*>(w); d && !d->symbol().isEmpty() && !leftToTheDesign(w, d->symbolColor()))
      what = QStringLiteral("badge symbol %1").arg(d->symbol());
    if (what.isEmpty()) continue;
    const double ratio = inkContrast(window, w);
    if (ratio < 3.0)
      out.push_back(where + ": " + what.toStdString() + " in " + describe(w->parentWidget()).toStdString() + " at " +
                    QString::number(ratio, 'f', 2).toStdString() + ":1");
  }
  return out;
}

Indicator indicatorAt(float fraction, bool muted) {
  Indicator ind;
  ind.seq = 1;
  ind.deviceName = "LG UltraFine";
  ind.caption = muted ? "Muted" : "Software volume";
  ind.fraction = fraction;
  ind.muted = muted;
  return ind;
}

TEST(Layout, EveryTextAndSymbolStandsOutFromWhatLiesUnderIt) {
  std::vector<std::string> found;
  forEachView([&](QWidget* window, const std::string& where, bool) {
    for (auto& f : faint(window, where)) found.push_back(std::move(f));
  });

  // States no sample document has: the master at level 0, where its symbol
  // lies on the narrowest fill, muted and not, and the on-screen indicator
  // with its glyph on the narrowest fill, on a full one, and on the bare
  // track.
  ui_test::EventLog log;
  for (const char* mode : {"light", "dark"}) {
    for (const bool muted : {false, true}) {
      json doc = document(std::filesystem::path(QUILVO_TEST_DATA) / "panel_normal.json", mode);
      doc["master"]["fraction"] = 0.0;
      doc["master"]["muted"] = muted;
      ui_test::OpenPanel open(doc.dump());
      for (auto& f : faint(open.controller.panel(),
                           std::string("panel, master at 0") + (muted ? " muted, " : ", ") + mode))
        found.push_back(std::move(f));
    }

    std::uint64_t seq = 0;
    IndicatorController indicator;
    for (const Indicator& ind : {indicatorAt(0, false), indicatorAt(1, false), indicatorAt(0.5f, true)}) {
      Indicator next = ind;
      next.seq = ++seq;
      indicator.show(next, true);
      const std::string where = std::string("indicator ") + mode + " at " +
                                QString::number(ind.fraction).toStdString() + (ind.muted ? " muted" : "");
      for (auto& f : faint(indicator.panel(), where)) found.push_back(std::move(f));
    }
  }
  EXPECT_TRUE(found.empty()) << found.size() << " faint:\n" << lines(found);
}

}  // namespace
