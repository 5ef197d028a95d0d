// What each view of the panel shows for small documents, and what its
// controls send.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>

#include "look/palette.hpp"
#include "panel/app_row.hpp"
#include "panel/apps_section.hpp"
#include "panel/call_banner.hpp"
#include "panel/device_list.hpp"
#include "panel/eq_row.hpp"
#include "panel/footer.hpp"
#include "panel/master_slider.hpp"
#include "panel/mic_card.hpp"
#include "panel/sound_card.hpp"
#include "panel_fixture.hpp"

namespace panel_test {
namespace {

using namespace quilvo_ui;

// Returns the colour object's address, so checks compare which palette role a widget uses rather
// than its resolved colour. They pass only if each Palette and Fixed accessor returns the same
// object on every call.
const DynamicColor* role(const DynamicColor& c) { return &c; }

// Returns the first row with the key, or nullptr when no row has it.
AppRowView* row_of(const Panel& p, const std::string& key) {
  for (AppRowView* r : p.find<AppsSection>()->rows())
    if (r->app().key == key) return r;
  return nullptr;
}

// The widget's rectangle in the view's coordinates, with its origin mapped through all parents, so
// gaps between cards in different containers can be measured.
QRect in_panel(const Panel& p, QWidget* w) { return QRect(w->mapTo(p.view.get(), QPoint(0, 0)), w->size()); }

// Separators become "---" so a whole menu can be compared as one list.
std::vector<std::string> menu_titles(QMenu* m) {
  std::vector<std::string> out;
  for (QAction* a : m->actions()) out.push_back(a->isSeparator() ? "---" : a->iconText().toStdString());
  return out;
}

// Returns nullptr when no action has the title, which tests use to assert that an entry is absent.
QAction* action_named(QMenu* m, const QString& title) {
  for (QAction* a : m->actions())
    if (a->iconText() == title) return a;
  return nullptr;
}

// ---------------------------------------------------------------- root

TEST(PanelRoot, WaitingWithdrawnAndNormal) {
  EventLog log;
  // Without a document the footer and sound card stay hidden and the panel is 340 by 144: 120 plus
  // 24, matching the 12 pt margin above and below.
  Panel waiting(std::nullopt);
  waiting.fit();
  EXPECT_FALSE(waiting.find<Footer>()->isVisible());
  EXPECT_FALSE(waiting.find<SoundCard>()->isVisible());
  EXPECT_EQ(waiting.view->fittingSize(), QSize(340, 120 + 24));

  json doc = normal_doc();
  // A blocked entry puts the panel in its withdrawn state: only the blocked card and the footer
  // show.
  doc["settingsExtra"]["blocked"] = {{"message", "Withdrawn."}, {"url", nullptr}};
  Panel withdrawn(doc);
  EXPECT_TRUE(withdrawn.find<BlockedCard>()->isVisible());
  EXPECT_TRUE(withdrawn.find<Footer>()->isVisible());
  for (QWidget* card : std::vector<QWidget*>{withdrawn.find<SoundCard>(), withdrawn.find<AppsSection>(),
                                             withdrawn.find<MicCard>(), withdrawn.find<CallBanner>()})
    EXPECT_FALSE(card->isVisible()) << card->metaObject()->className();
}

TEST(PanelRoot, GapsWithAndWithoutTheCallBanner) {
  EventLog log;
  Panel panel;  // with a call
  // The default document has a call, so the banner sits between the sound card and the apps.
  const QRect sound = in_panel(panel, panel.find<SoundCard>());
  const QRect banner = in_panel(panel, panel.find<CallBanner>());
  const QRect apps = in_panel(panel, panel.find<AppsSection>());
  const QRect mic = in_panel(panel, panel.find<MicCard>());
  const QRect footer = in_panel(panel, panel.find<Footer>());
  // With 12 pt margins the card starts at (12, 12) and is 340 - 2 * 12 = 316 wide.
  EXPECT_EQ(sound.topLeft(), QPoint(12, 12));
  EXPECT_EQ(sound.width(), 316);
  // QRect bottoms are inclusive, so top - bottom - 1 counts the empty rows between two widgets.
  // That gives 10 around the banner, 16 before the mic card, none before the footer and 12 below
  // it.
  EXPECT_EQ(banner.top() - sound.bottom() - 1, 10);
  EXPECT_EQ(apps.top() - banner.bottom() - 1, 10);
  EXPECT_EQ(mic.top() - apps.bottom() - 1, 16);
  EXPECT_EQ(footer.top() - mic.bottom() - 1, 0);
  EXPECT_EQ(panel.view->height() - footer.bottom() - 1, 12);

  json doc = normal_doc();
  doc["call"] = nullptr;
  panel.apply(doc);
  EXPECT_FALSE(panel.find<CallBanner>()->isVisible());
  // Without the banner the apps follow the sound card at the 16 pt gap, not at 10.
  EXPECT_EQ(in_panel(panel, panel.find<AppsSection>()).top() - in_panel(panel, panel.find<SoundCard>()).bottom() - 1,
            16);
}

TEST(PanelRoot, LongTextsNeverWidenThePanel) {
  EventLog log;
  json doc = normal_doc();
  const std::string long_name(400, 'W');
  doc["master"]["deviceName"] = long_name;
  doc["apps"][0]["name"] = long_name;
  // A 60-letter word, a space and a 300-letter word. The detail must break and grow, while the
  // 400-letter names must be cut to one line.
  doc["call"]["detail"] = std::string(60, 'x') + " " + std::string(300, 'y');
  // Clears the blocked entry so the normal cards are shown.
  doc["settingsExtra"]["blocked"] = nullptr;
  Panel panel(doc);
  EXPECT_EQ(panel.view->width(), 340);
  auto* card = panel.find<SoundCard>();
  EXPECT_EQ(card->deviceName()->shownText().right(1), QStringLiteral("…")) << "one line, elided";
  // The right edge is at most 314: the 12 pt panel margin plus a further 14 inside the card.
  EXPECT_LE(in_panel(panel, card->deviceName()).right(), 340 - 12 - 14);
  auto* banner = panel.find<CallBanner>();
  EXPECT_GT(banner->detailText()->height(), 3 * banner->detailText()->fontMetrics().height()) << "wraps, grows";
}

// Wrapped texts inside button rows: each row is as tall as its text, no line
// is cut or drawn over the one above, and the panel is the sum of its parts.
TEST(PanelRoot, WrappedRowTextsTakeTheirFullHeight) {
  EventLog log;
  json doc = normal_doc();
  const std::string words = "a long text of many words that wraps onto several lines inside its row";
  doc["call"] = nullptr;
  doc["master"]["deviceCaption"] = "Built-in · " + words;
  for (auto& d : doc["outputs"]) d["caption"] = "USB · " + words;
  doc["mic"]["muted"] = true;
  doc["mic"]["label"] = "Microphone Muted by " + words;
  doc["mic"]["hint"] = "Ctrl+Alt+M to unmute all, " + words;
  doc["apps"] = json::array({doc["apps"][0]});  // short enough for the screen with a list open
  Panel panel(doc);

  // Height the text needs at the width it was given, by the font's metrics.
  auto needed = [](Text* t) {
    const QFontMetrics fm(t->font());
    // Wrapped height at the width the layout gave, with an unbounded box height so nothing is cut.
    return fm.boundingRect(QRect(0, 0, t->width(), 100000), Qt::TextWordWrap, t->text()).height();
  };
  // Each checked text must wrap to at least two lines, be at least as tall as its wrapped text and
  // lie wholly inside its row. That way it neither cuts a line nor overlaps the line above. The
  // first check guards the test itself, since a one-line sample would prove nothing.
  auto check = [&](Text* t, QWidget* row, const char* what) {
    const QRect text = in_panel(panel, t), box = in_panel(panel, row);
    EXPECT_GE(needed(t), 2 * t->fontMetrics().height()) << what << ": the sample wraps";
    EXPECT_GE(t->height(), needed(t)) << what;
    EXPECT_GE(text.top(), box.top()) << what << ": not drawn over the line above";
    EXPECT_LE(text.bottom(), box.bottom()) << what;
  };
  auto* sound = panel.find<SoundCard>();
  auto* mic = panel.find<MicCard>();
  check(sound->deviceCaption(), sound->outputRow(), "output caption");
  check(mic->statusText(), mic->inputRow(), "microphone label");
  check(mic->hintText(), mic->inputRow(), "microphone hint");
  // Inside the mic card the label, the device name and the hint stack in that order without
  // overlapping.
  EXPECT_LE(in_panel(panel, mic->statusText()).bottom(), in_panel(panel, mic->nameText()).top());
  EXPECT_LE(in_panel(panel, mic->nameText()).bottom(), in_panel(panel, mic->hintText()).top());

  // The footer at its own height: no room left over gathers around it.
  const auto sum_of_parts = [&] {
    // There is no banner term because the call is cleared. The gaps and margins match the gap
    // test, and the footer counts at its size hint, so any spare height handed to the footer
    // breaks the equality.
    return 12 + sound->height() + 16 + panel.find<AppsSection>()->height() + 16 + mic->height() +
           panel.find<Footer>()->sizeHint().height() + 12;
  };
  EXPECT_EQ(panel.view->fittingSize().height(), sum_of_parts());
  EXPECT_EQ(in_panel(panel, panel.find<Footer>()).top(), in_panel(panel, mic).bottom() + 1);

  // Opening the output list grows the sound card. Each device row's caption gets the same checks,
  // and the total must still be the plain sum.
  panel.store.setShowOutputs(true);
  panel.fit();
  for (DeviceRowButton* row : sound->outputs()->rows()) check(row->captionText(), row, "device caption");
  EXPECT_EQ(panel.view->fittingSize().height(), sum_of_parts());
}

TEST(PanelRoot, ATallPanelFitsTheScreenAndItsAppsScroll) {
  EventLog log;
  json doc = normal_doc();
  doc["call"] = nullptr;
  const json app = doc["apps"][0];
  doc["apps"] = json::array();
  // Thirty apps, far more than the screen can show.
  for (int i = 0; i < 30; ++i) doc["apps"].push_back(app_json("app." + std::to_string(i), "App " + std::to_string(i)));
  Panel panel(doc);
  // The panel is capped at the screen's available height less 4.
  const int room = QGuiApplication::primaryScreen()->availableGeometry().height() - 4;
  EXPECT_EQ(panel.view->fittingSize().height(), room);

  auto* apps = panel.find<AppsSection>();
  // The scroll area two parent levels above the section.
  auto* scroll = qobject_cast<QScrollArea*>(apps->parentWidget()->parentWidget());
  ASSERT_NE(scroll, nullptr);
  // Only the app list scrolls. The sound card stays at the top margin, the mic card keeps its 16
  // pt gap below the scroll area, and the footer ends 12 pt above the capped bottom.
  EXPECT_EQ(in_panel(panel, panel.find<SoundCard>()).top(), 12) << "the Sound card stays reachable";
  const QRect mic = in_panel(panel, panel.find<MicCard>());
  EXPECT_EQ(mic.top() - in_panel(panel, scroll).bottom() - 1, 16);
  EXPECT_EQ(in_panel(panel, panel.find<Footer>()).bottom(), room - 12 - 1);

  // The last application scrolls into view.
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // At the maximum scroll value the last row must lie wholly inside the viewport, so the scroll
  // range covers every row.
  bar->setValue(bar->maximum());
  AppRowView* last = apps->rows().back();
  const QRect seen(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(seen));

  // With few applications again nothing scrolls and the panel shrinks to fit.
  panel.apply(normal_doc());
  EXPECT_LT(panel.view->fittingSize().height(), room);
  EXPECT_EQ(bar->maximum(), 0);
  // The scroll area shrinks back to the section's height rather than keeping its tall size.
  EXPECT_EQ(scroll->height(), apps->height());
}

// ---------------------------------------------------------------- output card and device lists

TEST(DeviceListView, ConnectedRowsCaptionsAndSelection) {
  EventLog log;
  json doc = normal_doc();
  // A disconnected output is dropped from the list entirely, leaving two rows.
  doc["outputs"][1]["connected"] = false;  // the USB headset is gone
  Panel panel(doc);
  auto* card = panel.find<SoundCard>();
  // The list starts closed. Clicking the output row opens it and hides that row, while the EQ row
  // stays shown.
  EXPECT_FALSE(card->outputs()->isVisible());
  click(card->outputRow());
  panel.fit();
  EXPECT_TRUE(panel.store.showOutputs());
  EXPECT_TRUE(card->outputs()->isVisible());
  EXPECT_FALSE(card->outputRow()->isVisible());
  EXPECT_TRUE(card->eqRow()->isVisible());

  const auto rows = card->outputs()->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->nameText()->text(), "MacBook Pro Speakers");
  EXPECT_EQ(rows[1]->captionText()->text(), "Bluetooth · Never auto-select");
  EXPECT_TRUE(rows[0]->checkmark()->isVisible());
  EXPECT_FALSE(rows[1]->checkmark()->isVisible());
  // The selected first row gets the list fill and the accent badge; the other row gets a clear
  // fill and the plain badge.
  EXPECT_EQ(role(rows[0]->fill()), role(Palette::listFill()));
  EXPECT_EQ(role(rows[1]->fill()), role(Fixed::clear()));
  EXPECT_EQ(role(rows[0]->badge()->fill()), role(Palette::accent()));
  EXPECT_EQ(role(rows[1]->badge()->fill()), role(Palette::badgeFill()));

