// The controller: the status icon and its tool tip, the panel's placement,
// opening and closing with truthful "panel" events, Escape and the menu rule,
// and the shell's commands.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <nlohmann/json.hpp>

#include "../support/documents.hpp"
#include "../support/open_panel.hpp"
#include "../support/qt_test_app.hpp"
#include "quilvo_test/wait.hpp"
#include "bridge/bridge.hpp"
#include "chrome/controller.hpp"
#include "chrome/icon_ink.hpp"
#include "chrome/indicator.hpp"
#include "chrome/key_tap.hpp"
#include "chrome/panel_window.hpp"
#include "look/appearance.hpp"
#include "model/decode.hpp"
#include "panel/panel_root.hpp"
#include "model/store.hpp"
#include "quilvo_ui.h"
#include "support.hpp"

namespace {

using nlohmann::json;
using namespace quilvo_ui;

std::vector<std::string> g_events;
void record(const char* text) { g_events.emplace_back(text); }

std::optional<SoundView> view_with(double fraction, bool muted, bool micMuted, const char* name = "Desk Speakers") {
  json j = ui_test::demo_json();
  j["master"]["fraction"] = fraction;
  j["master"]["muted"] = muted;
  j["master"]["deviceName"] = name;
  j["mic"]["muted"] = micMuted;
  return decode_sound_view(j.dump()).view;
}

TEST(Icon, ChoiceTable) {
  struct Case {
    std::optional<SoundView> view;
    const char* key;
    double value;
    const char* tip;
  };
  const Case cases[] = {
      {std::nullopt, "speaker.wave.3.fill-4-false", 1.0, "Quilvo"},
      {view_with(0, false, false), "speaker.slash.fill-0-false", 0.0, "Quilvo — Desk Speakers"},
      {view_with(0.8, true, false), "speaker.slash.fill-3-false", 0.8, "Quilvo — Desk Speakers"},
      {view_with(0.6, false, false), "speaker.wave.3.fill-2-false", 0.6, "Quilvo — Desk Speakers"},
      {view_with(0.5, false, false), "speaker.wave.3.fill-2-false", 0.5, "Quilvo — Desk Speakers"},
      {view_with(0.74, false, false), "speaker.wave.3.fill-2-false", 0.74, "Quilvo — Desk Speakers"},
      {view_with(0.75, false, false), "speaker.wave.3.fill-3-false", 0.75, "Quilvo — Desk Speakers"},
      {view_with(1.0, false, true), "speaker.wave.3.fill-4-true", 1.0, "Quilvo — Desk Speakers · Microphone muted"},
      {view_with(-0.2, false, false), "speaker.slash.fill-0-false", -0.2, "Quilvo — Desk Speakers"},
  };
  for (const auto& c : cases) {
    const IconChoice choice = chooseIcon(c.view);
    EXPECT_EQ(choice.key.toStdString(), c.key);
    EXPECT_NEAR(choice.value, c.value, 1e-6) << c.key;
    EXPECT_EQ(choice.toolTip.toStdString(), c.tip);
  }
}

TEST(Placement, ThePanelOpensNextToItsIconAndNeverCoversIt) {
  struct Case {
    const char* what;
    QRect anchor;
    QSize size;
    QRect visible;
    QRect screen;
    QRect frame;
  };
  const QRect full(0, 0, 1920, 1080);
  const QRect underBar(0, 30, 1920, 1050);    // a top bar reserving 30 px
  const QRect overDock(0, 0, 1920, 1040);     // a bottom bar reserving 40 px
  const QRect besideDock(48, 0, 1872, 1080);  // a left bar reserving 48 px
  const QRect small(0, 0, 1280, 720);
  const Case cases[] = {
      {"centred under the icon, 8 below it", QRect(900, 3, 40, 24), {340, 440}, underBar, full, {750, 35, 340, 440}},
      {"near the right edge: 6 inside", QRect(1880, 3, 30, 24), {340, 440}, underBar, full, {1574, 35, 340, 440}},
      {"near the left edge: 6 inside", QRect(10, 3, 30, 24), {340, 440}, underBar, full, {6, 35, 340, 440}},
      {"wider than the visible area: the right side wins", QRect(900, 3, 40, 24), {1930, 440}, underBar, full,
       {1920 - 1930 - 6, 35, 1930, 440}},
      {"taller than the room under the icon: capped, the top stays under it", QRect(900, 3, 40, 24), {340, 1070},
       underBar, full, {750, 35, 340, 1076 - 35}},
      {"a tray reserving no space: under the icon, not the work area's top", QRect(1256, 0, 24, 24), {340, 716},
       small, small, {934, 32, 340, 716 - 32}},
      {"a top right corner counts as the top", QRect(1896, 0, 24, 24), {340, 440}, full, full, {1574, 32, 340, 440}},
      {"a corner icon a pixel off the top (rounded at 2x) still counts as the top", QRect(938, 1, 22, 23),
       {340, 440}, QRect(0, 0, 960, 540), QRect(0, 0, 960, 540), {614, 32, 340, 440}},
      {"icon at the bottom: over it, 8 above", QRect(900, 1045, 40, 30), {340, 440}, overDock, full,
       {750, 1037 - 440, 340, 440}},
      {"icon at the bottom, tall panel: capped under the visible top", QRect(900, 1045, 40, 30), {340, 1200}, overDock,
       full, {750, 4, 340, 1033}},
      {"icon at the left side: beside it, centred on it", QRect(12, 500, 24, 24), {340, 440}, besideDock, full,
       {44, 292, 340, 440}},
      {"icon at the right side near the top: beside it, 4 inside the top", QRect(1900, 60, 20, 20), {340, 440}, full,
       full, {1552, 4, 340, 440}},
      {"beside and taller than the screen: capped to it", QRect(1900, 500, 20, 20), {340, 2000}, full, full,
       {1552, 4, 340, 1072}},
  };
  for (const auto& c : cases) {
    const QRect frame = placePanel(c.anchor, c.size, c.visible, c.screen);
    EXPECT_EQ(frame, c.frame) << c.what;
    EXPECT_FALSE(frame.intersects(c.anchor)) << c.what;
  }

  // Refitting keeps the edge next to the icon and stays in the room.
  const auto under = panelRoom(QRect(900, 3, 40, 24), underBar, full);
  const auto over = panelRoom(QRect(900, 1045, 40, 30), overDock, full);
  EXPECT_EQ(refitPanel({750, 35, 340, 440}, {340, 600}, under), QRect(750, 35, 340, 600));
  EXPECT_EQ(refitPanel({750, 35, 340, 440}, {340, 1500}, under), QRect(750, 35, 340, 1041));
  EXPECT_EQ(refitPanel({750, 597, 340, 440}, {340, 300}, over), QRect(750, 737, 340, 300));
  EXPECT_EQ(refitPanel({750, 597, 340, 440}, {340, 1500}, over), QRect(750, 4, 340, 1033));
  EXPECT_EQ(refitPanel({750, 500, 340, 440}, {340, 700}, std::nullopt), QRect(750, 500, 340, 700));
  EXPECT_EQ(fallbackAnchor(underBar), QRect(1890, 30, 24, 0));
}

struct ControllerTest : ::testing::Test {
  Store store;
  IndicatorController indicator;
  KeyTap tap;
  Controller controller{store};
  ui_test::FakeItem* item = nullptr;
  ui_test::SizedContent* content = nullptr;
  std::vector<std::optional<QString>> pages;
  int items_made = 0;

