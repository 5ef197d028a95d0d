// Pointer gestures of the master slider and the application fader, and how a
// drag in progress meets the documents that arrive meanwhile.
#include "panel/app_row.hpp"
#include "panel/master_slider.hpp"
#include "panel_fixture.hpp"

namespace panel_test {
namespace {

using quilvo_ui::AppFader;
using quilvo_ui::AppRow;
using quilvo_ui::AppRowView;
using quilvo_ui::DragKey;
using quilvo_ui::Master;
using quilvo_ui::MasterSlider;

// One scripted pointer event in widget coordinates. y defaults to 13, which is half of the 26 pt
// slider height used below; the fader cases pass 7 themselves.
struct Step {
  QEvent::Type type;
  double x;
  double y = 13;
};

// The events a gesture sent: the type, and the fraction where there is one.
std::vector<std::pair<std::string, float>> sent(EventLog& log) {
  std::vector<std::pair<std::string, float>> out;
  // Events without a fraction, such as a mute toggle, record -1. That value lies outside the
  // clamped 0 to 1 range, so it can never match a real level.
  for (const json& e : log.all()) out.emplace_back(e.at("type"), e.contains("fraction") ? e["fraction"].get<float>() : -1);
  return out;
}

void run(QWidget* w, const std::vector<Step>& steps) {
  // Every step goes to the same widget in order, so a press, its moves and its release form one
  // gesture.
  for (const Step& s : steps) send_mouse(w, s.type, QPointF(s.x, s.y));
}

constexpr auto P = QEvent::MouseButtonPress;
constexpr auto M = QEvent::MouseMove;
constexpr auto R = QEvent::MouseButtonRelease;

// expect lists the events in the order they were sent, each as a type plus a fraction or -1.
struct MasterCase {
  const char* name;
  int width;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, float>> expect;
};

TEST(MasterSliderGesture, TableOfGestures) {
  // Fraction of the 288 pt slider at x, taken as plain x / width. For example, at(144) is 0.5, the
  // literal the second case expects.
  const auto at = [](double x) { return static_cast<float>(x / 288.0); };
  // These cases pin the tap rule. A 2 pt move from the icon stays a tap that only toggles mute,
  // while a 6 pt move or a 4 pt vertical one becomes a drag whose first move sends a level. A
  // release sends a level only when it lands away from the last level sent: press and release at
  // 144 give one event, but 100 then 200 give two. Width 0 disables even the press right of the
  // icon.
  const std::vector<MasterCase> cases = {
      {"tap on the icon toggles the mute only", 288, {{P, 10}, {M, 12}, {R, 12}}, {{"toggleMasterMute", -1}}},
      {"a press right of the icon sets the level at once, nothing on release",
       288,
       {{P, 144}, {R, 144}},
       {{"setMaster", 0.5f}}},
      {"a drag from the icon is a drag", 288, {{P, 10}, {M, 20}, {R, 20}}, {{"setMaster", at(20)}}},
      {"out and back near the start stays a drag",
       288,
       {{P, 10}, {M, 16}, {M, 11}, {R, 11}},
       {{"setMaster", at(16)}, {"setMaster", at(11)}}},
      {"a vertical move of 4 pt is a drag too", 288, {{P, 10}, {M, 10, 17}, {R, 10, 17}}, {{"setMaster", at(10)}}},
      {"past either end clamps",
       288,
       {{P, 100}, {M, -40}, {M, 400}, {R, 400}},
       {{"setMaster", at(100)}, {"setMaster", 0.0f}, {"setMaster", 1.0f}}},
      {"a release away from the last move still sets the level",
       288,
       {{P, 100}, {R, 200}},
       {{"setMaster", at(100)}, {"setMaster", at(200)}}},
      {"no width, no gesture", 0, {{P, 10}, {M, 50}, {R, 50}, {P, 100}, {R, 100}}, {}},
  };
  EventLog log;
  for (const MasterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new store and slider, so no drag entry or pending tap carries into the next
    // case.
    quilvo_ui::Store store;
    MasterSlider slider(store);
    Master m;
    m.fraction = 0.3f;
    m.settable = true;
    m.label = "30%";
    slider.apply(m);
    // Sized after apply and before the events, since every expected fraction is x divided by this
    // width.
    slider.resize(c.width, MasterSlider::kHeight);
    log.clear();
    run(&slider, c.steps);
    EXPECT_EQ(sent(log), c.expect);
    // Checked after every case, so each gesture, including the tap and the zero-width ones, must
    // remove its drag entry.
    EXPECT_TRUE(store.dragging().empty()) << "the drag leaves no entry behind";
  }
}

// With settable false even the icon tap sends nothing, although the width is a normal 288. The
// flag alone blocks the pointer.
TEST(MasterSliderGesture, NotSettableTakesNoPointer) {
  EventLog log;
  quilvo_ui::Store store;
  MasterSlider slider(store);
  Master m;
  m.fraction = 0.3f;
  m.settable = false;
  slider.apply(m);
  slider.resize(288, 26);
  run(&slider, {{P, 10}, {R, 10}, {P, 150}, {M, 200}, {R, 200}});
  EXPECT_EQ(log.size(), 0u);
}

// A press at 80% of the width shows at once. A document that arrives mid-drag is stored but
// masked. The release at the same point sends nothing new, yet the fill switches to the stored
// 0.2. The symbol follows the shown level: 0.8 gives the two-wave form and 0.2 the one-wave form.
TEST(MasterSliderGesture, ShowsTheDraggedLevelUntilReleaseThenTheDocument) {
  EventLog log;
  Panel panel;
  auto* slider = panel.find<MasterSlider>();
  ASSERT_NE(slider, nullptr);
  const double w = slider->width();
  press(slider, {w * 0.8, 13});
  EXPECT_FLOAT_EQ(slider->shownLevel(), 0.8f);

  json doc = normal_doc();
  doc["master"]["fraction"] = 0.2;
  panel.apply(doc);
  EXPECT_FLOAT_EQ(slider->shownLevel(), 0.8f) << "a document during the drag does not move the fill";
  EXPECT_EQ(slider->symbolName(), "speaker.wave.2.fill");

  release(slider, {w * 0.8, 13});
  EXPECT_FLOAT_EQ(slider->shownLevel(), 0.2f) << "after release the fill follows the document";
  EXPECT_EQ(slider->symbolName(), "speaker.wave.1.fill");
}

struct FaderCase {
  const char* name;
  int width;
  std::vector<Step> steps;
  std::vector<float> expect;
};

TEST(AppFaderGesture, TableOfGestures) {
  // At width 200, x 100 gives 0.5, 150 gives 0.75 and 160 gives 0.8 even at y 2, so only x counts.
  // Positions -30 and 500 clamp to 0 and 1. Each release lands on the last move, so no release
  // adds an event.
  const std::vector<FaderCase> cases = {
      {"a click sets the clicked level", 200, {{P, 100, 7}, {R, 100, 7}}, {0.5f}},
      {"a drag sends a stream", 200, {{P, 100, 7}, {M, 150, 7}, {M, 160, 2}, {R, 160, 2}}, {0.5f, 0.75f, 0.8f}},
      {"past the ends clamps to 0 and 1", 200, {{P, 20, 7}, {M, -30, 7}, {M, 500, 7}, {R, 500, 7}}, {0.1f, 0, 1}},
      {"no width, no gesture", 0, {{P, 0, 7}, {M, 10, 7}, {R, 10, 7}}, {}},
  };
  EventLog log;
  for (const FaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    quilvo_ui::Store store;
    AppFader fader(store);
    AppRow app;
    // Every event must carry this key, as the loop below checks.
    app.key = "com.example.player";
    app.fill = 0.3f;
    fader.apply(app);
    fader.resize(c.width, AppFader::kHeight);
    log.clear();
    run(&fader, c.steps);
    std::vector<float> got;
    for (const json& e : log.all()) {
      EXPECT_EQ(e.at("type"), "setAppFraction");
      EXPECT_EQ(e.at("key"), "com.example.player");
      got.push_back(e.at("fraction").get<float>());
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_TRUE(store.dragging().empty());
  }
}

TEST(AppFaderGesture, ShowsTheDraggedLevelUntilReleaseThenTheDocument) {
  EventLog log;
  Panel panel;
  AppRowView* row = nullptr;
  for (auto* r : panel.all<AppRowView>())
    if (r->app().key == "org.videolan.vlc") row = r;
  ASSERT_NE(row, nullptr);
  AppFader* fader = row->fader();
  const double w = fader->width();
  ASSERT_GT(w, 0);
  press(fader, {w * 0.4, 7});
  move(fader, {w * 0.5, 7});
  // The store holds the latest dragged fraction: 0.5 from the move, not the 0.4 of the press.
  EXPECT_FLOAT_EQ(panel.store.dragging(DragKey::app("org.videolan.vlc")).value_or(-1), 0.5f);

  json doc = normal_doc();
  // Index 2 of the default document is the row being dragged, so this 0.95 arrives for the very
  // application under the pointer.
  doc["apps"][2]["fill"] = 0.95;
  panel.apply(doc);
  EXPECT_FLOAT_EQ(fader->shownFraction(), 0.5f);

  release(fader, {w * 0.5, 7});
  // No document follows the release; the 0.95 applied mid-drag shows as soon as the drag entry is
  // gone.
  EXPECT_FLOAT_EQ(fader->shownFraction(), 0.95f);
  EXPECT_FALSE(panel.store.dragging(DragKey::app("org.videolan.vlc")));
}

}  // namespace
}  // namespace panel_test
