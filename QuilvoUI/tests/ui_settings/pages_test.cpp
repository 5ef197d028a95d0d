// The General, Calls, Equalizer, Permissions and About pages: the events
// their controls send and the texts that follow the document.
#include <memory>

#include "settings/about_page.hpp"
#include "settings/app_chooser.hpp"
#include "settings/calls_page.hpp"
#include "settings/controls.hpp"
#include "settings/equalizer_page.hpp"
#include "settings/general_page.hpp"
#include "settings/permissions_page.hpp"
#include "settings_fixture.hpp"

namespace settings_test {
namespace {

using namespace quilvo_ui;

// ---------------------------------------------------------------- General

TEST(GeneralPage, EachSwitchSendsItsKeyWithTheOppositeOfTheModel) {
  EventLog log;
  GeneralPage page;
  json doc = normal_doc();
  const char* keys[] = {"openAtLogin",       "showInDock",        "groupHelpers", "rememberLevels",
                        "showSilentApps",    "displayVolumeKeys", "showIndicator"};
  // Only showInDock is on, so the expected value flips per key: showInDock sends false and every
  // other key sends true.
  for (const char* k : keys) doc["settings"][k] = std::string(k) == "showInDock";
  page.apply(view_of(doc));
  for (const char* k : keys) {
    SCOPED_TRACE(k);
    log.clear();
    // toggle() finds the switch by its setting key; click() fails the test on a null button.
    click(page.toggle(k));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", k}, {"value", std::string(k) != "showInDock"}}));
  }
}

// This build follows the desktop's colour scheme, not a Mac's setting.
TEST(GeneralPage, TheAppearanceNoteNamesTheDesktop) {
  GeneralPage page;
  page.apply(view_of(normal_doc()));
  QStringList texts;
  // Every Text below the page is gathered, shown or not, so a note in any widget still counts.
  for (const Text* t : page.findChildren<Text*>()) texts << t->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Automatic follows the desktop’s colour scheme."))) << texts.join('|').toStdString();
  // The excluded word must appear in none of the texts, not only in the appearance note.
  for (const QString& t : texts) EXPECT_FALSE(t.contains(QStringLiteral("Mac"))) << t.toStdString();
}

TEST(GeneralPage, RememberedAppsOfferShowWhileHiddenAndAlwaysForget) {
  EventLog log;
  GeneralPage page;
  page.resize(680, 1200);
  page.show();
  json doc = normal_doc();
  // An empty list hides the whole section, heading and card alike.
  doc["remembered"] = json::array();
  page.apply(view_of(doc));
  EXPECT_FALSE(page.rememberedHeading()->isVisibleTo(&page));
  EXPECT_FALSE(page.rememberedCard()->isVisibleTo(&page));

  // Two remembered apps: the first hidden from the panel with a level label, the second shown with
  // a muted label.
  doc["remembered"] = json::array({{{"key", "com.spotify.client"}, {"name", "Spotify"}, {"label", "80%"}, {"hidden", true}},
                                   {{"key", "org.mozilla.firefox"}, {"name", "Firefox"}, {"label", "Muted"}, {"hidden", false}}});
  page.apply(view_of(doc));
  ASSERT_EQ(page.rememberedRows().size(), 2u);
  EXPECT_TRUE(page.rememberedHeading()->isVisibleTo(&page));
  RememberedRow* hidden = page.rememberedRows()[0].second;
  RememberedRow* shown = page.rememberedRows()[1].second;
  // A hidden app's detail replaces its label with the hidden note; a shown app keeps its label.
  EXPECT_EQ(hidden->row()->detail()->text(), "Hidden from the panel");
  EXPECT_EQ(shown->row()->detail()->text(), "Muted");
  // Only the hidden app offers the show button.
  EXPECT_TRUE(hidden->showButton()->isVisibleTo(&page));
  EXPECT_FALSE(shown->showButton()->isVisibleTo(&page));
  EXPECT_FALSE(hidden->row()->last());
  EXPECT_TRUE(shown->row()->last());

  // Showing sends hideApp with hidden false for that app's key rather than a separate show event.
  click(hidden->showButton());
  EXPECT_EQ(log.last(), (json{{"type", "hideApp"}, {"key", "com.spotify.client"}, {"hidden", false}}));
  click(shown->forgetButton());
  EXPECT_EQ(log.last(), (json{{"type", "forgetApp"}, {"key", "org.mozilla.firefox"}}));
}

// ---------------------------------------------------------------- Calls

// Opens nothing: the test answers in its place, when it wants.
class FakeChooser : public AppChooser {
 public:
  // Counts each opening, so a test can prove a second click did not open another chooser.
  int runs = 0;
  // The waiting callback; empty when no chooser is open.
  Done pending;
  // Keeps the callback and never calls it here, so the page sees a chooser that stays open.
  void chooseApplication(QWidget*, Done done) override {
    ++runs;
    pending = std::move(done);
  }
  void answer(std::optional<std::string> path) {
    // ASSERT returns from answer() early, so answering with nothing open only fails the test.
    ASSERT_TRUE(pending) << "no chooser open";
    // The callback is moved out and pending emptied before the call, so the callback may open a
    // new chooser without its slot being overwritten mid-call, and a second answer fails.
    Done done = std::move(pending);
    pending = nullptr;
    done(std::move(path));
  }
};

TEST(CallsPage, ControlsSendTheirEvents) {
  EventLog log;
  FakeChooser chooser;
  CallsPage page(chooser);
  page.apply(view_of(normal_doc()));  // ducking on at 30 %, Zoom first and enabled

  click(page.toggle("calls.duck"));
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "calls.duck"}, {"value", false}}));
  std::unique_ptr<QMenu> levels(page.levelPicker()->buildMenu());
  // Picking 20% sends the integer 20, yet the picker still shows 30%: its title follows the
  // document, not the last click.
  action(levels.get(), "20%")->trigger();
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "calls.duckPercent"}, {"value", 20}}));
  EXPECT_TRUE(log.last()["value"].is_number_integer());
  EXPECT_EQ(page.levelPicker()->shownTitle(), "30%");

  CallAppRow* zoom = page.appRows().at(0).second;
  // The row's detail is the bundle id itself.
  EXPECT_EQ(zoom->row()->detail()->text(), "us.zoom.xos");
  click(zoom->toggle());
  EXPECT_EQ(log.last(), (json{{"type", "callApp"}, {"bundleId", "us.zoom.xos"}, {"enabled", false}}));
  click(zoom->removeButton());
  EXPECT_EQ(log.last(), (json{{"type", "removeCallApp"}, {"bundleId", "us.zoom.xos"}}));
  click(page.toggle("calls.airpodsHq"));
  EXPECT_EQ(log.last()["key"], "calls.airpodsHq");
  click(page.toggle("calls.keepBuiltinMic"));
  EXPECT_EQ(log.last()["key"], "calls.keepBuiltinMic");

  log.clear();
  click(page.addButton());
  chooser.answer(std::nullopt);  // cancelled
  EXPECT_EQ(log.size(), 0u);
  click(page.addButton());
  click(page.addButton());  // one chooser at a time
  EXPECT_EQ(log.size(), 0u) << "nothing before the choice";
  chooser.answer("/Applications/Talk.app");
  // Two runs in all: the cancelled one and one for both later clicks, since the second click found
  // a chooser still open.
  EXPECT_EQ(chooser.runs, 2);
  EXPECT_EQ(log.all(), (std::vector<json>{{{"type", "addCallApp"}, {"path", "/Applications/Talk.app"}}}));
}

