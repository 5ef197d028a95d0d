// Keyed rows: documents update rows in place, add and remove only what came
// and went, and never disturb a drag in progress.
#include <QPointer>
#include <map>

#include "panel/app_row.hpp"
#include "panel/apps_section.hpp"
#include "panel/device_list.hpp"
#include "panel/master_slider.hpp"
#include "panel_fixture.hpp"

namespace panel_test {
namespace {

using quilvo_ui::AppRowView;
using quilvo_ui::AppsSection;
using quilvo_ui::DragKey;

// Keys map to guarded pointers, so later comparisons check row identity and a deleted row reads as
// null. Duplicate keys collapse to the last row, which is why the repeat case counts rows()
// instead.
std::map<std::string, QPointer<AppRowView>> rows_by_key(const Panel& p) {
  std::map<std::string, QPointer<AppRowView>> out;
  for (AppRowView* r : p.find<AppsSection>()->rows()) out[r->app().key] = r;
  return out;
}

// Sorted by vertical position, so the result is the order on screen whatever order rows() returns.
std::vector<std::string> shown_order(const Panel& p) {
  std::vector<AppRowView*> rows = p.find<AppsSection>()->rows();
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  std::vector<std::string> keys;
  for (auto* r : rows) keys.push_back(r->app().key);
  return keys;
}

TEST(PanelRows, SameKeysKeepEveryRowAndUpdateItInPlace) {
  EventLog log;
  Panel panel;
  const auto before = rows_by_key(panel);
  ASSERT_EQ(before.size(), 5u);
  const auto device_rows = panel.find<quilvo_ui::DeviceList>()->rows();

  json doc = normal_doc();
  for (json& a : doc["apps"]) a["label"] = "42%";
  doc["outputs"][0]["caption"] = "Built-in speakers";
  panel.apply(doc);

  // The maps compare pointers, so this holds only if every row is the same object as before, not a
  // rebuilt one.
  EXPECT_EQ(rows_by_key(panel), before);
  for (const auto& [key, row] : before) EXPECT_EQ(row->levelText()->text(), "42%") << key;
  EXPECT_EQ(panel.find<quilvo_ui::DeviceList>()->rows(), device_rows);
}

TEST(PanelRows, NewAndGoneKeysTouchOnlyTheirRowsWhileADragGoesOn) {
  EventLog log;
  Panel panel;
  auto rows = rows_by_key(panel);
  QPointer<AppRowView> dragged = rows.at("com.spotify.client");
  auto* fader = dragged->fader();
  // Starts a drag at half the fader width; the store entry still reads 0.5 after the documents
  // below.
  press(fader, {fader->width() * 0.5, 7});

  json doc = normal_doc();
  doc["apps"].push_back(app_json("com.example.new", "New Player"));
  panel.apply(doc);
  auto after_add = rows_by_key(panel);
  EXPECT_EQ(after_add.size(), rows.size() + 1);
  for (const auto& [key, row] : rows) EXPECT_EQ(after_add.at(key), row) << key;
  EXPECT_EQ(shown_order(panel).back(), "com.example.new");

  // The document already holds the added app, so index 0 is still the first original application.
  doc["apps"].erase(0);  // Firefox goes
  panel.apply(doc);
  // Null because settle lets the removed row's deferred deletion run inside apply.
  EXPECT_TRUE(rows.at("org.mozilla.firefox").isNull());
  EXPECT_EQ(rows_by_key(panel).size(), rows.size());
  ASSERT_FALSE(dragged.isNull());

  // The drag still belongs to the same row and goes on to its end.
  EXPECT_FLOAT_EQ(panel.store.dragging(DragKey::app("com.spotify.client")).value_or(-1), 0.5f);
  log.clear();
  move(fader, {fader->width() * 0.25, 7});
  release(fader, {fader->width() * 0.25, 7});
  // Exactly one event: the move to 0.25 sends a level, and the release at the same point adds
  // none.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.last()["key"], "com.spotify.client");
  EXPECT_FALSE(panel.store.dragging(DragKey::app("com.spotify.client")));
}

TEST(PanelRows, ReorderMovesRowsAndRepeatedKeysEachGetARow) {
  EventLog log;
  Panel panel;
  const auto rows = rows_by_key(panel);
  json doc = normal_doc();
  std::reverse(doc["apps"].begin(), doc["apps"].end());
  panel.apply(doc);
  EXPECT_EQ(rows_by_key(panel), rows);
  EXPECT_EQ(shown_order(panel), (std::vector<std::string>{"com.apple.Safari", "us.zoom.xos", "org.videolan.vlc",
                                                          "com.spotify.client", "org.mozilla.firefox"}));

  // Appends a copy of the current first entry, so two entries share a key; each still gets its own
  // row, six in all.
  doc["apps"].push_back(doc["apps"][0]);
  panel.apply(doc);
  EXPECT_EQ(panel.find<AppsSection>()->rows().size(), 6u);
}

}  // namespace
}  // namespace panel_test

namespace panel_test {
namespace {

// A drag can end without a release in two ways: its application leaves the document, or the panel
// is hidden. Either must clear the store entry, and a release arriving after the hide must not
// count as a tap or set a level.
TEST(PanelRows, ARowThatGoesOrHidesMidDragLeavesNoEntry) {
  EventLog log;
  Panel panel;
  auto* fader = rows_by_key(panel).at("org.mozilla.firefox")->fader();
  press(fader, {fader->width() * 0.5, 7});
  ASSERT_TRUE(panel.store.dragging(DragKey::app("org.mozilla.firefox")));
  json doc = normal_doc();
  doc["apps"].erase(0);
  panel.apply(doc);
  EXPECT_FALSE(panel.store.dragging(DragKey::app("org.mozilla.firefox")));

  auto* master = panel.find<quilvo_ui::MasterSlider>();
  press(master, {master->width() * 0.5, 13});
  ASSERT_TRUE(panel.store.dragging(DragKey::master()));
  panel.view->hide();
  EXPECT_TRUE(panel.store.dragging().empty());
  // The press at mid-width already sent a level, as in the gesture table; clearing leaves only
  // what the release sends.
  log.clear();
  release(master, {master->width() * 0.5, 13});
  EXPECT_EQ(log.size(), 0u) << "a release after the hide is not a tap";
}

}  // namespace
}  // namespace panel_test