  static void SetUpTestSuite() { quilvo_ui_start(record, nullptr); }

  void SetUp() override {
    g_events.clear();
    controller.setAnimationsEnabled(false);
    controller.setIndicator(&indicator);
    controller.setKeyTap(&tap);
    controller.setStatusItemFactory([this] {
      ++items_made;
      auto made = std::make_unique<ui_test::FakeItem>();
      item = made.get();
      return made;
    });
    controller.setPanelContentFactory([this](Store&, QWidget* parent) {
      content = new ui_test::SizedContent(parent);
      return content;
    });
    controller.setSettingsOpener([this](const std::optional<QString>& page) { pages.push_back(page); });
    controller.setup();
    controller.setup();  // queued twice: one status item
    ui_test::pump(20);
    g_events.clear();
  }
  void TearDown() override { controller.closePanel(); }
  // A controller of a test's own, beside the fixture's, whose status item
  // the test makes itself.
  void prepare_second(Controller& c) {
    c.setAnimationsEnabled(false);
    c.setIndicator(&indicator);
    c.setKeyTap(&tap);
    c.setPanelContentFactory([](Store&, QWidget* parent) { return new ui_test::SizedContent(parent); });
  }
  void command(const std::string& text) { controller.handleCommand(text); }
  std::vector<std::string> panel_events() {
    std::vector<std::string> out;
    for (const auto& e : g_events)
      if (e.find("\"panel\"") != std::string::npos) out.push_back(e);
    return out;
  }
};

TEST_F(ControllerTest, SetupMakesOneItemWhoseIconFollowsQuarters) {
  EXPECT_EQ(items_made, 1);
  EXPECT_EQ(controller.lastIcon(), "speaker.wave.3.fill-4-false");
  EXPECT_EQ(item->toolTip(), "Quilvo");
  const int plain_width = item->icon().width();

  json j = ui_test::demo_json();
  j["master"]["fraction"] = 0.5;
  controller.apply(j.dump());
  const int icons = item->icons;
  j["master"]["fraction"] = 0.74;
  controller.apply(j.dump());
  EXPECT_EQ(item->icons, icons);  // same quarter: image kept
  j["master"]["fraction"] = 0.75;
  controller.apply(j.dump());
  EXPECT_EQ(item->icons, icons + 1);
  EXPECT_EQ(controller.lastIcon(), "speaker.wave.3.fill-3-false");

  j["mic"]["muted"] = true;
  j["master"]["deviceName"] = "Desk Speakers";
  controller.apply(j.dump());
  EXPECT_EQ(item->toolTip(), "Quilvo — Desk Speakers · Microphone muted");
  EXPECT_GT(item->icon().width(), plain_width + 3);  // the badge sits to the right

  // A state seen before shows the very pixmap it had: the tray files each
  // new pixmap in the pixmap cache.
  const qint64 badged = item->icon().cacheKey();
  const int drawn = item->icons;
  j["mic"]["muted"] = false;
  controller.apply(j.dump());
  j["mic"]["muted"] = true;
  controller.apply(j.dump());
  EXPECT_EQ(item->icons, drawn + 2);
  EXPECT_EQ(item->icon().cacheKey(), badged);
}

// The darkest opaque lightness of the glyph (alpha-weighted pixels only).
int glyph_lightness(const QPixmap& pm) {
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  int sum = 0, n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() < 250) continue;  // the glyph, not its halo
      sum += c.lightness();
      ++n;
    }
  return n ? sum / n : -1;
}

TEST_F(ControllerTest, IconFollowsTheDesktopNotTheForcedAppearance) {
  // The tray belongs to the desktop: a forced "dark" on a light desktop must
  // not draw a near-white glyph there, nor a forced "light" a black one on a
  // dark desktop.
  struct Case {
    const char* forced;
    bool desktopDark;
    bool lightGlyph;
  };
  const Case cases[] = {{"dark", false, false}, {"light", true, true}, {"automatic", true, true},
                        {"automatic", false, false}};
  for (const auto& c : cases) {
    AppearanceManager::shared().setDesktopDark(c.desktopDark);
    json j = ui_test::demo_json();
    j["appearance"] = c.forced;
    j["mic"]["muted"] = true;  // the badge too
    controller.apply(j.dump());
    const int l = glyph_lightness(item->icon());
    ASSERT_GE(l, 0) << c.forced;
    if (c.lightGlyph) {
      EXPECT_GT(l, 200) << c.forced << c.desktopDark;
    } else {
      EXPECT_LT(l, 60) << c.forced << c.desktopDark;
    }
  }
  AppearanceManager::shared().setDesktopDark(std::nullopt);
  controller.apply(ui_test::demo_document());
}

// The icon (device pixels) drawn over a plain background.
QImage over(const QPixmap& icon, const QColor& background) {
  QImage glyph = icon.toImage();
  glyph.setDevicePixelRatio(1);
  QImage out(glyph.size(), QImage::Format_RGB32);
  out.fill(background);
  QPainter p(&out);
  p.drawImage(0, 0, glyph);
  return out;
}

