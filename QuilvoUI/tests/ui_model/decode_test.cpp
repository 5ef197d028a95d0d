// The strict reader: every document the engine writes decodes; anything
// else is refused whole with the kind and path of the first failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "../support/documents.hpp"
#include "model/decode.hpp"

namespace {

using nlohmann::json;
using quilvo_ui::DecodeErrorKind;
using quilvo_ui::decode_sound_view;

// Walks every .json file in the engine's golden directory and requires each to decode; other
// extensions are skipped and not counted. A failure reports the file path together with the
// decoder's own description.
TEST(Decode, EveryGoldenDocumentOfTheEngineDecodes) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ui_test::engine_golden_dir())) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    const auto r = decode_sound_view(ui_test::read_text(entry.path()));
    ASSERT_TRUE(r.view) << entry.path() << ": " << r.error.description();
  }
  // Counting only the files actually decoded keeps an empty or misplaced golden directory from
  // passing with zero checks.
  EXPECT_GT(seen, 0);
  // The demo document is then read for concrete values: the master device name, the 0.5 fraction,
  // at least one output, and the first output's id() matching its uid.
  const auto v = *decode_sound_view(ui_test::demo_document()).view;
  EXPECT_EQ(v.master.deviceName, "MacBook Pro Speakers");
  EXPECT_FLOAT_EQ(v.master.fraction, 0.5f);
  EXPECT_FALSE(v.outputs.empty());
  EXPECT_EQ(v.outputs[0].id(), v.outputs[0].uid);
}

// One table row: a JSON pointer into the demo document, the value written there, whether decoding
// must succeed, and, for a refusal only, the expected error kind and dotted path. Paths use dots
// for records and [n] for list items, e.g. "apps[0].fill".
struct Edit {
  const char* name;
  json::json_pointer at;
  json value;          // the value put there (discarded: the key is removed)
  bool accepted;
  DecodeErrorKind kind;
  const char* path;
};

// A discarded json value is the marker for an edit that removes the key instead of writing a
// value.
json discarded() { return json(json::value_t::discarded); }

class Edits : public ::testing::TestWithParam<Edit> {};

// Each case starts from a fresh copy of the demo document, so edits never accumulate across cases.
TEST_P(Edits, AcceptOrRefuseWithKindAndPath) {
  const Edit& e = GetParam();
  json doc = ui_test::demo_json();
  if (e.value.is_discarded()) {
    // Removal erases the pointer's last token from its parent object, e.g. "/footer" erases
    // "footer" from the root object.
    doc[e.at.parent_pointer()].erase(e.at.back());
  } else {
    // Writing through operator[] creates a missing key, so "/master/brandNew" adds a new member
    // rather than failing.
    doc[e.at] = e.value;
  }
  const auto r = decode_sound_view(doc.dump());
  // The kind and path are compared only for refused cases; accepted rows still fill those fields,
  // but they are never read.
  ASSERT_EQ(r.view.has_value(), e.accepted) << r.error.description();
  if (!e.accepted) {
    EXPECT_EQ(r.error.kind, e.kind) << r.error.description();
    EXPECT_EQ(r.error.path, e.path);
  }
}

// Shorthand for the most frequent expected kind; accepted rows carry it as well, where it goes
// unread.
const auto k = DecodeErrorKind::TypeMismatch;

