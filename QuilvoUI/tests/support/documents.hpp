#pragma once
// State documents for the module's tests: the engine's stored document of
// the demo world's first view, and small edits of it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ui_test {

// apps/desktop/tests/data/view_doc, beside this module's tests.
inline std::filesystem::path engine_golden_dir() {
  return std::filesystem::path(QUILVO_TEST_DATA) / ".." / ".." / ".." / "apps" / "desktop" / "tests" / "data" / "view_doc";
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string demo_document() { return read_text(engine_golden_dir() / "demo_first_view.json"); }
inline nlohmann::json demo_json() { return nlohmann::json::parse(demo_document()); }

// The module's sample document: a call, ducked, boosted, routed and muted
// apps, devices and an equalizer curve.
inline nlohmann::json normal_doc() {
  return nlohmann::json::parse(read_text(std::filesystem::path(QUILVO_TEST_DATA) / "panel_normal.json"));
}

// Every sample state document of this module (QuilvoUI/tests/data), by name.
inline std::vector<std::filesystem::path> sample_documents() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(QUILVO_TEST_DATA))
    if (entry.path().extension() == ".json") out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ui_test