// The chooser stays open while the program goes on: its answer may come
// after the page has gone with its window.
TEST(CallsPage, AChoiceArrivingAfterThePageIsGoneIsDropped) {
  EventLog log;
  FakeChooser chooser;
  auto page = std::make_unique<CallsPage>(chooser);
  page->apply(view_of(normal_doc()));
  click(page->addButton());
  // The page is destroyed while the chooser still holds its callback; the later answer must send
  // nothing.
  page.reset();
  chooser.answer("/Applications/Talk.app");
  EXPECT_EQ(log.size(), 0u);
}

TEST(CallsPage, TheLevelPickerFollowsTheDocument) {
  FakeChooser chooser;
  CallsPage page(chooser);
  page.resize(680, 900);
  page.show();
  json doc = normal_doc();
  // Ducking off at 25%, a level the picker does not offer, with one disabled call app.
  doc["settings"]["calls"]["duck"] = false;
  doc["settings"]["calls"]["duckPercent"] = 25;
  doc["settings"]["calls"]["apps"] = json::array({{{"bundleId", "x.y"}, {"name", "Talk"}, {"enabled", false}}});
  page.apply(view_of(doc));
  EXPECT_FALSE(page.levelPicker()->isEnabled());
  EXPECT_EQ(page.levelPicker()->shownTitle(), "") << "25 is no choice: nothing is marked";
  std::unique_ptr<QMenu> levels(page.levelPicker()->buildMenu());
  // With no matching level no menu item is checked either; the menu offers seven levels.
  for (QAction* a : levels->actions()) EXPECT_FALSE(a->isChecked()) << a->text().toStdString();
  EXPECT_EQ(levels->actions().size(), 7);
  // Every call application has a divider: "Another App" follows the last.
  ASSERT_EQ(page.appRows().size(), 1u);
  EXPECT_TRUE(page.appRows()[0].second->row()->divider()->isVisibleTo(&page));

  // Turning ducking on enables the picker again, and an empty apps list leaves no app rows behind.
  doc["settings"]["calls"]["duck"] = true;
  doc["settings"]["calls"]["apps"] = json::array();
  page.apply(view_of(doc));
  EXPECT_TRUE(page.levelPicker()->isEnabled());
  EXPECT_TRUE(page.appRows().empty());
}