  click(card->outputs()->settingsButton());
  EXPECT_EQ(log.last(), (json{{"type", "openPane"}, {"pane", "sound"}}));
  EXPECT_TRUE(panel.store.showOutputs()) << "the Sound Settings link leaves the list open";

  // Picking the current device is not skipped: it still sends setOutput and closes the list.
  click(rows[0]);  // the selected one: still sent, still closes
  EXPECT_EQ(log.last(), (json{{"type", "setOutput"}, {"uid", "BuiltInSpeakerDevice"}}));
  EXPECT_FALSE(panel.store.showOutputs());
  EXPECT_TRUE(card->outputRow()->isVisible());

  panel.store.setShowOutputs(true);
  panel.fit();
  click(card->outputs()->doneButton());
  EXPECT_FALSE(panel.store.showOutputs());

  // With no connected output the list has no rows at all.
  for (json& o : doc["outputs"]) o["connected"] = false;
  panel.apply(doc);
  EXPECT_TRUE(card->outputs()->rows().empty());
}

TEST(DeviceListView, InputListPicksSetInput) {
  EventLog log;
  Panel panel;
  auto* mic = panel.find<MicCard>();
  click(mic->inputRow());
  panel.fit();
  EXPECT_TRUE(panel.store.showInputs());
  // While the input list is open the mute button is hidden. Choosing a row sends setInput, closes
  // the list and brings the button back.
  EXPECT_FALSE(mic->muteButton()->isVisible()) << "the picker takes the mute button's place";
  click(mic->inputs()->rows().at(1));
  EXPECT_EQ(log.last(),
            (json{{"type", "setInput"}, {"uid", "AppleUSBAudioEngine:Acme:USB Headset:1100000:2,1"}}));
  EXPECT_FALSE(panel.store.showInputs());
  EXPECT_TRUE(mic->muteButton()->isVisible());
}

TEST(OutputCard, RowTextsAndAccessibility) {
  EventLog log;
  Panel panel;
  auto* card = panel.find<SoundCard>();
  EXPECT_EQ(card->deviceName()->text(), "MacBook Pro Speakers");
  EXPECT_EQ(card->deviceCaption()->text(), "Built-in");
  EXPECT_EQ(card->outputBadge()->symbol(), "laptopcomputer");
  // The accessible name joins the device name with the action the row performs.
  EXPECT_EQ(card->outputRow()->accessibleName(), "Output: MacBook Pro Speakers. Choose another output");
}

// ---------------------------------------------------------------- master slider

TEST(MasterSliderView, SymbolsColoursAndAccessibility) {
  EventLog log;
  Store store;
  MasterSlider slider(store);
  slider.resize(288, 26);
  struct Case {
    float fraction;
    bool muted;
    const char* symbol;
  };
  // Level 0 shows the slash, levels below 0.5 the one-wave symbol, and 0.5 and above the two-wave
  // one. Mute wins over any level, as the muted 0.8 case shows.
  for (const Case& c : std::vector<Case>{{0.0f, false, "speaker.slash.fill"},
                                         {0.49f, false, "speaker.wave.1.fill"},
                                         {0.5f, false, "speaker.wave.2.fill"},
                                         {0.8f, true, "speaker.slash.fill"}}) {
    Master m;
    m.fraction = c.fraction;
    m.muted = c.muted;
    m.deviceName = "Desk";
    slider.apply(m);
    EXPECT_EQ(slider.symbolName(), c.symbol) << c.fraction;
  }

  // The accessibility interface reports the slider role and a name built from the applied device
  // name.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&slider);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Slider);
  EXPECT_EQ(a->text(QAccessible::Name), "Volume, Desk");
  // The last applied state is muted, so the last action offered is Unmute.
  EXPECT_EQ(a->actionInterface()->actionNames().last(), "Unmute");

  struct Step {
    float from;
    bool up;
    float sent;
    const char* value;
  };
  // Each step moves 0.0625 from the applied level, clamped: 0.5 gives 0.5625, 0.97 gives 1, 0.03
  // gives 0, 0.125 gives 0.1875. The value text rounds the applied level, so 0.125 reads 13
  // percent. Each step sends one setMaster and leaves no drag entry.
  for (const Step& s : std::vector<Step>{{0.5f, true, 0.5625f, "50 percent"},
                                         {0.97f, true, 1.0f, "97 percent"},
                                         {0.03f, false, 0.0f, "3 percent"},
                                         {0.125f, true, 0.1875f, "13 percent"}}) {
    Master m;
    m.fraction = s.from;
    slider.apply(m);
    EXPECT_EQ(a->text(QAccessible::Value), s.value);
    log.clear();
    a->actionInterface()->doAction(s.up ? QAccessibleActionInterface::increaseAction()
                                        : QAccessibleActionInterface::decreaseAction());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.last()["type"], "setMaster");
    EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), s.sent);
    EXPECT_TRUE(store.dragging().empty());
  }
  // The mute action is looked up by name and sends a bare toggle.
  a->actionInterface()->doAction("Mute");
  EXPECT_EQ(log.last(), (json{{"type", "toggleMasterMute"}}));
}