// The contrast of the strongest pixel of a part of the square (fractions of
// its side) against the background: what the eye reads the glyph by.
double strongest(const QImage& img, const QColor& background, QRectF part) {
  const QRect r(static_cast<int>(part.x() * img.width()), static_cast<int>(part.y() * img.height()),
                static_cast<int>(part.width() * img.width()), static_cast<int>(part.height() * img.height()));
  double best = 1;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) best = std::max(best, contrastRatio(img.pixelColor(x, y), background));
  return best;
}

TEST_F(ControllerTest, TheIconStandsOutFromTheTrayItSitsOn) {
  // Trays are mostly dark whatever the desktop's scheme: the glyph and the
  // badge must read on the tray itself, whatever the scheme and our own
  // forced appearance say. Unknown backgrounds get a halo: then the icon
  // must read on light and dark trays alike.
  item->slot = 22;
  const QRectF speaker(0, 0, 0.4, 0.8), badge(0.6, 0.6, 0.4, 0.4);
  const QColor trays[] = {QColor(0x1F, 0x1F, 0x1F), Qt::black, QColor(0x77, 0x77, 0x77), QColor(0xF0, 0xF0, 0xF0),
                          Qt::white, QColor(0x34, 0x65, 0xA4), QColor(0xFF, 0xD6, 0x0A)};
  struct Case {
    bool desktopDark;
    const char* forced;
  };
  const Case cases[] = {{false, "light"}, {false, "dark"}, {true, "dark"}, {true, "light"}};
  for (const auto& c : cases) {
    AppearanceManager::shared().setDesktopDark(c.desktopDark);
    json j = ui_test::demo_json();
    j["appearance"] = c.forced;
    j["mic"]["muted"] = true;
    controller.apply(j.dump());
    for (const QColor& tray : trays) {
      const int before = item->icons;
      item->changeSurface({std::nullopt, tray});  // seen around the icon: drawn anew
      ASSERT_EQ(item->icons, before + 1);
      const QImage shown = over(item->icon(), tray);
      EXPECT_GE(strongest(shown, tray, speaker), 3.0) << tray.name().toStdString() << " " << c.forced;
      EXPECT_GE(strongest(shown, tray, badge), 3.0) << tray.name().toStdString() << " " << c.forced;
    }
    item->changeSurface({});
    for (const QColor& tray : {QColor(0x1F, 0x1F, 0x1F), QColor(0xF0, 0xF0, 0xF0)}) {
      const QImage shown = over(item->icon(), tray);
      EXPECT_GE(strongest(shown, tray, speaker), 3.0) << "unknown, on " << tray.name().toStdString() << " " << c.forced;
      EXPECT_GE(strongest(shown, tray, badge), 3.0) << "unknown, on " << tray.name().toStdString() << " " << c.forced;
    }
  }
  // The tray's own icon colour wins over what we would choose.
  const QColor published(0xFF, 0xD6, 0x0A);
  item->changeSurface({published, QColor(0x1F, 0x1F, 0x1F)});
  const QImage shown = over(item->icon(), Qt::black);
  EXPECT_LT(1.0, strongest(shown, Qt::black, speaker));
  EXPECT_NEAR(strongest(shown, Qt::black, speaker), contrastRatio(published, Qt::black), 0.05);
  item->changeSurface({});
  item->slot = 0;
  AppearanceManager::shared().setDesktopDark(std::nullopt);
  controller.apply(ui_test::demo_document());
}

TEST(IconInk, ContrastFollowsWcag) {
  struct Case {
    QColor a, b;
    double ratio;
  };
  const Case cases[] = {{Qt::white, Qt::black, 21.0},
                        {QColor(0x77, 0x77, 0x77), Qt::white, 4.48},
                        {QColor(0x1C, 0x1C, 0x1E), QColor(0x1F, 0x1F, 0x1F), 1.03},
                        {QColor(0x0A, 0x84, 0xFF), QColor(0x0A, 0x84, 0xFF), 1.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.01) << c.a.name().toStdString();
    EXPECT_NEAR(contrastRatio(c.b, c.a), c.ratio, 0.01) << c.a.name().toStdString();
  }
}

TEST(IconInk, APublishedColourIsTakenWhereItReadsAndMovedWhereItDoesNot) {
  struct Case {
    QColor published;
    std::optional<QColor> tray;
    bool asPublished;
  };
  const QColor dark(0x20, 0x20, 0x20), light(0xEE, 0xEE, 0xEE);
  const Case cases[] = {
      {QColor(0xFF, 0xD6, 0x0A), dark, true},
      {QColor(0x00, 0x00, 0xFF), light, true},
      {QColor(0x00, 0x00, 0xFF), std::nullopt, true},  // nothing to judge it by
      {QColor(0x00, 0x00, 0xFF), dark, false},          // 1.9:1
      {QColor(0xFF, 0xD6, 0x0A), light, false},
      {QColor(0x20, 0x20, 0x20), dark, false},          // the tray's own colour
  };
  for (const auto& c : cases) {
    const IconInk ink = chooseInk({c.published, c.tray}, false);
    const std::string what = c.published.name().toStdString() + " on " + (c.tray ? c.tray->name().toStdString() : "?");
    EXPECT_FALSE(ink.halo) << what;
    if (c.asPublished) {
      EXPECT_EQ(ink.glyph, c.published) << what;
      continue;
    }
    EXPECT_GE(contrastRatio(ink.glyph, *c.tray), 3.0) << what;
    // Moved toward the ink only as far as it must: the hue stays.
    if (c.published.hsvHue() >= 0 && c.published != ink.glyph) {
      EXPECT_NEAR(ink.glyph.hsvHue(), c.published.hsvHue(), 10) << what;
    }
  }
}