// ---------------------------------------------------------------- Equalizer

struct EqFixture : ::testing::Test {
  EventLog log;
  Store store;
  // The page is built on the store, which keeps the band drag state read below with dragging().
  std::unique_ptr<EqualizerPage> page = std::make_unique<EqualizerPage>(store);
  EqFixture() {
    load(store, normal_doc());
    // The page takes the store's own view, so store and page start from the same document.
    page->apply(*store.view());
    page->resize(680, 600);
    page->show();
    // Layouts are settled before any test so tracks have their final size; the drag test relies on
    // a 150 pixel track.
    settleLayouts(page.get());
  }
};

TEST_F(EqFixture, SwitchPresetAndResetSendTheirEvents) {
  EXPECT_EQ(page->enabledRow()->detail()->text(),
            "Shapes every app’s sound on MacBook Pro Speakers. Each output device keeps its own curve.");
  // The document has the equaliser on, so the switch sends off.
  click(page->enabledSwitch());
  EXPECT_EQ(log.last(), (json{{"type", "eqEnabled"}, {"on", false}}));
  std::unique_ptr<QMenu> presets(page->presetPicker()->buildMenu());
  log.clear();
  // Custom is not a preset to apply, so choosing it sends nothing.
  action(presets.get(), "Custom")->trigger();
  EXPECT_EQ(log.size(), 0u);
  action(presets.get(), "Vocal")->trigger();
  EXPECT_EQ(log.last(), (json{{"type", "eqPreset"}, {"name", "Vocal"}}));
  // As with the calls level picker, the shown preset stays the document's after a click.
  EXPECT_EQ(page->presetPicker()->shownTitle(), "Bass Boost");
  click(page->resetButton());
  EXPECT_EQ(log.last(), (json{{"type", "eqReset"}}));
}

TEST_F(EqFixture, ABandDragShowsItsOwnPositionUntilReleased) {
  EqTrack* band = page->bands().at(3)->track();
  const double h = band->height();
  ASSERT_EQ(h, 150);
  // A press already moves the band: at y 8 of 150 it sends fraction 1, and the store records the
  // same value as band 3's drag.
  send_mouse(band, QEvent::MouseButtonPress, {5, 8});
  EXPECT_EQ(store.dragging(DragKey::eqBand(3)), 1.0f);
  EXPECT_EQ(log.last()["type"], "eqBand");
  EXPECT_EQ(log.last()["index"], 3);
  EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), 1.0f);

  // Out of the area on either side: 1 and 0, never beyond.
  send_mouse(band, QEvent::MouseMove, {5, -40});
  EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), 1.0f);
  send_mouse(band, QEvent::MouseMove, {5, h + 40});
  EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), 0.0f);
  // Halfway, y 75 of 150, maps to 0.5.
  send_mouse(band, QEvent::MouseMove, {5, h / 2});
  EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), 0.5f);

  // A document during the drag: the value text follows, the knob does not.
  json doc = normal_doc();
  doc["eq"]["bands"][3]["dbLabel"] = "+1.5 dB";
  doc["eq"]["bands"][3]["fraction"] = 0.1;
  load(store, doc);
  page->apply(*store.view());
  EXPECT_EQ(page->bands()[3]->value()->text(), "+1.5 dB");
  // The store's drag value wins over the document's 0.1 until release.
  EXPECT_FLOAT_EQ(band->shown(), 0.5f);

  const auto sent = log.size();
  send_mouse(band, QEvent::MouseButtonRelease, {5, h / 2});
  EXPECT_EQ(log.size(), sent) << "the end of a drag sends nothing";
  EXPECT_FALSE(store.dragging(DragKey::eqBand(3)));
  // On release the drag mark goes and the knob jumps to the document's 0.1.
  EXPECT_FLOAT_EQ(band->shown(), 0.1f);
}

