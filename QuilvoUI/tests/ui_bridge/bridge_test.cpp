// The bridge: events reach the shell's callback as compact JSON while the
// view action runs, are dropped when they cannot be written or before start,
// and texts from any thread are copied at once and handled in arrival order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/documents.hpp"
#include "../support/qt_test_app.hpp"
#include "bridge/bridge.hpp"
#include "model/store.hpp"
#include "quilvo_ui.h"

namespace {

using quilvo_ui::UiEvent;

// Every text the bridge hands to the recording callback, in order; each test clears it before
// sending.
std::vector<std::string> g_sent;
void record(const char* text) { g_sent.emplace_back(text); }
// A key callback that handles nothing; the first test only checks that it is the one stored.
bool no_key(int32_t, bool) { return false; }

// Runs first: the callbacks are process-wide and quilvo_ui_start stores them
// for good.
TEST(Bridge, EventsBeforeStartAreDiscardedForGood) {
  // Sent while no callback is stored yet, and it must not be queued for later either.
  quilvo_ui::send(UiEvent("setAppFraction").with("key", "a").with("fraction", 0.5f));
  quilvo_ui_start(record, no_key);
  EXPECT_TRUE(g_sent.empty());
  quilvo_ui::sendType("quit");
  EXPECT_EQ(g_sent, std::vector<std::string>{R"({"type":"quit"})"});
  EXPECT_EQ(quilvo_ui::storedKeyCallback(), &no_key);
}

TEST(Bridge, EventTexts) {
  struct Case {
    UiEvent event;
    const char* text;  // empty: dropped
  };
  // Non-finite numbers, string bytes that cannot be written as JSON text, and a field that would
  // clash with `type` each drop the whole event rather than sending part of it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {UiEvent("setAppFraction").with("key", "com.a").with("fraction", 0.1f),
       R"({"type":"setAppFraction","key":"com.a","fraction":0.1})"},
      {UiEvent("panel").with("open", true), R"({"type":"panel","open":true})"},
      {UiEvent("eqBand").with("index", std::int64_t{3}).with("fraction", 1.0f),
       R"({"type":"eqBand","index":3,"fraction":1.0})"},
      {UiEvent("setAppRoute").with("key", "k").with("uid", nullptr), R"({"type":"setAppRoute","key":"k","uid":null})"},
      {UiEvent("setAppFraction").with("key", "k").with("fraction", nan), ""},
      {UiEvent("setMaster").with("fraction", std::numeric_limits<float>::infinity()), ""},
      {UiEvent("setOutput").with("uid", std::string("\xFF\xFE")), ""},
      {UiEvent("hideApp").with("type", "again"), ""},
      {UiEvent("addCallApp").with("path", "/a \"b\"\n"), R"({"type":"addCallApp","path":"/a \"b\"\n"})"},
  };
  // Each event is judged alone: the log is emptied before each send.
  for (const auto& c : cases) {
    g_sent.clear();
    quilvo_ui::send(c.event);
    if (*c.text) {
      EXPECT_EQ(g_sent, std::vector<std::string>{c.text});
    } else {
      // The message is only built when the check fails, so `front()` is never read on an empty
      // list.
      EXPECT_TRUE(g_sent.empty()) << g_sent.front();
    }
  }
}

TEST(Bridge, WrappersWriteTheirFields) {
  g_sent.clear();
  quilvo_ui::sendTypeKeyValue("toggleAppMute", "key", "com.b");
  // A null setting value is written as JSON null, and a 64-bit integer stays an integer (40, not
  // 40.0).
  quilvo_ui::sendSetting("shortcutMic", nullptr);
  quilvo_ui::sendSetting("showInDock", true);
  quilvo_ui::sendSetting("calls.duckPercent", std::int64_t{40});
  quilvo_ui::sendSetting("appearance", "dark");
  EXPECT_EQ(g_sent, (std::vector<std::string>{
                        R"({"type":"toggleAppMute","key":"com.b"})",
                        R"({"type":"setting","key":"shortcutMic","value":null})",
                        R"({"type":"setting","key":"showInDock","value":true})",
                        R"({"type":"setting","key":"calls.duckPercent","value":40})",
                        R"({"type":"setting","key":"appearance","value":"dark"})",
                    }));
}

// Filled by the handler on the main thread, in the order in which the texts are handled.
std::vector<std::string> g_handled;

TEST(Bridge, TextsFromAnyThreadAreHandledInArrivalOrder) {
  g_handled.clear();
  std::mutex order;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The lock covers both the numbering and the dispatch, so the order of the calls is the
        // numeric order the test then expects.
        std::lock_guard lock(order);  // the arrival order is the numbering
        const std::string text = std::to_string(next++);
        // The text is destroyed at the end of each pass, so the bridge has to copy it before the
        // call returns.
        quilvo_ui::dispatchToMain(text.c_str(), [](const std::string& b) { g_handled.push_back(b); });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Handlers run only as the main event loop turns; waits up to 2 s for all 4 × 50 texts.
  ui_test::pump(2000, [] { return g_handled.size() == 200; });
  ASSERT_EQ(g_handled.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(g_handled[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(Bridge, UpdateIsCopiedBeforeTheEntryReturns) {
  std::string doc = ui_test::demo_document();
  // A NUL-terminated copy in a buffer the test owns and overwrites next.
  std::vector<char> buffer(doc.begin(), doc.end());
  buffer.push_back('\0');
  quilvo_ui_update(buffer.data());
  // Everything but the terminator is overwritten; any later read of this buffer would see only `x`
  // characters instead of the document.
  std::memset(buffer.data(), 'x', buffer.size() - 1);  // the caller reuses its buffer at once
  quilvo_ui_update("");  // an empty text is refused and keeps the state
  auto& store = quilvo_ui::Store::shared();
  // The update is applied on the main thread, so the loop turns until the store holds a view; the
  // extra 50 ms lets the refused empty text arrive too.
  ui_test::pump(2000, [&] { return store.view().has_value(); });
  ui_test::pump(50);
  ASSERT_TRUE(store.view());
  // The demo document's device name is still there, so neither the overwritten buffer nor the
  // empty text changed the state.
  EXPECT_EQ(store.view()->master.deviceName, "MacBook Pro Speakers");
}

}  // namespace