// Required fields tell absent (KeyNotFound) from null (ValueNotFound), while call and indicator
// accept absence or null. Floats must be numbers within the 32-bit range: 3.4028234e38 passes,
// 1e39 fails. Ranks take 2.0 but not 1.5 or anything past int64, and seq takes the largest uint64
// but not -1. The final lambda names each instance after its case name.
INSTANTIATE_TEST_SUITE_P(
    Document, Edits,
    ::testing::Values(
        Edit{"call_absent", "/call"_json_pointer, discarded(), true, k, ""},
        Edit{"indicator_null", "/indicator"_json_pointer, nullptr, true, k, ""},
        Edit{"footer_absent", "/footer"_json_pointer, discarded(), false, DecodeErrorKind::KeyNotFound, "footer"},
        Edit{"footer_null", "/footer"_json_pointer, nullptr, false, DecodeErrorKind::ValueNotFound, "footer"},
        Edit{"empty_number", "/empty"_json_pointer, 3, false, k, "empty"},
        Edit{"unknown_key", "/master/brandNew"_json_pointer, json::array({1, 2}), true, k, ""},
        Edit{"settings_apps_garbage", "/settings/apps"_json_pointer, "skipped", true, k, ""},
        Edit{"float_whole", "/master/fraction"_json_pointer, 1, true, k, ""},
        Edit{"float_as_text", "/master/fraction"_json_pointer, "0.5", false, k, "master.fraction"},
        // Past the 32-bit range: would become an infinite width.
        Edit{"float_out_of_range", "/apps/0/fill"_json_pointer, 1e39, false, k, "apps[0].fill"},
        Edit{"float_negative_out_of_range", "/eq/preampDb"_json_pointer, -1e300, false, k, "eq.preampDb"},
        Edit{"float_largest", "/eq/preampDb"_json_pointer, 3.4028234e38, true, k, ""},
        Edit{"non_finite_written_null", "/eq/bands/3/db"_json_pointer, nullptr, false,
             DecodeErrorKind::ValueNotFound, "eq.bands[3].db"},
        Edit{"flag_as_one", "/master/muted"_json_pointer, 1, false, k, "master.muted"},
        Edit{"rank_fraction", "/outputs/1/rank"_json_pointer, 1.5, false, k, "outputs[1].rank"},
        Edit{"rank_whole_float", "/outputs/1/rank"_json_pointer, 2.0, true, k, ""},
        Edit{"rank_past_int64", "/outputs/1/rank"_json_pointer, std::numeric_limits<std::uint64_t>::max(), false, k,
             "outputs[1].rank"},
        Edit{"percent_fraction", "/apps/0/percent"_json_pointer, 99.5, false, k, "apps[0].percent"},
        Edit{"seq_negative", "/indicator"_json_pointer,
             json{{"seq", -1}, {"deviceName", "a"}, {"caption", "b"}, {"fraction", 0.5}, {"muted", false}}, false, k,
             "indicator.seq"},
        Edit{"seq_max", "/indicator"_json_pointer,
             json{{"seq", std::numeric_limits<std::uint64_t>::max()}, {"deviceName", "a"}, {"caption", "b"},
                  {"fraction", 0.5}, {"muted", false}},
             true, k, ""},
        Edit{"list_element_null", "/eq/presets/0"_json_pointer, nullptr, false, DecodeErrorKind::ValueNotFound,
             "eq.presets[0]"},
        Edit{"record_as_array", "/mic"_json_pointer, json::array(), false, k, "mic"},
        Edit{"optional_record_wrong_kind", "/settingsExtra/update"_json_pointer, "1.2", false, k,
             "settingsExtra.update"},
        Edit{"nested_missing", "/settings/calls/apps/0"_json_pointer, json{{"bundleId", "x"}, {"name", "y"}}, false,
             DecodeErrorKind::KeyNotFound, "settings.calls.apps[0].enabled"},
        Edit{"empty_lists", "/apps"_json_pointer, json::array(), true, k, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Input must be exactly one JSON value whose top level is an object: empty text, truncated text,
// an array, null and two concatenated objects all fail.
TEST(Decode, RefusesWhatIsNotOneDocument) {
  for (const std::string bad : {"", "{", "[]", "null", "{\"appearance\":", "{} {}"}) {
    const auto r = decode_sound_view(bad);
    EXPECT_FALSE(r.view) << bad;
  }
  // Empty text fails as corrupted data because it does not parse, whereas "[]" parses but has the
  // wrong top-level type.
  EXPECT_EQ(decode_sound_view("").error.kind, DecodeErrorKind::CorruptedData);
  EXPECT_EQ(decode_sound_view("[]").error.kind, DecodeErrorKind::TypeMismatch);
  // Deep nesting is refused before the parser sees it.
  const std::string deep = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // 10000 nested arrays are refused as corrupted data.
  EXPECT_EQ(decode_sound_view(deep).error.kind, DecodeErrorKind::CorruptedData);
  // Brackets inside strings do not count.
  json doc = ui_test::demo_json();
  // 200 open brackets inside a string value do not count toward nesting depth, so this document
  // still decodes.
  doc["footer"] = std::string(200, '[');
  EXPECT_TRUE(decode_sound_view(doc.dump()).view);
}

TEST(Decode, KeyOrderAndIgnoredKeysDoNotMatter) {
  const json doc = ui_test::demo_json();
  // nlohmann's json sorts keys: a different order from the writer's.
  json reordered = doc;
  // Replacing settings.softVolume and settings.eq with values of any shape, and adding a top-level
  // key, must leave the decoded view unchanged, because the reader keeps none of them.
  reordered["settings"]["softVolume"] = {{"zzz", 0.25}};
  reordered["settings"]["eq"] = "anything";
  reordered["extra"] = {{"nested", {1, 2, 3}}};
  const auto a = decode_sound_view(ui_test::demo_document());
  const auto b = decode_sound_view(reordered.dump());
  ASSERT_TRUE(a.view && b.view);
  EXPECT_EQ(*a.view, *b.view);
}

// Floats compare by value: -0.0 equals 0.0, but NaN never equals NaN, so two views holding NaN are
// unequal even when copied.
TEST(Decode, EqualityIsFieldByFieldWithNumericFloats) {
  auto a = *decode_sound_view(ui_test::demo_document()).view;
  auto b = a;
  EXPECT_EQ(a, b);
  b.master.fraction = -0.0f;
  a.master.fraction = 0.0f;
  EXPECT_EQ(a, b);
  b.master.fraction = std::numeric_limits<float>::quiet_NaN();
  a.master.fraction = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(a, b);
  b = a = *decode_sound_view(ui_test::demo_document()).view;
  b.mic.hint = std::string();
  a.mic.hint.reset();
  EXPECT_NE(a, b);  // none never equals a value, even an empty one
}

// The description has the form "<kind> at <path>: <detail>"; the 1e39 edit yields exactly the text
// below.
TEST(Decode, DescriptionNamesKindAndPath) {
  json doc = ui_test::demo_json();
  doc["apps"][0]["fill"] = 1e39;
  EXPECT_EQ(decode_sound_view(doc.dump()).error.description(),
            "type mismatch at apps[0].fill: number does not fit a 32-bit float");
}

}  // namespace
