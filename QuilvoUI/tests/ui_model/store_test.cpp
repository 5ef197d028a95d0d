// Store: publishes a decoded document only when it differs, logs and keeps
// its state for a refused one, and keeps the UI-only values apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/documents.hpp"
#include "../support/qt_test_app.hpp"
#include "model/store.hpp"
#include "sound_core/log.hpp"

namespace {

using nlohmann::json;
using quilvo_ui::DragKey;
using quilvo_ui::Store;

struct StoreTest : ::testing::Test {
  Store store;
  sound_core::log::Capture log;
  int views = 0, changes = 0;
  void SetUp() override {
    QObject::connect(&store, &Store::viewChanged, [this] { ++views; });
    QObject::connect(&store, &Store::changed, [this] { ++changes; });
  }
  std::vector<std::string> decode_lines() {
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
      if (m.rfind(quilvo_ui::kDecodeFailurePrefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
};

TEST_F(StoreTest, PublishesFirstAndChangedDocumentsOnly) {
  const std::string doc = ui_test::demo_document();
  store.apply(doc);
  ASSERT_TRUE(store.view());
  EXPECT_EQ(views, 1);
  store.apply(doc);  // the same bytes
  EXPECT_EQ(views, 1);

  // Different bytes, equal view: only ignored keys changed.
  json j = json::parse(doc);
  j["settings"]["softVolume"] = {{"x", 0.5}};
  store.apply(j.dump());
  EXPECT_EQ(views, 1);
  EXPECT_EQ(changes, 1);

  // A tiny float change is a change.
  j["master"]["fraction"] = 0.50000006;
  store.apply(j.dump());
  EXPECT_EQ(views, 2);
  EXPECT_FLOAT_EQ(store.view()->master.fraction, 0.50000006f);
  EXPECT_TRUE(decode_lines().empty());
}

TEST_F(StoreTest, RefusedDocumentLogsOneLineAndKeepsState) {
  store.apply("not json");
  EXPECT_FALSE(store.view());
  ASSERT_EQ(decode_lines().size(), 1u);
  EXPECT_EQ(decode_lines()[0], "Quilvo: view model did not decode: corrupted data: not valid JSON");

  store.apply(ui_test::demo_document());
  const auto good = *store.view();
  json j = ui_test::demo_json();
  j.erase("footer");
  j["master"]["deviceName"] = "Other";
  store.apply(j.dump());
  EXPECT_EQ(*store.view(), good);
  EXPECT_EQ(views, 1);
  ASSERT_EQ(decode_lines().size(), 2u);
  EXPECT_EQ(decode_lines()[1], "Quilvo: view model did not decode: key not found at footer: key is missing");

  // An empty text (the bridge's empty buffer) is refused the same way.
  store.apply("");
  EXPECT_EQ(decode_lines().size(), 3u);
  // The good document again after a refusal publishes nothing new.
  store.apply(ui_test::demo_document());
  EXPECT_EQ(views, 1);
}

TEST_F(StoreTest, RevealFlagsAnnounceEveryAssignment) {
  int outputs = 0;
  QObject::connect(&store, &Store::showOutputsChanged, [&] { ++outputs; });
  store.setShowOutputs(false);  // same value: still announced
  store.setShowOutputs(true);
  EXPECT_EQ(outputs, 2);
  EXPECT_EQ(changes, 2);
  store.apply(ui_test::demo_document());
  EXPECT_TRUE(store.showOutputs());  // documents never touch the flags
}

TEST_F(StoreTest, DraggingKeepsApplicationKeysApartFromFixedSliders) {
  store.setDragging(DragKey::master(), 0.3f);
  store.setDragging(DragKey::app("master"), 0.9f);  // an application named "master"
  store.setDragging(DragKey::app("eq0"), 0.1f);
  store.setDragging(DragKey::eqBand(0), 0.6f);
  EXPECT_EQ(store.dragging(DragKey::master()), 0.3f);
  EXPECT_EQ(store.dragging(DragKey::app("master")), 0.9f);
  EXPECT_EQ(store.dragging(DragKey::eqBand(0)), 0.6f);

  store.endDragging(DragKey::app("master"));
  EXPECT_EQ(store.dragging(DragKey::master()), 0.3f);
  EXPECT_FALSE(store.dragging(DragKey::app("master")));

  // A master drag survives new documents until it ends...
  store.apply(ui_test::demo_document());
  EXPECT_EQ(store.dragging(DragKey::master()), 0.3f);
  // ...and closing the panel drops the panel's entries, not the settings'.
  store.clearPanelDragging();
  EXPECT_FALSE(store.dragging(DragKey::master()));
  EXPECT_FALSE(store.dragging(DragKey::app("eq0")));
  EXPECT_EQ(store.dragging(DragKey::eqBand(0)), 0.6f);
}

}  // namespace