// ---------------------------------------------------------------- call banner and applications

TEST(CallBannerView, ShowsTheEngineTexts) {
  EventLog log;
  Panel panel;
  auto* banner = panel.find<CallBanner>();
  // The banner shows the document's title and detail text unchanged.
  EXPECT_EQ(banner->titleText()->text(), "On a call · Zoom");
  EXPECT_EQ(banner->detailText()->text(), "Music lowered to 30% until the call ends.");
}

TEST(AppsSectionView, EmptyReasonsChooseTheBody) {
  EventLog log;
  struct Case {
    json empty;
    bool withApps;
    const char* body;  // "permission", "none" or "list"
    std::size_t rows;
  };
  // Only exact strings select a card; the capitalised form and the unknown "later" fall back to
  // the list. permission hides the rows even when apps are present. Null with no apps gives an
  // empty list, not the none card.
  for (const Case& c : std::vector<Case>{{"permission", true, "permission", 0},
                                         {"none", false, "none", 0},
                                         {"Permission", true, "list", 5},
                                         {"later", true, "list", 5},
                                         {nullptr, false, "list", 0}}) {
    SCOPED_TRACE(c.empty.dump());
    json doc = normal_doc();
    doc["empty"] = c.empty;
    if (!c.withApps) doc["apps"] = json::array();
    Panel panel(doc);
    auto* s = panel.find<AppsSection>();
    EXPECT_EQ(s->permissionCard()->isVisible(), std::string(c.body) == "permission");
    EXPECT_EQ(s->noAppsCard()->isVisible(), std::string(c.body) == "none");
    EXPECT_EQ(s->list()->isVisible(), std::string(c.body) == "list");
    EXPECT_EQ(s->rows().size(), c.rows);
  }

  Panel panel;
  auto* s = panel.find<AppsSection>();
  // The no-apps card has no button, while the permission card's button opens the audio pane.
  EXPECT_EQ(s->noAppsCard()->button(), nullptr);
  EXPECT_EQ(s->permissionCard()->titleText()->text(), "Let Quilvo adjust app audio");
  json doc = normal_doc();
  doc["empty"] = "permission";
  panel.apply(doc);
  log.clear();
  click(s->permissionCard()->button());
  EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "openPane"}, {"pane", "audio"}}}));
}