TEST(IconInk, TheTraysBackgroundIsReadAroundTheIconNotFromIt) {
  // The screen shows the tray's background with our glyph on it, over half
  // the square, one pixel off from where we expect it and with soft edges;
  // a bright line at the top stands for a picture behind a see-through tray.
  const QColor tray(0x20, 0x20, 0x20);
  QImage shot(22, 22, QImage::Format_RGB32);
  shot.fill(tray);
  QImage drawn(22, 22, QImage::Format_ARGB32_Premultiplied);
  drawn.fill(Qt::transparent);
  {
    QPainter p(&shot);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0xF2, 0xF2, 0xF7));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(4, 4, 15, 15), 2, 2);
    p.fillRect(QRect(0, 0, 22, 1), Qt::white);
    QPainter d(&drawn);
    d.setRenderHint(QPainter::Antialiasing);
    d.setBrush(Qt::black);
    d.setPen(Qt::NoPen);
    d.drawRoundedRect(QRectF(3, 3, 15, 15), 2, 2);
  }
  const auto seen = backgroundAround(shot, drawn);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, tray);

  // Nothing left beside the icon, or a shot of another size: nothing known.
  QImage everywhere(22, 22, QImage::Format_ARGB32_Premultiplied);
  everywhere.fill(Qt::black);
  EXPECT_FALSE(backgroundAround(shot, everywhere).has_value());
  EXPECT_FALSE(backgroundAround(shot.copy(0, 0, 20, 22), drawn).has_value());
  EXPECT_FALSE(backgroundAround(QImage(), QImage()).has_value());
}

TEST(IconInk, TheIconIsPlacedAndItsTrayReadWhereTheScreenShowsIt) {
  // Qt's windows for the icon as the screen shows them (none: cannot be
  // told; empty: nothing shows, or the window is gone). The anchor is the
  // window that shows most, wherever it is in the list; a gone window
  // gives no room.
  const QRect sliver(300, 3, 1, 22), whole(640, 3, 22, 22);
  struct Case {
    const char* what;
    std::vector<std::optional<QRect>> shown;
    int most;
    std::optional<bool> room;
  };
  const Case cases[] = {
      {"none", {}, -1, std::nullopt},
      {"cannot be told", {std::nullopt}, 0, std::nullopt},
      {"a sliver, then the whole icon", {sliver, whole}, 1, true},
      {"the whole icon, then a sliver", {whole, sliver}, 0, true},
      {"untold beside a sliver", {std::nullopt, sliver}, 1, false},
      {"gone", {QRect()}, 0, false},
      {"gone beside the whole icon", {QRect(), whole}, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mostShown(c.shown), c.most) << c.what;
    EXPECT_EQ(roomAmong(c.shown), c.room) << c.what;
  }
  // Both sit where the panel is centred on its anchor, not kept inside the
  // screen: the one chosen decides where the panel opens.
  const QRect screen(0, 0, 1280, 800);
  const std::vector<std::optional<QRect>> two{sliver, whole};
  const int opened = placePanel(*two[mostShown(two)], {340, 300}, screen, screen).center().x();
  EXPECT_EQ(opened, whole.center().x());
  EXPECT_NE(placePanel(sliver, {340, 300}, screen, screen).center().x(), opened);

  // The tray is read around the icon only where it shows with room and no
  // window of ours (the strip standing in at the same corner) covers it.
  const QRect strip(1228, 0, 44, 28), icon(1240, 3, 22, 22);
  EXPECT_EQ(trayArea(icon, {}), icon);
  EXPECT_EQ(trayArea(icon, {QRect(900, 35, 340, 400)}), icon) << "a panel under the tray";
  EXPECT_FALSE(trayArea(icon, {strip})) << "the strip over the icon";
  EXPECT_FALSE(trayArea(icon, {QRect(1261, 20, 10, 10)})) << "a corner of a window over it";
  EXPECT_FALSE(trayArea(QRect(1240, 3, 1, 22), {})) << "no room";
  EXPECT_FALSE(trayArea(QRect(), {})) << "nothing shows";
}

TEST_F(ControllerTest, InATraysSquareTheBadgeKeepsALegibleSize) {
  // A tray fits any image into its 22 px square: a wide speaker-and-badge
  // image would come out at a third of its height. The square image keeps
  // the badge at over half the slot.
  item->slot = 22;
  json j = ui_test::demo_json();
  j["mic"]["muted"] = true;
  controller.apply(j.dump());
  const QPixmap& pm = item->icon();
  const QSizeF logical = QSizeF(pm.size()) / pm.devicePixelRatio();
  EXPECT_EQ(logical, QSizeF(22, 22));
  // The badge's rows: opaque pixels in the right third, below the middle
  // gap the cut-out leaves.
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  int top = img.height(), bottom = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = img.width() * 2 / 3; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) > 128 && y > img.height() / 3) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  EXPECT_GE((bottom - top + 1) / pm.devicePixelRatio(), 11.0);
  item->slot = 0;
}

TEST_F(ControllerTest, ToggleOpensThenClosesWithPairedEvents) {
  command(R"({"cmd":"togglePanel"})");
  ASSERT_TRUE(controller.panelVisible());
  EXPECT_TRUE(item->highlighted());
  const QScreen* screen = controller.panel()->screen();
  EXPECT_EQ(controller.panel()->geometry(),
            placePanel(*item->where, {340, 300}, screen->availableGeometry(), screen->geometry()));
  command(R"({"cmd":"togglePanel"})");
  EXPECT_FALSE(controller.panelVisible());
  EXPECT_FALSE(item->highlighted());
  EXPECT_EQ(panel_events(), (std::vector<std::string>{R"({"type":"panel","open":true})", R"({"type":"panel","open":false})"}));
  controller.closePanel();  // already closed: nothing more is sent
  EXPECT_EQ(panel_events().size(), 2u);
}

