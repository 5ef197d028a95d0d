/*
 * Text helpers for the updater: log-safe text, blank checks and strict JSON parsing. The first two
 * share one UTF-8 decoder. utf8_at validates one sequence at a time; log_text uses it to copy
 * valid characters, escape control characters and mark bad bytes, and is_blank uses it to test for
 * space characters. parse_strict_json wraps nlohmann::json with a parse callback that enforces
 * depth and unique keys, and it reports every failure as text.
 */
#include "quilvo/modules/text_util.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace quilvo::modules {
namespace {

// Length of the valid UTF-8 sequence at `s[i]` and its code point, or 0.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
  // below the 2-byte minimum of 0x80, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

struct Refused {
  std::string why;
};

}  // namespace

std::string log_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    // Checked before each character, so the output can pass max_bytes by up to one sequence before
    // the ellipsis: "abcd" with a limit of 3 becomes "abc…".
    if (out.size() >= max_bytes) {
      out += "…";
      break;
    }
    char32_t cp = 0;
    const std::size_t n = utf8_at(text, i, cp);
    // A byte that starts no valid sequence becomes one fixed marker, and only that byte is
    // skipped, so decoding resumes at the next one.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Empty text counts as blank; any invalid UTF-8 makes the text not blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_at(text, i, cp);
    if (n == 0 || !is_unicode_space(cp)) return false;
    i += n;
  }
  return true;
}

JsonParse parse_strict_json(std::string_view text, std::size_t max_bytes, int max_depth) {
  JsonParse result;
  if (text.size() > max_bytes) {
    result.error = "document larger than " + std::to_string(max_bytes) + " bytes";
    return result;
  }
  // One entry per open container: the keys seen so far for an object, none
  // for an array. Checked before the parser builds anything deeper.
  std::vector<std::optional<std::set<std::string>>> open;
  const auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // With max_depth 8, eight open containers are allowed and a ninth opening throws.
        if (static_cast<int>(open.size()) >= max_depth) throw Refused{"nesting deeper than " + std::to_string(max_depth)};
        if (event == E::object_start) {
          open.emplace_back(std::set<std::string>{});
        } else {
          open.emplace_back(std::nullopt);
        }
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && open.back()) {
          auto key = parsed.get<std::string>();
          // Throwing Refused stops the parser mid-document; it is caught below and its text
          // becomes the error.
          if (!open.back()->insert(key).second) throw Refused{"key \"" + log_text(key, 60) + "\" occurs twice"};
        }
        break;
      case E::value:
        break;
    }
    return true;
  };
  try {
    result.value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const Refused& r) {
    result.error = r.why;
  } catch (const nlohmann::json::exception& e) {
    result.error = log_text(e.what());
  }
  return result;
}

}  // namespace quilvo::modules