TEST(AppRowViewStates, BadgesColoursAndMute) {
  EventLog log;
  Panel panel;
  struct Case {
    const char* key;
    bool dot, ducked, arrow, amber, muted;
  };
  // Rows are named by their position in the default document: index 0 is ducked, 3 is on the call,
  // 2 is routed elsewhere with amber level text, and 4 is muted. Muting dims the row to 0.6 and
  // turns the symbol into a red slash. The button name, menu entry and fader value switch to their
  // unmute or Muted forms.
  for (const Case& c : std::vector<Case>{{"org.mozilla.firefox", false, true, false, false, false},
                                         {"us.zoom.xos", true, false, false, false, false},
                                         {"org.videolan.vlc", false, false, true, true, false},
                                         {"com.apple.Safari", false, false, false, false, true}}) {
    SCOPED_TRACE(c.key);
    AppRowView* row = row_of(panel, c.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->callDot()->isVisible(), c.dot);
    EXPECT_EQ(row->duckedBadge()->isVisible(), c.ducked);
    EXPECT_EQ(row->routeArrow()->isVisible(), c.arrow);
    EXPECT_EQ(role(row->levelText()->color()), role(c.amber ? Palette::amberText() : Palette::primary()));
    EXPECT_DOUBLE_EQ(row->rowOpacity(), c.muted ? 0.6 : 1.0);
    EXPECT_EQ(row->muteSymbol()->name(), c.muted ? "speaker.slash.fill" : "speaker.wave.2.fill");
    EXPECT_EQ(role(row->muteSymbol()->color()), role(c.muted ? Palette::redText() : Palette::secondary()));
    EXPECT_EQ(row->muteButton()->accessibleName().toStdString(),
              std::string(c.muted ? "Unmute " : "Mute ") + row->app().name);
    // Built without outputs, only to read the mute entry's title.
    std::unique_ptr<QMenu> menu(makeAppMenu(row->app(), {}));
    EXPECT_NE(action_named(menu.get(), c.muted ? "Unmute" : "Mute"), nullptr);
    EXPECT_EQ(row->fader()->accessibleValue(), c.muted ? "Muted" : QString::number(row->app().percent) + " percent");
    log.clear();
    click(row->muteButton());
    EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "toggleAppMute"}, {"key", c.key}}}));
  }
  QTextDocument tip;
  // The tooltip is HTML, so it is read back as plain text.
  tip.setHtml(row_of(panel, "org.videolan.vlc")->routeArrow()->toolTip());
  EXPECT_EQ(tip.toPlainText(), "Plays on USB Headset");
}