TEST_F(EqFixture, StepsPreampAndDisabledLook) {
  json doc = normal_doc();
  // Equaliser off, preamp at -12 dB, and two bands one small step from their ends.
  doc["eq"]["enabled"] = false;
  doc["eq"]["preampDb"] = -12.0;
  doc["eq"]["bands"][0]["fraction"] = 0.99;
  doc["eq"]["bands"][1]["fraction"] = 0.01;
  page->apply(view_of(doc));
  // An off equaliser draws its bands at half opacity.
  EXPECT_DOUBLE_EQ(page->bandsOpacity(), 0.5);
  // -12 dB is the bottom of the preamp track, fraction 0; +12 dB further down is the top, fraction
  // 1.
  EXPECT_FLOAT_EQ(page->preamp()->track()->fraction(), 0.0f);
  // One step up from 0.99 stops at 1 and one step down from 0.01 stops at 0: steps never pass the
  // ends.
  page->bands()[0]->track()->step(1);
  EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), 1.0f);
  page->bands()[1]->track()->step(-1);
  EXPECT_FLOAT_EQ(log.last()["fraction"].get<float>(), 0.0f);
  send_mouse(page->preamp()->track(), QEvent::MouseButtonPress, {5, 75});
  send_mouse(page->preamp()->track(), QEvent::MouseButtonRelease, {5, 75});
  EXPECT_EQ(log.last()["type"], "eqPreamp") << "sliders stay usable while the equaliser is off";

  doc["eq"]["preampDb"] = 12.0;
  // An empty band list leaves no band widgets.
  doc["eq"]["bands"] = json::array();
  page->apply(view_of(doc));
  EXPECT_FLOAT_EQ(page->preamp()->track()->fraction(), 1.0f);
  EXPECT_TRUE(page->bands().empty());
}

// ---------------------------------------------------------------- Permissions

TEST(PermissionsPage, ControlsFollowThePermissionsAndSendTheirEvents) {
  EventLog log;
  PermissionsPage page;
  page.resize(680, 600);
  page.show();
  // Each audio state shows exactly one control: granted the allowed mark, denied a button to open
  // settings, unknown or empty the allow button.
  struct Case {
    const char* audio;
    bool allowed, open, allow;
  } cases[] = {{"granted", true, false, false},
               {"denied", false, true, false},
               {"unknown", false, false, true},
               {"", false, false, true}};
  json doc = normal_doc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    doc["permission"]["audio"] = c.audio;
    page.apply(view_of(doc));
    EXPECT_EQ(page.audioAllowed()->isVisibleTo(&page), c.allowed);
    EXPECT_EQ(page.audioOpen()->isVisibleTo(&page), c.open);
    EXPECT_EQ(page.audioAllow()->isVisibleTo(&page), c.allow);
  }
  // Accessibility off shows its allow button and the not-allowed mark; the privacy note is taken
  // from the document as is.
  doc["permission"]["accessibility"] = false;
  doc["settingsExtra"]["privacyNote"] = "Nothing leaves this Mac.";
  page.apply(view_of(doc));
  EXPECT_FALSE(page.accessibilityAllowed()->isVisibleTo(&page));
  EXPECT_TRUE(page.accessibilityAllow()->isVisibleTo(&page));
  EXPECT_TRUE(page.accessibilityNotAllowed()->isVisibleTo(&page));
  EXPECT_EQ(page.privacyNote()->text()->text(), "Nothing leaves this Mac.");

  click(page.audioAllow());
  EXPECT_EQ(log.last(), (json{{"type", "requestAudio"}}));
  click(page.audioOpen());
  EXPECT_EQ(log.last(), (json{{"type", "openPane"}, {"pane", "audio"}}));
  // The general settings button opens the audio pane as well.
  click(page.openSystemSettings());
  EXPECT_EQ(log.last(), (json{{"type", "openPane"}, {"pane", "audio"}}));
  click(page.accessibilityAllow());
  EXPECT_EQ(log.last(), (json{{"type", "requestAccessibility"}}));

  // Once allowed, the mark replaces the button.
  doc["permission"]["accessibility"] = true;
  page.apply(view_of(doc));
  EXPECT_TRUE(page.accessibilityAllowed()->isVisibleTo(&page));
  EXPECT_FALSE(page.accessibilityAllow()->isVisibleTo(&page));
}