TEST_F(ControllerTest, TheStatusItemFollowsTheTrayManager) {
  // A tray that starts after us, goes away, is replaced or changes its
  // colours: the item moves with it, keeping its state, and the icon is
  // drawn anew for what it sits on.
  Controller c(store);
  prepare_second(c);
  std::optional<TrayManager> manager = TrayManager{};  // none yet
  std::vector<bool> made;                              // tray or strip, in order
  ui_test::FakeItem* current = nullptr;
  FollowingStatusItem* following = nullptr;
  c.setStatusItemFactory([&] {
    auto item = std::make_unique<FollowingStatusItem>(
        [&](bool tray) {
          auto fake = std::make_unique<ui_test::FakeItem>();
          fake->slot = tray ? 22 : 0;
          fake->where = tray ? QRect(700, 0, 22, 22) : QRect(740, 0, 40, 26);
          current = fake.get();
          made.push_back(tray);
          return fake;
        },
        [&] { return manager; }, 0);
    following = item.get();
    return item;
  });
  json j = ui_test::demo_json();
  j["mic"]["muted"] = true;
  c.apply(j.dump());
  c.setup();
  ASSERT_EQ(made, std::vector<bool>{false});
  const QString tip = current->toolTip();
  ASSERT_TRUE(tip.endsWith(QStringLiteral("Microphone muted")));
  auto square = [&] { return current->icon().width() == current->icon().height(); };
  EXPECT_FALSE(square());

  manager = TrayManager{0x400001, std::nullopt};
  following->poll();
  ASSERT_EQ(made, (std::vector<bool>{false, true}));
  EXPECT_EQ(current->toolTip(), tip);
  EXPECT_TRUE(square()) << "drawn for the tray's square slot";
  current->click(false);  // the new item's clicks reach the controller
  ASSERT_TRUE(c.panelVisible());
  EXPECT_TRUE(current->highlighted());
  EXPECT_GE(c.panel()->geometry().top(), 22 + 8);

  manager->foreground = QColor(0xFF, 0xD6, 0x0A);  // new colours, same tray
  following->poll();
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(current->resamples, 1);

  manager = TrayManager{0x600001, std::nullopt};  // restarted: another manager
  following->poll();
  ASSERT_EQ(made, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(current->highlighted());
  EXPECT_EQ(current->toolTip(), tip);

  manager = TrayManager{};  // gone: back to the strip
  following->poll();
  ASSERT_EQ(made, (std::vector<bool>{false, true, true, false}));
  EXPECT_FALSE(square());
  EXPECT_EQ(current->toolTip(), tip);
  following->poll();
  manager.reset();  // cannot be read: what there is stays
  following->poll();
  EXPECT_EQ(made.size(), 4u);
  current->click(false);
  EXPECT_FALSE(c.panelVisible());
}

TEST_F(ControllerTest, TheStripStandsInForATrayThatGivesTheIconNoRoom) {
  // A tray that takes the icon in and keeps it a pixel wide counts as none
  // after a grace: the strip shows, the icon waits in the tray and comes
  // back when the tray gives it room; another manager starts afresh.
  Controller c(store);
  prepare_second(c);
  std::optional<TrayManager> manager = TrayManager{0x400001, std::nullopt};
  std::vector<std::pair<bool, QPointer<ui_test::FakeItem>>> made;  // tray or strip, in order
  FollowingStatusItem* following = nullptr;
  c.setStatusItemFactory([&] {
    auto item = std::make_unique<FollowingStatusItem>(
        [&](bool tray) {
          auto fake = std::make_unique<ui_test::FakeItem>();
          fake->slot = tray ? 22 : 0;
          fake->where = tray ? QRect(700, 0, 22, 22) : QRect(740, 0, 40, 26);
          made.emplace_back(tray, fake.get());
          return fake;
        },
        [&] { return manager; }, 0);
    following = item.get();
    return item;
  });
  json j = ui_test::demo_json();
  j["mic"]["muted"] = true;  // the badge: the strip's icon is wider than the tray's square
  c.apply(j.dump());
  c.setup();
  ASSERT_EQ(made.size(), 1u);
  ui_test::FakeItem* tray = made[0].second;
  auto inner = [&] { return static_cast<ui_test::FakeItem*>(following->inner()); };
  auto kinds = [&] {
    std::vector<bool> out;
    for (const auto& m : made) out.push_back(m.first);
    return out;
  };
  using std::chrono::milliseconds;
  const auto t0 = FollowingStatusItem::Clock::time_point{} + std::chrono::hours(1);
  const milliseconds grace = FollowingStatusItem::kNoRoomGrace;

  // Room unknown (not shown yet, no window of its own), however long: nothing to judge.
  following->poll(t0);
  tray->room = true;  // shown with room from the first: nothing to look at again
  following->poll(t0 + grace);
  tray->room.reset();
  following->poll(t0 + 4 * grace);
  EXPECT_EQ(tray->looks, 0);
  tray->room = false;
  following->poll(t0 + 5 * grace);
  following->poll(t0 + 6 * grace - milliseconds(100));
  tray->room = true;  // room for a moment: the grace starts again
  following->poll(t0 + 6 * grace - milliseconds(50));
  EXPECT_EQ(tray->looks, 1) << "what showed at the icon's place without room was not the tray";
  following->poll(t0 + 6 * grace - milliseconds(40));
  EXPECT_EQ(tray->looks, 1);
  tray->room = false;
  following->poll(t0 + 6 * grace);
  following->poll(t0 + 7 * grace - milliseconds(1));
  ASSERT_EQ(inner(), tray) << "within the grace the tray icon stays";
  following->poll(t0 + 7 * grace);
  ASSERT_EQ(kinds(), (std::vector<bool>{true, false}));
  ui_test::FakeItem* strip = made[1].second;
  EXPECT_EQ(inner(), strip);
  EXPECT_TRUE(made[0].second) << "the icon stays in the tray, to come back";
  EXPECT_EQ(strip->toolTip(), tray->toolTip());
  EXPECT_GT(strip->icon().width(), strip->icon().height()) << "drawn for the strip";
  strip->click(false);
  ASSERT_TRUE(c.panelVisible());
  EXPECT_TRUE(strip->highlighted());

  following->poll(t0 + 9 * grace);  // still no room: nothing new
  EXPECT_EQ(made.size(), 2u);

  tray->room = true;  // the tray gives the icon room: the same icon, back
  following->poll(t0 + 9 * grace + milliseconds(500));
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(inner(), tray);
  EXPECT_EQ(tray->looks, 2) << "the tray is looked at anew, not taken from the strip's time";
  EXPECT_FALSE(made[1].second) << "the strip went";
  EXPECT_EQ(tray->icon().width(), tray->icon().height()) << "drawn for the tray's square slot";
  EXPECT_TRUE(tray->highlighted());
  tray->click(false);  // its clicks reach the controller again
  EXPECT_FALSE(c.panelVisible());

  // Starved again, then another manager: a new tray icon, the old one goes.
  tray->room = false;
  following->poll(t0 + 10 * grace);
  following->poll(t0 + 11 * grace);
  ASSERT_EQ(kinds(), (std::vector<bool>{true, false, false}));
  manager = TrayManager{0x600001, std::nullopt};
  following->poll(t0 + 11 * grace + milliseconds(500));
  ASSERT_EQ(kinds(), (std::vector<bool>{true, false, false, true}));
  EXPECT_FALSE(made[0].second);
  EXPECT_FALSE(made[2].second);
  ui_test::FakeItem* second = made[3].second;
  EXPECT_EQ(inner(), second);

  // That one starves too, and then goes: the strip stays, no new one.
  second->room = false;
  following->poll(t0 + 12 * grace);
  following->poll(t0 + 13 * grace);
  ASSERT_EQ(kinds(), (std::vector<bool>{true, false, false, true, false}));
  manager = TrayManager{};
  following->poll(t0 + 13 * grace + milliseconds(500));
  EXPECT_EQ(made.size(), 5u);
  EXPECT_FALSE(made[3].second);
  EXPECT_EQ(inner(), made[4].second);
  inner()->click(false);
  EXPECT_TRUE(c.panelVisible());
  c.closePanel();
}

TEST_F(ControllerTest, OpeningWithoutAnAnchorStillShowsThePanel) {
  item->where.reset();
  item->click(false);
  ASSERT_TRUE(controller.panelVisible());
  EXPECT_EQ(panel_events(), std::vector<std::string>{R"({"type":"panel","open":true})"});
  const QScreen* screen = controller.panel()->screen();
  const QRect avail = screen->availableGeometry();
  EXPECT_EQ(controller.panel()->geometry(), placePanel(fallbackAnchor(avail), {340, 300}, avail, screen->geometry()));
}

TEST_F(ControllerTest, OpeningCollapsesListsAndClosingClearsPanelDrags) {
  store.setShowOutputs(true);
  store.setShowInputs(true);
  controller.openPanel();
  EXPECT_FALSE(store.showOutputs());
  EXPECT_FALSE(store.showInputs());
  store.setShowEq(true);
  store.setDragging(DragKey::master(), 0.4f);
  store.setDragging(DragKey::app("com.a"), 0.4f);
  store.setDragging(DragKey::eqPreamp(), 0.4f);
  controller.closePanel();
  EXPECT_FALSE(store.showEq());
  EXPECT_FALSE(store.dragging(DragKey::master()));
  EXPECT_FALSE(store.dragging(DragKey::app("com.a")));
  EXPECT_TRUE(store.dragging(DragKey::eqPreamp()));
}

TEST_F(ControllerTest, RefitsToContentKeepingTheTop) {
  controller.openPanel();
  const QRect opened = controller.panel()->geometry();
  content->hint = {340, 380};
  controller.apply(ui_test::demo_document());
  EXPECT_EQ(controller.panel()->geometry(), QRect(opened.x(), opened.y(), 340, 380));
  EXPECT_EQ(controller.target(), controller.panel()->geometry());
  content->hint = {340, 0};  // a zero fitting size leaves the frame
  controller.resizePanel(false);
  EXPECT_EQ(controller.panel()->geometry().height(), 380);
  // Revealing a list refits on the next turn of the loop.
  content->hint = {340, 420};
  store.setShowEq(true);
  ui_test::pump(20);
  EXPECT_EQ(controller.panel()->geometry().height(), 420);
}

TEST_F(ControllerTest, ARefitKeepsThePlacedFrameWhateverTheWindowSystemLastReported) {
  // An X11 window manager that takes a window in first reports it at 0,0
  // inside its own frame, the true place only after; a refit in between
  // (a height changed while the panel was closed) must not take that 0,0.
  controller.openPanel();
  const QRect placed = controller.panel()->geometry();
  ASSERT_GT(placed.x(), 0);
  controller.panel()->move(0, 0);
  content->hint = {340, 380};
  controller.apply(ui_test::demo_document());
  EXPECT_EQ(controller.panel()->geometry(), QRect(placed.topLeft(), QSize(340, 380)));
  controller.panel()->move(0, 0);
  content->hint = {340, 420};
  store.setShowEq(true);  // the queued refit of a revealed list
  ui_test::pump(20);
  EXPECT_EQ(controller.panel()->geometry(), QRect(placed.topLeft(), QSize(340, 420)));
}

// A refit that cuts into a running one (a second list revealed while the
// panel still grows for the first) goes on from where the window is: it
// never jumps back to where the cut one started. The animations' progress is
// set by hand, so the frames sampled do not depend on the machine's pace.
TEST_F(ControllerTest, ARefitCutByAnotherGoesOnFromWhereTheWindowIs) {
  controller.setAnimationsEnabled(true);
  controller.openPanel();
  const QRect opened = controller.panel()->geometry();
  auto running_refit = [this]() -> QPropertyAnimation* {
    for (auto* a : controller.findChildren<QPropertyAnimation*>())
      if (a->propertyName() == "geometry" && a->state() == QAbstractAnimation::Running) return a;
    return nullptr;
  };
  content->hint = {340, opened.height() + 100};
  controller.resizePanel(true);
  QPointer<QPropertyAnimation> first = running_refit();
  ASSERT_FALSE(first.isNull()) << "the refit is not animated";
  first->setCurrentTime(first->duration() / 2);
  const QRect cut = controller.panel()->geometry();
  ASSERT_GT(cut.height(), opened.height());
  ASSERT_LT(cut.height(), opened.height() + 100);

  content->hint = {340, opened.height() + 200};
  controller.resizePanel(true);
  QPointer<QPropertyAnimation> second = running_refit();
  ASSERT_FALSE(second.isNull()) << "the second refit is not animated";
  ASSERT_NE(second.data(), first.data());
  const QRect end(opened.topLeft(), QSize(340, opened.height() + 200));
  int last = cut.height();
  const int duration = second->duration();
  for (int t = 0; t <= duration; t += duration / 10) {
    second->setCurrentTime(t);  // the last step ends it
    const QRect now = controller.panel()->geometry();
    EXPECT_EQ(now.topLeft(), opened.topLeft()) << "at " << t << " ms";
    EXPECT_GE(now.height(), last) << "at " << t << " ms: back towards " << opened.height();
    EXPECT_LE(now.height(), end.height()) << "at " << t << " ms";
    last = now.height();
  }
  EXPECT_EQ(controller.panel()->geometry(), end);
  EXPECT_EQ(controller.target(), end);
}

TEST_F(ControllerTest, ATallPanelStaysUnderItsIconAndScrolls) {
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  item->where = QRect(avail.right() - 30, avail.top(), 24, 24);
  controller.openPanel();  // the content is made with the panel
  controller.closePanel();
  content->hint = {340, avail.height() * 2};
  controller.openPanel();
  const QRect room(avail.left(), avail.top() + 32, avail.width(), avail.height() - 32 - 4);
  EXPECT_EQ(controller.panel()->geometry().top(), room.top());
  EXPECT_EQ(controller.panel()->geometry().bottom(), room.bottom());
  content->hint = {340, avail.height() * 3};  // growing further: still capped
  controller.resizePanel(false);
  EXPECT_EQ(controller.panel()->geometry().top(), room.top());
  EXPECT_EQ(controller.panel()->geometry().bottom(), room.bottom());
  controller.closePanel();

  // The panel's own view is told the room, so its applications scroll.
  Controller plain(store);
  plain.setAnimationsEnabled(false);
  plain.setIndicator(&indicator);
  plain.setKeyTap(&tap);
  plain.setStatusItemFactory([this] {
    auto made = std::make_unique<ui_test::FakeItem>();
    made->where = item->where;
    return made;
  });
  plain.setup();
  plain.apply(ui_test::demo_document());
  plain.openPanel();
  auto* view = qobject_cast<PanelView*>(plain.panel()->content());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->maximumFittingHeight(), room.height());
  plain.closePanel();
}