TEST(AppMenuView, RouteCheckmarksAndEvents) {
  EventLog log;
  Panel panel;
  const json doc = normal_doc();
  // outputs and app come from the store's current view, so each menu is built from the same data
  // the panel shows.
  std::vector<DeviceRow> outputs = panel.store.view()->outputs;
  AppRow app = panel.store.view()->apps.at(0);
  struct Case {
    std::optional<std::string> route;
    int checked;  // -1: none, 0: Follow System Output, n: the n-th device
  };
  // checked counts positions after the disabled title: 0 is Follow System Output and n is the n-th
  // device. A route to a uid not among the outputs checks nothing.
  for (const Case& c : std::vector<Case>{{std::nullopt, 0},
                                         {"BuiltInSpeakerDevice", 1},
                                         {"00-11-22-33-44-55:output", 3},
                                         {"gone-device", -1}}) {
    app.route = c.route;
    std::unique_ptr<QMenu> menu(makeAppMenu(app, outputs));
    std::vector<int> with_icon;
    const auto actions = menu->actions();
    // Actions 1 to outputs + 1 are the Follow entry and the devices; a non-null icon marks the
    // checked one.
    for (int i = 1; i <= static_cast<int>(outputs.size()) + 1; ++i)
      if (!actions[i]->icon().isNull()) with_icon.push_back(i - 1);
    EXPECT_EQ(with_icon, c.checked < 0 ? std::vector<int>{} : std::vector<int>{c.checked});
  }

  // With no outputs the menu keeps its title, the Follow entry and the fixed actions, with a
  // separator between groups.
  std::unique_ptr<QMenu> bare(makeAppMenu(app, {}));
  EXPECT_EQ(menu_titles(bare.get()), (std::vector<std::string>{"Output for Firefox", "Follow System Output", "---",
                                                               "Reset to 100%", "Mute", "---", "Hide from List"}));
  EXPECT_FALSE(bare->actions()[0]->isEnabled());

  std::unique_ptr<QMenu> menu(makeAppMenu(app, outputs));
  const std::string key = app.key;
  struct Pick {
    QString title;
    json event;
  };
  // Follow System Output sends setAppRoute without a uid, while a device entry sends it with that
  // device's uid.
  for (const Pick& p : std::vector<Pick>{
           {"Follow System Output", {{"type", "setAppRoute"}, {"key", key}}},
           {"USB Headset",
            {{"type", "setAppRoute"}, {"key", key}, {"uid", "AppleUSBAudioEngine:Acme:USB Headset:1100000:2,1"}}},
           {"Reset to 100%", {{"type", "resetApp"}, {"key", key}}},
           {"Mute", {{"type", "toggleAppMute"}, {"key", key}}},
           {"Hide from List", {{"type", "hideApp"}, {"key", key}, {"hidden", true}}}}) {
    log.clear();
    action_named(menu.get(), p.title)->trigger();
    EXPECT_EQ(log.all(), std::vector<json>{p.event}) << p.title.toStdString();
  }
}

TEST(AppMenuView, OnlyConnectedOutputsAreOffered) {
  EventLog log;
  json doc = normal_doc();
  doc["outputs"][1]["connected"] = false;
  Panel panel(doc);
  // Index 2 is routed to the output disconnected above.
  AppRowView* row = row_of(panel, "org.videolan.vlc");  // routed to the disconnected headset
  // A real context-menu event, so the row builds and keeps the menu it shows.
  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5), row->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(row, &e);
  ASSERT_NE(row->menu(), nullptr);
  EXPECT_EQ(action_named(row->menu(), "USB Headset"), nullptr);
  int checked = 0;
  for (QAction* a : row->menu()->actions()) checked += !a->icon().isNull();
  // The route names a device that is not offered, so no entry, not even Follow, is checked.
  EXPECT_EQ(checked, 0);

  // The open menu survives the next documents.
  QPointer<QMenu> open = row->menu();
  doc["apps"][2]["label"] = "151%";
  panel.apply(doc);
  panel.apply(normal_doc());
  // The guarded pointer would read null had either document deleted the open menu.
  EXPECT_FALSE(open.isNull());
  open->close();
}