// ---------------------------------------------------------------- About

TEST(AboutPage, TheUpdateRowFollowsTheUpdateState) {
  EventLog log;
  AboutPage page;
  page.resize(680, 800);
  page.show();
  // Cases: a ready update, one still downloading, no update with a note, and no update without
  // one.
  struct Case {
    json update;
    json note;
    const char* title;
    std::optional<const char*> detail;
    bool restart;
  } cases[] = {
      {{{"version", "a new build"}, {"ready", true}}, "ignored", "Version a new build is ready", std::nullopt, true},
      {{{"version", "1.1.0"}, {"ready", false}}, nullptr, "Version 1.1.0 is downloading", std::nullopt, false},
      {nullptr, "Quilvo is up to date.", "Updates", "Quilvo is up to date.", false},
      {nullptr, nullptr, "Updates", std::nullopt, false},
  };
  json doc = normal_doc();
  doc["settingsExtra"]["version"] = "1.0.2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A ready or downloading update names its version in the title and ignores the note; without
    // an update the title is Updates and the note, if any, becomes the detail.
    doc["settingsExtra"]["update"] = c.update;
    doc["settingsExtra"]["updateNote"] = c.note;
    page.apply(view_of(doc));
    EXPECT_EQ(page.updateRow()->title()->text(), c.title);
    EXPECT_EQ(page.updateRow()->detail()->isVisibleTo(&page), c.detail.has_value());
    if (c.detail) {
      EXPECT_EQ(page.updateRow()->detail()->text(), *c.detail);
    }
    EXPECT_EQ(page.restartButton()->isVisibleTo(&page), c.restart);
    // Restart and check now never show together: restart appears only for a ready update.
    EXPECT_EQ(page.checkNowButton()->isVisibleTo(&page), !c.restart);
  }
  // The version line reads the document's version after the last apply.
  EXPECT_EQ(page.versionLine()->text(), "Version 1.0.2");
}

TEST(AboutPage, ButtonsSendTheirEvents) {
  EventLog log;
  AboutPage page;
  json doc = normal_doc();
  // checkUpdates starts off, so the switch sends true.
  doc["settings"]["checkUpdates"] = false;
  doc["settingsExtra"]["update"] = {{"version", "2.0.0"}, {"ready", true}};
  page.apply(view_of(doc));
  click(page.checkToggle());
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "checkUpdates"}, {"value", true}}));
  click(page.restartButton());
  EXPECT_EQ(log.last(), (json{{"type", "installUpdate"}}));
  doc["settingsExtra"]["update"] = nullptr;
  page.apply(view_of(doc));
  // Two clicks send two identical checkUpdates events; nothing swallows a repeat.
  click(page.checkNowButton());
  click(page.checkNowButton());
  EXPECT_EQ(log.all().at(log.size() - 2), (json{{"type", "checkUpdates"}}));
  EXPECT_EQ(log.last(), (json{{"type", "checkUpdates"}}));

  // The website button shows the host, and the three links are the site root, its feedback path
  // and its privacy path.
  EXPECT_EQ(page.websiteButton()->label()->text(), websiteHost());
  click(page.websiteButton());
  EXPECT_EQ(log.last(), (json{{"type", "openUrl"}, {"url", websiteRoot().toStdString()}}));
  click(page.feedbackButton());
  EXPECT_EQ(log.last()["url"], (websiteRoot() + "/feedback").toStdString());
  click(page.privacyButton());
  EXPECT_EQ(log.last()["url"], (websiteRoot() + "/privacy").toStdString());
  // A non-empty host keeps the label check from passing on two empty strings.
  EXPECT_FALSE(websiteHost().isEmpty());
}

}  // namespace
}  // namespace settings_test