TEST_F(ControllerTest, EscapeClosesOnlyWhileThePanelIsActive) {
  struct Other : QWidget {
    int escapes = 0;
    void keyPressEvent(QKeyEvent* e) override { escapes += e->key() == Qt::Key_Escape; }
  } other;
  other.show();
  other.activateWindow();
  controller.openPanel();
  ui_test::pump(500, [&] { return controller.panel()->isActiveWindow(); });
  ASSERT_TRUE(controller.panel()->isActiveWindow());

  // Escape while another window of ours is active passes through.
  controller.panel()->setAttribute(Qt::WA_DontShowOnScreen);
  QApplication::setActiveWindow(&other);
  ui_test::pump(20);
  if (!controller.panel()->isActiveWindow()) {
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&other, &esc);
    EXPECT_EQ(other.escapes, 1);
  }
  // Losing focus to another window of ours closes the panel; reopen it.
  controller.openPanel();
  QApplication::setActiveWindow(controller.panel());
  ui_test::pump(500, [&] { return controller.panel()->isActiveWindow(); });
  ASSERT_TRUE(controller.panelVisible());
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(controller.panel(), &esc);
  EXPECT_FALSE(controller.panelVisible());
}

TEST_F(ControllerTest, LosingFocusKeepsThePanelWhileOurMenuShows) {
  controller.openPanel();
  QMenu menu;
  menu.addAction(QStringLiteral("Item"));
  menu.popup(QPoint(100, 100));
  ui_test::pump(20);
  controller.closeUnlessMenuShown();
  EXPECT_TRUE(controller.panelVisible());
  menu.hide();
  ui_test::pump(20);
  controller.closeUnlessMenuShown();
  EXPECT_FALSE(controller.panelVisible());
  // The click that took the focus does not reopen it at once.
  item->click(false);
  EXPECT_FALSE(controller.panelVisible());
  item->click(false);
  EXPECT_TRUE(controller.panelVisible());
}