TEST(AppFaderView, AccessibilitySteps) {
  EventLog log;
  Store store;
  AppFader fader(store);
  struct Case {
    float fill;
    std::int64_t percent;
    bool ducked;
    bool up;
    float sent;
  };
  // Each sent value is 0.0375 from the start, clamped: 0.75 gives 0.7875, 0.98 gives 1, 0.02 gives
  // 0. In ducked rows the start is not the lowered fill but the stored percent's position. These
  // values put that position at 0.9 for 160% and 0.75 for 100%.
  for (const Case& c : std::vector<Case>{
           {0.98f, 100, false, true, 1.0f},
           {0.02f, 100, false, false, 0.0f},
           {0.75f, 100, false, true, 0.7875f},
           // Ducked to 48 % of 160 %: the step starts at the stored 160 %.
           {0.36f, 160, true, true, 0.9375f},
           {0.225f, 100, true, false, 0.7125f},
       }) {
    AppRow app;
    app.key = "k";
    app.name = "Player";
    app.fill = c.fill;
    app.percent = c.percent;
    app.ducked = c.ducked;
    fader.apply(app);
    log.clear();
    if (c.up) {
      fader.accessibilityIncrement();
    } else {
      fader.accessibilityDecrement();
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), c.sent) << c.fill << (c.ducked ? " ducked" : "");
  }
  EXPECT_EQ(fader.accessibleLabel(), "Player volume");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&fader);
  ASSERT_NE(a, nullptr);
  // The value text comes from the last applied percent, 100.
  EXPECT_EQ(a->text(QAccessible::Value), "100 percent");
  EXPECT_TRUE(store.dragging().empty());
}

TEST(AppRowViewStates, MarkupInNamesIsShownLiterally) {
  EventLog log;
  const std::string name = "<img src=x>&<b>y</b>";
  json doc = normal_doc();
  // Index 4 is the row looked up below. Index 2's route name and the second output's name feed the
  // tooltip and the menu.
  doc["apps"][4]["name"] = name;
  doc["apps"][2]["routeName"] = name;
  doc["outputs"][1]["name"] = name;
  Panel panel(doc);
  AppRowView* row = row_of(panel, "com.apple.Safari");
  EXPECT_EQ(row->nameText()->text().toStdString(), name);
  // Taken out of the panel and widened to 600 so the name shows whole; invalidate and activate
  // apply the new width at once.
  row->setParent(nullptr);  // wide enough that nothing is elided
  row->resize(600, 40);
  row->layout()->invalidate();
  row->layout()->activate();
  EXPECT_EQ(row->nameText()->shownText().toStdString(), name);
  QTextDocument tip;
  tip.setHtml(row_of(panel, "org.videolan.vlc")->routeArrow()->toolTip());
  // The tooltip is HTML, so the markup must come back as literal text rather than as tags.
  EXPECT_EQ(tip.toPlainText().toStdString(), "Plays on " + name);
  std::unique_ptr<QMenu> menu(makeAppMenu(row->app(), panel.store.view()->outputs));
  const auto titles = menu_titles(menu.get());
  EXPECT_EQ(titles[0], "Output for " + name);
  // Entry 3 follows the title, Follow and the first device, so it is the second output, renamed
  // above.
  EXPECT_EQ(titles[3], name);
}

// ---------------------------------------------------------------- microphone card

