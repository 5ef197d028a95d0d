#pragma once
// Small readers and text helpers shared by the update modules.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quilvo::modules {

// Outside text (server replies, messages from documents, library errors)
// for a log line: control characters as \xNN, invalid UTF-8 as U+FFFD, cut
// to `max_bytes` with "…" appended.
std::string log_text(std::string_view text, std::size_t max_bytes = 200);

struct JsonParse {
  std::optional<nlohmann::json> value;
  std::string error;  // why the text was refused; empty on success
  explicit operator bool() const { return value.has_value(); }
};

// One JSON value and nothing but white space after it; refuses text over
// `max_bytes`, nesting deeper than `max_depth` (checked while parsing) and an
// object with a key that occurs twice.
JsonParse parse_strict_json(std::string_view text, std::size_t max_bytes, int max_depth);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace quilvo::modules