TEST_F(ControllerTest, RightClickMenuThenLeftClickStillToggles) {
  item->click(true);
  ASSERT_EQ(item->menus, 1);
  QMenu* menu = item->lastMenu;
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Settings…");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "Quit Quilvo");
  actions[0]->trigger();
  EXPECT_EQ(pages, std::vector<std::optional<QString>>{std::nullopt});
  menu->close();
  item->click(false);
  EXPECT_TRUE(controller.panelVisible());
  g_events.clear();
  actions[2]->trigger();
  EXPECT_EQ(g_events.back(), R"({"type":"quit"})");
}

TEST_F(ControllerTest, CommandTable) {
  struct Case {
    const char* text;
    bool opensSettings;
    std::optional<QString> page;
  };
  const Case cases[] = {
      {R"({"cmd":"openSettings","page":"devices"})", true, QStringLiteral("devices")},
      {R"({"cmd":"openSettings","page":null})", true, std::nullopt},
      {R"({"cmd":"openSettings","page":3})", true, std::nullopt},
      {R"({"cmd":"openSettings"})", true, std::nullopt},
      {R"({"cmd":"nothing"})", false, std::nullopt},
      {R"({"cmd":7})", false, std::nullopt},
      {R"(["togglePanel"])", false, std::nullopt},
      {R"({"cmd":"togglePanel")", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    pages.clear();
    command(c.text);
    if (c.opensSettings) {
      EXPECT_EQ(pages, std::vector<std::optional<QString>>{c.page}) << c.text;
    } else {
      EXPECT_TRUE(pages.empty()) << c.text;
    }
  }
  EXPECT_FALSE(controller.panelVisible());
  EXPECT_TRUE(panel_events().empty());
}

TEST_F(ControllerTest, TheShellNamesTheApplicationsFolder) {
  struct Case {
    const char* text;
    const char* folder;  // what the store holds after it
  };
  const Case cases[] = {
      {R"({"cmd":"applicationsFolder","path":"/tmp/w/bundles/Applications"})", "/tmp/w/bundles/Applications"},
      {R"({"cmd":"applicationsFolder","path":"Applications"})", "/tmp/w/bundles/Applications"},  // not absolute
      {R"({"cmd":"applicationsFolder","path":3})", "/tmp/w/bundles/Applications"},
      {R"({"cmd":"applicationsFolder"})", "/tmp/w/bundles/Applications"},
      {R"({"cmd":"applicationsFolder","path":"/Applications"})", "/Applications"},
  };
  for (const auto& c : cases) {
    command(c.text);
    EXPECT_EQ(store.applicationsFolder().toStdString(), c.folder) << c.text;
  }
  EXPECT_TRUE(pages.empty());
  EXPECT_FALSE(controller.panelVisible());
}

TEST_F(ControllerTest, ApplySetsAppearanceAndDrivesIndicatorAndKeys) {
  json j = ui_test::demo_json();
  j["appearance"] = "dark";
  j["settings"]["showIndicator"] = true;
  j["indicator"] = {{"seq", 5}, {"deviceName", "Desk"}, {"caption", "Soft"}, {"fraction", 0.5}, {"muted", false}};
  controller.apply(j.dump());
  EXPECT_TRUE(AppearanceManager::shared().isDark());
  EXPECT_EQ(indicator.lastSeq(), 5u);
  EXPECT_TRUE(indicator.visible());
  j["appearance"] = "automatic";
  controller.apply(j.dump());
  EXPECT_EQ(AppearanceManager::shared().mode(), "automatic");

  // Each state's rule reaches the tap: a soft-volume output is wanted, a
  // hardware one is not.
  auto* backend = static_cast<SimulatedKeyBackend*>(tap.backend());
  j["settings"]["displayVolumeKeys"] = true;
  j["permission"]["accessibility"] = true;
  j["master"]["hardware"] = false;
  controller.apply(j.dump());
  EXPECT_TRUE(backend->wanted);
  j["master"]["hardware"] = true;
  controller.apply(j.dump());
  EXPECT_FALSE(backend->wanted);
}

// Trust is read from the state document, as the desktop's grabber does.
struct DocumentTrust : SimulatedKeyBackend {
  explicit DocumentTrust(const Store& s) : store(s) {}
  bool trusted() override { return store.view() && store.view()->permission.accessibility; }
  const Store& store;
};

TEST(VolumeKeys, TrustGrantedBeforeStartTakesTheKeysWithTheFirstDocument) {
  ui_test::app();
  for (const bool trusted : {true, false}) {
    Store store;
    IndicatorController indicator;
    KeyTap tap;
    auto made = std::make_unique<DocumentTrust>(store);
    DocumentTrust* backend = made.get();
    tap.setBackend(std::move(made));
    Controller controller(store);
    controller.setIndicator(&indicator);
    controller.setKeyTap(&tap);
    controller.setStatusItemFactory([] { return std::make_unique<ui_test::FakeItem>(); });
    controller.setup();  // before any document, as at start
    json j = ui_test::demo_json();
    j["permission"]["accessibility"] = trusted;
    j["master"]["hardware"] = false;
    controller.apply(j.dump());
    // No turn of the event loop: taken at once, not at the 5 s retry.
    EXPECT_EQ(backend->installed(), trusted) << trusted;
    EXPECT_EQ(backend->wanted, trusted) << trusted;
    // Trust granted later is what the retry is for.
    EXPECT_EQ(tap.retrying(), !trusted) << trusted;
  }
}

TEST(VolumeKeys, WantedTable) {
  // A soft-volume output is settable too (the slider drives it): only
  // `hardware` tells the engine's rule apart.
  struct Case {
    bool keys, trusted, output, hardware, settable, wanted;
  };
  const Case cases[] = {
      {true, true, true, false, true, true},     // soft volume: taken
      {true, true, true, false, false, true},
      {true, true, true, true, true, false},     // hardware volume: the system's
      {false, true, true, false, true, false},   // the setting off
      {true, false, true, false, true, false},   // not trusted
      {true, true, false, false, false, false},  // no default output
  };
  for (const auto& c : cases) {
    json j = ui_test::demo_json();
    j["settings"]["displayVolumeKeys"] = c.keys;
    j["permission"]["accessibility"] = c.trusted;
    j["master"]["hardware"] = c.hardware;
    j["master"]["settable"] = c.settable;
    if (!c.output) j["master"]["deviceUid"] = nullptr;
    const auto view = decode_sound_view(j.dump()).view;
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(volumeKeysWanted(*view), c.wanted)
        << c.keys << c.trusted << c.output << c.hardware << c.settable;
  }
}

TEST_F(ControllerTest, DefaultContentIsThePanelView) {
  Controller plain(store);
  plain.setAnimationsEnabled(false);
  plain.setIndicator(&indicator);
  plain.setKeyTap(&tap);
  plain.apply(ui_test::demo_document());
  plain.openPanel();
  ASSERT_TRUE(plain.panelVisible());
  EXPECT_EQ(plain.panel()->width(), PanelWindow::kWidth);
  // The window takes the content's fitting height, not the height the
  // content would need at its narrowest.
  auto* view = qobject_cast<PanelView*>(plain.panel()->content());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(plain.panel()->height(), view->fittingSize().height());
  // Nothing the panel shows is cut off: every widget lies inside the window
  // and gets the height its wrapped text needs.
  QWidget* window = plain.panel();
  window->layout()->activate();
  QList<QWidget*> shown = view->findChildren<QWidget*>();
  shown.append(view);
  for (QWidget* w : shown) {
    if (!w->isVisibleTo(window) || w->size().isEmpty()) continue;
    const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    EXPECT_TRUE(window->rect().contains(r)) << w->metaObject()->className() << " at " << r.y() << "+" << r.height()
                                            << " in " << window->height();
    if (w->hasHeightForWidth()) {
      EXPECT_GE(w->height(), w->heightForWidth(w->width())) << w->metaObject()->className();
    }
  }
  plain.closePanel();
}

// Counts the layout requests and paints that reach a window or its children.
class WorkCounter : public QObject {
 public:
  explicit WorkCounter(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~WorkCounter() override { qApp->removeEventFilter(this); }
  int layouts = 0;
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      if (w == window_ || window_->isAncestorOf(w)) {
        if (event->type() == QEvent::LayoutRequest) ++layouts;
        if (event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest) ++paints;
      }
    }
    return false;
  }

 private:
  QWidget* window_;
};

TEST(IdlePanel, AnOpenPanelThatNothingChangesDoesNoWork) {
  for (const auto& path : ui_test::sample_documents()) {
    ui_test::OpenPanel open(ui_test::read_text(path));
    Controller& controller = open.controller;
    ASSERT_TRUE(controller.panelVisible());
    // Settled: shown, laid out and painted, then a tenth of a second of quiet.
    auto quiet = [&] {
      WorkCounter seen(controller.panel());
      ui_test::pump(100);
      return seen.layouts == 0 && seen.paints == 0;
    };
    quilvo_test::eventually(quiet, std::chrono::seconds(5));
    WorkCounter counter(controller.panel());
    ui_test::pump(1000);
    EXPECT_EQ(counter.layouts, 0) << path.filename();
    EXPECT_EQ(counter.paints, 0) << path.filename();
    controller.closePanel();
  }
}

}  // namespace