TEST(MicCardView, MutedLiveAndIdle) {
  EventLog log;
  struct Case {
    bool muted, live;
    const DynamicColor* card;
    const DynamicColor* badge;
    const char* symbol;
    const DynamicColor* symbolColor;
    const DynamicColor* label;
    QFont::Weight weight;
    double nameSize;
    const char* button;
    const DynamicColor* buttonFill;
  };
  // Muted takes the red set and a 13 pt name, live unmuted goes green, and idle uses secondary
  // colours at normal weight. Only muted turns the button into Unmute with a red fill.
  const std::vector<Case> cases = {
      {true, true, &Palette::redTint(), &Palette::red(), "mic.slash.fill", &Fixed::white(), &Palette::redText(),
       QFont::DemiBold, 13, "Unmute", &Palette::red()},
      {false, true, &Palette::cardFill(), &Palette::green(), "mic.fill", &Fixed::white(), &Palette::greenText(),
       QFont::DemiBold, 14, "Mute", &Palette::subtleFill()},
      {false, false, &Palette::cardFill(), &Palette::badgeFill(), "mic.fill", &Palette::secondary(),
       &Palette::secondary(), QFont::Normal, 14, "Mute", &Palette::subtleFill()},
  };
  Panel panel;
  auto* mic = panel.find<MicCard>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.muted ? "muted" : "") + (c.live ? " live" : ""));
    json doc = normal_doc();
    doc["mic"]["muted"] = c.muted;
    doc["mic"]["live"] = c.live;
    panel.apply(doc);
    EXPECT_EQ(role(mic->fill()), c.card);
    EXPECT_EQ(role(mic->badge()->fill()), c.badge);
    EXPECT_EQ(mic->badge()->symbol(), c.symbol);
    EXPECT_EQ(role(mic->badge()->symbolColor()), c.symbolColor);
    EXPECT_EQ(role(mic->statusText()->color()), c.label);
    EXPECT_EQ(mic->statusText()->textWeight(), c.weight);
    EXPECT_EQ(mic->nameText()->textSize(), c.nameSize);
    EXPECT_EQ(mic->muteButton()->label()->text(), c.button);
    EXPECT_EQ(role(mic->muteButton()->fill()), c.buttonFill);
  }
  EXPECT_EQ(mic->inputRow()->accessibleName(), "Microphone: MacBook Pro Microphone. Choose another input");

  json doc = normal_doc();
  EXPECT_FALSE(mic->hintText()->isVisible());
  // Card height before any hint, kept for the comparison after the hint appears.
  const int two_lines = mic->height();
  doc["mic"]["hint"] = "Ctrl+Alt+M to unmute all";
  panel.apply(doc);
  EXPECT_TRUE(mic->hintText()->isVisible());
  EXPECT_GT(mic->height(), two_lines);
  // The hint is whole: one line inside the card, at the height it needs.
  const Text* hint = mic->hintText();
  // Walks from the hint up to the card; each widget must lie wholly inside its parent, so no
  // ancestor clips the hint.
  for (const QWidget* w = hint; w != mic; w = w->parentWidget())
    EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry())) << w->metaObject()->className();
  EXPECT_GE(hint->height(), hint->heightForWidth(hint->width()));
  // The same height at its own width as at 1000 means the hint does not wrap.
  EXPECT_EQ(hint->heightForWidth(hint->width()), hint->heightForWidth(1000)) << "one line";

  log.clear();
  click(mic->muteButton());
  EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "toggleMic"}}}));
  // An unavailable microphone disables only the mute button; the input row still opens the list.
  doc["mic"]["available"] = false;
  panel.apply(doc);
  log.clear();
  EXPECT_FALSE(mic->muteButton()->isEnabled());
  click(mic->muteButton());
  EXPECT_EQ(log.size(), 0u);
  click(mic->inputRow());
  EXPECT_TRUE(panel.store.showInputs()) << "the input row stays usable";
}

// ---------------------------------------------------------------- equaliser row

TEST(EqRowView, SubtitleSwitchHeaderAndMenu) {
  EventLog log;
  json doc = normal_doc();  // enabled, "Bass Boost"
  Panel panel(doc);
  auto* eq = panel.find<EqRow>();
  EXPECT_EQ(eq->subtitle()->text(), "Bass Boost");
  EXPECT_EQ(role(eq->badge()->fill()), role(Palette::blue()));
  EXPECT_TRUE(eq->toggle()->isChecked());
  EXPECT_FALSE(eq->details()->isVisible());

  // The switch only sends eqEnabled. It stays on until a document says off, and it does not open
  // the row.
  click(eq->toggle());
  EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "eqEnabled"}, {"on", false}}}));
  EXPECT_TRUE(eq->toggle()->isChecked()) << "the switch waits for the next document";
  EXPECT_FALSE(panel.store.showEq()) << "the switch does not fold the row";

  // Clicking the header at this point toggles the details open, and the second click closes them.
  click(eq->header(), QPointF(60, eq->header()->height() / 2.0));
  panel.fit();
  EXPECT_TRUE(panel.store.showEq());
  EXPECT_TRUE(eq->details()->isVisible());
  click(eq->header(), QPointF(60, eq->header()->height() / 2.0));
  EXPECT_FALSE(panel.store.showEq());
  panel.store.setShowEq(true);

  doc["eq"]["enabled"] = false;
  doc["eq"]["preset"] = "Custom";
  panel.apply(doc);
  // When disabled, the subtitle reads Off while the preset title still names the preset and the
  // badge takes the plain fill.
  EXPECT_EQ(eq->subtitle()->text(), "Off");
  EXPECT_EQ(eq->presetTitle()->text(), "Custom");
  EXPECT_EQ(role(eq->badge()->fill()), role(Palette::badgeFill()));

  std::unique_ptr<QMenu> menu(eq->presetMenu()->buildMenu());
  // The menu lists the document's presets in their order.
  EXPECT_EQ(menu_titles(menu.get()), (std::vector<std::string>{"Flat", "Bass Boost", "Bass Cut", "Vocal",
                                                               "Treble Boost", "Loudness", "Podcast",
                                                               "Small Speakers"}));
  log.clear();
  action_named(menu.get(), "Vocal")->trigger();
  EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "eqPreset"}, {"name", "Vocal"}}}));

  log.clear();
  // Edit sends no event; it asks the actions to show settings at the equalizer page.
  click(eq->editButton());
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(panel.settings, (std::vector<std::optional<QString>>{QStringLiteral("equalizer")}));

  doc["eq"]["presets"] = json::array();
  doc["eq"]["bands"] = json::array();
  panel.apply(doc);
  std::unique_ptr<QMenu> empty(eq->presetMenu()->buildMenu());
  EXPECT_TRUE(empty->actions().isEmpty());
  // Empty preset and band lists give an empty menu and a curve with no columns.
  EXPECT_EQ(eq->curve()->columns(), 0);
}

