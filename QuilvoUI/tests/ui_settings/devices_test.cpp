// The Devices page: rows, row menus, and reordering by drag and drop.
#include <QDropEvent>
#include <QMimeData>
#include <memory>

#include "settings/devices_page.hpp"
#include "settings_fixture.hpp"

namespace settings_test {
namespace {

using namespace quilvo_ui;

// Builds one device entry: the name is the uid plus " name", the caption is always "USB", and the
// never and calls flags start off, so a test turns a pill on only where it checks it.
json device(const std::string& uid, int rank, bool selected = false, bool connected = true) {
  return json{{"uid", uid},           {"name", uid + " name"}, {"caption", "USB"}, {"symbol", "headphones"},
              {"selected", selected}, {"connected", connected}, {"never", false},  {"calls", false},
              {"rank", rank}};
}

// Outputs a, b and c rank 1 to 3, with a selected and c not connected, so each status text appears
// once; the two inputs give a second list for menus and for refused cross-list drops.
json three_outputs() {
  json doc = normal_doc();
  doc["outputs"] = json::array({device("a", 1, true), device("b", 2), device("c", 3, false, false)});
  doc["inputs"] = json::array({device("m1", 1, true), device("m2", 2)});
  return doc;
}

struct DevicesFixture : ::testing::Test {
  // Declared before the page, so it is built first and destroyed after the page.
  EventLog log;
  std::unique_ptr<DevicesPage> page = std::make_unique<DevicesPage>();
  // Every test starts from the three-output document, with the page sized and shown so its rows
  // can take the events sent to them.
  DevicesFixture() {
    page->apply(view_of(three_outputs()));
    page->resize(680, 900);
    page->show();
  }
  // The second of each views() pair is the row widget; at() throws on a bad index, so a missing
  // row fails the test instead of reading past the end.
  DeviceRowView* row(RankedList* list, std::size_t i) { return list->views().at(i).second; }
  // Each call fills a fresh menu that the caller owns, built from what the row holds at that
  // moment.
  std::unique_ptr<QMenu> menu(RankedList* list, std::size_t i) {
    auto m = std::make_unique<QMenu>();
    row(list, i)->fillMenu(*m);
    return m;
  }
  // Drops `mime` on a row the way the system delivers it; true when taken.
  static bool drop_on(DeviceRowView* target, const QMimeData* mime) {
    const QPointF at(10, 10);
    // The enter event comes first, as in a real drag, so a row that decides on entry is exercised
    // the same way before the drop.
    QDragEnterEvent enter(at.toPoint(), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // The row's drop handler sets the accepted flag, and that flag alone reports whether the drop
    // was taken.
    return drop.isAccepted();
  }
};

TEST_F(DevicesFixture, RowsShowRankStatusAndPillsWithDividersBetweenThem) {
  RankedList* outputs = page->outputs();
  ASSERT_EQ(outputs->views().size(), 3u);
  EXPECT_FALSE(outputs->emptyRow()->isVisibleTo(page.get()));
  EXPECT_EQ(row(outputs, 0)->status()->text(), "USB · In use");
  // Colours are compared by address: the status must use the shared palette object itself, not an
  // equal copy.
  EXPECT_EQ(&row(outputs, 0)->status()->color(), &Palette::green());
  EXPECT_EQ(row(outputs, 1)->status()->text(), "USB");
  EXPECT_EQ(row(outputs, 2)->status()->text(), "Not connected");
  EXPECT_EQ(&row(outputs, 2)->status()->color(), &Palette::secondary());
  int dividers = 0;
  // Three rows give two dividers, one under each row but the last.
  for (std::size_t i = 0; i < 3; ++i) dividers += row(outputs, i)->divider()->isVisibleTo(page.get()) ? 1 : 0;
  EXPECT_EQ(dividers, 2);
  EXPECT_FALSE(row(outputs, 2)->divider()->isVisibleTo(page.get()));

  json doc = three_outputs();
  // Row b is kept alone with both pills on and the inputs emptied, to check row reuse, the pills,
  // the last-row divider and the empty row in one apply.
  doc["outputs"][1]["calls"] = true;
  doc["outputs"][1]["never"] = true;
  doc["outputs"] = json::array({doc["outputs"][1]});
  doc["inputs"] = json::array();
  // Row b's widget is taken before apply() so its identity can be compared after b moves from
  // index 1 to 0.
  DeviceRowView* kept = row(outputs, 1);
  page->apply(view_of(doc));
  ASSERT_EQ(outputs->views().size(), 1u);
  EXPECT_EQ(row(outputs, 0), kept) << "a row is kept by its device";
  EXPECT_TRUE(kept->callsPill()->isVisibleTo(page.get()));
  EXPECT_TRUE(kept->neverPill()->isVisibleTo(page.get()));
  EXPECT_FALSE(kept->divider()->isVisibleTo(page.get()));
  EXPECT_TRUE(page->inputs()->emptyRow()->isVisibleTo(page.get()));
  EXPECT_EQ(page->inputs()->emptyRow()->title()->text(), "No devices yet");
}

TEST_F(DevicesFixture, RowMenusSendTheirEvents) {
  struct Case {
    bool input;
    std::size_t row;
    const char* item;
    json event;
  } cases[] = {
      {false, 1, "Never Auto-Select", {{"type", "deviceNever"}, {"input", false}, {"uid", "b"}, {"on", true}}},
      {true, 0, "Never Auto-Select", {{"type", "deviceNever"}, {"input", true}, {"uid", "m1"}, {"on", true}}},
      {false, 2, "Preferred for Calls", {{"type", "deviceCalls"}, {"input", false}, {"uid", "c"}, {"on", true}}},
      {false, 1, "Move Up", {{"type", "moveDevice"}, {"input", false}, {"from", 1}, {"to", 0}}},
      {false, 1, "Move Down", {{"type", "moveDevice"}, {"input", false}, {"from", 1}, {"to", 2}}},
      {true, 0, "Move Down", {{"type", "moveDevice"}, {"input", true}, {"from", 0}, {"to", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto m = menu(c.input ? page->inputs() : page->outputs(), c.row);
    QAction* a = action(m.get(), QString::fromUtf8(c.item));
    ASSERT_NE(a, nullptr);
    // Cleared before triggering, so the single expected event comes from this action alone; the
    // Move cases expect to be from minus or plus one.
    log.clear();
    a->trigger();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.last(), c.event);
  }
  // The ends refuse to move further: the first row cannot go up, the last cannot go down, and
  // input rows have no calls item at all.
  EXPECT_FALSE(action(menu(page->outputs(), 0).get(), "Move Up")->isEnabled());
  EXPECT_FALSE(action(menu(page->outputs(), 2).get(), "Move Down")->isEnabled());
  EXPECT_EQ(action(menu(page->inputs(), 0).get(), "Preferred for Calls"), nullptr);
}

TEST_F(DevicesFixture, DropsMoveTheDraggedDeviceOnlyWithinItsOwnList) {
  struct Case {
    std::size_t from;
    std::size_t onto;
    bool taken;
  } cases[] = {{0, 2, true}, {2, 0, true}, {1, 1, false}};
  for (const Case& c : cases) {
    // The pair is traced as one number, from times ten plus onto: 0 onto 2 shows 2, 2 onto 0 shows
    // 20, 1 onto 1 shows 11.
    SCOPED_TRACE(c.from * 10 + c.onto);
    log.clear();
    bool taken = false;
    // The runner stands in for the system drag loop: it drops the payload on the target row at
    // once and frees it, so the whole drag is over when beginDrag() returns.
    page->outputs()->setDragRunner([&](QWidget*, QMimeData* mime) {
      taken = drop_on(row(page->outputs(), c.onto), mime);
      delete mime;
    });
    page->outputs()->beginDrag(static_cast<int>(c.from));
    EXPECT_EQ(taken, c.taken);
    // A taken drop sends one moveDevice with the source and target indexes; a row dropped on
    // itself sends nothing.
    if (c.taken) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log.last(), (json{{"type", "moveDevice"}, {"input", false}, {"from", c.from}, {"to", c.onto}}));
    } else {
      EXPECT_EQ(log.size(), 0u);
    }
    EXPECT_FALSE(page->outputs()->dragging()) << "the mark goes with the drag";
  }

  // An output dropped on a microphone row: refused, whatever that list holds.
  page->outputs()->setDragRunner([&](QWidget*, QMimeData* mime) {
    EXPECT_FALSE(drop_on(row(page->inputs(), 1), mime));
    delete mime;
  });
  page->outputs()->beginDrag(0);
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(DevicesFixture, ACancelledDragLeavesNothingForALaterForeignDrop) {
  RankedList* outputs = page->outputs();
  std::unique_ptr<QMimeData> carried;
  outputs->setDragRunner([&](QWidget*, QMimeData* mime) {
    // While the runner holds the drag, the list marks uid a as dragging and reports busy.
    EXPECT_EQ(outputs->dragging(), std::optional<std::string>("a"));
    EXPECT_TRUE(outputs->busy());
    carried.reset(mime);  // the drag ends without a drop
  });
  outputs->beginDrag(0);
  // Returning from the runner ends the drag even without a drop, and the mark is cleared.
  EXPECT_FALSE(outputs->dragging());

  QMimeData text;
  text.setText(QStringLiteral("a"));
  // Plain text naming a uid is not a drag payload, and the kept payload belongs to a drag that has
  // ended; both are refused.
  EXPECT_FALSE(drop_on(row(outputs, 2), &text));
  EXPECT_FALSE(drop_on(row(outputs, 2), carried.get())) << "a stale payload moves nothing";
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(DevicesFixture, TheDisconnectSwitchesSendTheirSettings) {
  json doc = three_outputs();
  // The two switches start from opposite values, so each click must send the negation of its own
  // key: true becomes false and false becomes true.
  doc["settings"]["fallbackToSystem"] = true;
  doc["settings"]["alertsFollowOutput"] = false;
  page->apply(view_of(doc));
  click(page->fallbackToggle());
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "fallbackToSystem"}, {"value", false}}));
  click(page->alertsToggle());
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "alertsFollowOutput"}, {"value", true}}));
}

}  // namespace
}  // namespace settings_test