TEST(EqMiniCurveView, BarGeometry) {
  struct Case {
    float fraction;
    QRectF bar;  // in a 20 x 30 area
  };
  // In a 30 pt area the centre line is at 15. A fraction above 0.5 rises from it by (f - 0.5) *
  // 30, so 1.0 reaches 0 and 0.53 reaches 14.1. A fraction below 0.5 grows down by the same rule,
  // so 0.0 fills 15 pt. Any bar shorter than 2 pt is drawn 2 pt tall, as 0.5, 0.53 and 0.47 show.
  for (const Case& c : std::vector<Case>{{0.5f, {0, 15, 20, 2}},
                                         {1.0f, {0, 0, 20, 15}},
                                         {0.0f, {0, 15, 20, 15}},
                                         {0.53f, {0, 15 - 0.03 * 30, 20, 2}},
                                         {0.47f, {0, 15, 20, 2}}}) {
    const QRectF r = EqBar::barRect(20, 30, c.fraction);
    EXPECT_NEAR(r.top(), c.bar.top(), 1e-4) << c.fraction;
    EXPECT_NEAR(r.height(), c.bar.height(), 1e-4) << c.fraction;
    EXPECT_EQ(r.width(), 20);
  }
}

TEST(EqMiniCurveView, ABarOutOfRangeStaysInsideItsArea) {
  ui_test::app();
  QWidget host;
  host.resize(20, 70);
  auto* bar = new EqBar(&host);
  bar->setGeometry(0, 20, 20, EqBar::kHeight);
  bar->set(3.0f, true);  // would reach 75 pt above the centre line
  QImage img(host.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  host.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  // Rows 0 to 19 of the host lie above the bar's area and must stay transparent, while y 25 inside
  // it is painted. The bar therefore keeps its drawing within its own area.
  for (int y = 0; y < 20; ++y) EXPECT_EQ(qAlpha(img.pixel(10, y)), 0) << "painted above its area at y " << y;
  EXPECT_GT(qAlpha(img.pixel(10, 25)), 0);
}

// ---------------------------------------------------------------- footer and withdrawn card

TEST(FooterView, TextOrRestartButtonAndGearMenu) {
  EventLog log;
  struct Case {
    json update;
    bool button;
  };
  // The restart button shows only when the update is marked ready; otherwise the footer text
  // stays.
  for (const Case& c : std::vector<Case>{{nullptr, false},
                                         {{{"version", "1.4.0"}, {"ready", false}}, false},
                                         {{{"version", "a new build"}, {"ready", true}}, true}}) {
    json doc = normal_doc();
    doc["settingsExtra"]["update"] = c.update;
    Panel panel(doc);
    auto* footer = panel.find<Footer>();
    EXPECT_EQ(footer->updateButton()->isVisible(), c.button) << c.update.dump();
    EXPECT_EQ(footer->footerText()->isVisible(), !c.button);
    // The footer text is the same in every update state.
    EXPECT_EQ(footer->footerText()->text(), "Adjusting 4 apps");
    if (c.button) {
      EXPECT_EQ(footer->updateButton()->label()->text(), "Update ready — Restart");
      log.clear();
      click(footer->updateButton());
      EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "installUpdate"}}}));
    }
  }

  Panel panel;
  auto* footer = panel.find<Footer>();
  EXPECT_EQ(footer->gear()->accessibleName(), "Settings");
  std::unique_ptr<QMenu> menu(footer->gear()->buildMenu());
  EXPECT_EQ(menu_titles(menu.get()), (std::vector<std::string>{"Settings…", "---", "Quit Quilvo"}));
  log.clear();
  // Settings closes the panel once and asks for the settings window with no page, sending no
  // event.
  action_named(menu.get(), "Settings…")->trigger();
  EXPECT_EQ(panel.closes, 1);
  EXPECT_EQ(panel.settings, (std::vector<std::optional<QString>>{std::nullopt}));
  EXPECT_EQ(log.size(), 0u);
  action_named(menu.get(), "Quit Quilvo")->trigger();
  EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "quit"}}}));
}

// The close action must run before the settings action, as the recorded order shows.
TEST(FooterView, SettingsClosesThePanelBeforeTheWindowOpens) {
  EventLog log;
  std::vector<std::string> order;
  Store store;
  PanelActions actions;
  actions.close = [&] { order.push_back("close"); };
  actions.showSettings = [&](const std::optional<QString>&) { order.push_back("settings"); };
  Footer footer(actions);
  std::unique_ptr<QMenu> menu(footer.gear()->buildMenu());
  action_named(menu.get(), "Settings…")->trigger();
  EXPECT_EQ(order, (std::vector<std::string>{"close", "settings"}));
}

TEST(BlockedCardView, UpdateAndLearnMore) {
  EventLog log;
  // With a URL the card offers learn more, which sends openUrl with that URL; without one the
  // button is hidden. Update sends installUpdate in both cases.
  for (const json& url : {json("https://quilvo.example/withdrawn"), json(nullptr)}) {
    json doc = normal_doc();
    doc["settingsExtra"]["blocked"] = {{"message", "This build was withdrawn."}, {"url", url}};
    Panel panel(doc);
    auto* card = panel.find<BlockedCard>();
    EXPECT_EQ(card->messageText()->text(), "This build was withdrawn.");
    EXPECT_EQ(card->learnMoreButton()->isVisible(), !url.is_null());
    log.clear();
    click(card->updateButton());
    if (!url.is_null()) click(card->learnMoreButton());
    std::vector<json> expect{{{"type", "installUpdate"}}};
    if (!url.is_null()) expect.push_back({{"type", "openUrl"}, {"url", url}});
    EXPECT_EQ(log.all(), expect);
  }
}

}  // namespace
}  // namespace panel_test
