#pragma once
// The strict state-document reader: the whole document or nothing. Unknown
// keys are ignored wherever they stand; a missing or null required value, a
// value of the wrong JSON kind, or a number that does not fit its field
// refuses the document, with the error's kind and the path to the value.
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace quilvo_ui {

enum class DecodeErrorKind { CorruptedData, TypeMismatch, KeyNotFound, ValueNotFound };

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::CorruptedData;
  std::string path;    // "apps[3].fill"; empty for the document itself
  std::string detail;  // what was expected, or where the JSON broke
  // One line: "type mismatch at apps[3].fill: expected a 32-bit float".
  std::string description() const;
};

struct DecodeResult {
  std::optional<SoundView> view;
  DecodeError error;  // meaningful only without a view
};

// Documents nest five levels deep; anything past this is refused before the
// JSON parser sees it.
inline constexpr int kMaxDocumentDepth = 64;
inline constexpr std::size_t kMaxDocumentBytes = 16u << 20;

DecodeResult decode_sound_view(std::string_view bytes);

// Whether brackets outside strings nest no deeper than `limit`; stops reading
// once past it. Cheap enough to run before a JSON parser sees the bytes.
bool nesting_within(std::string_view bytes, int limit);

}  // namespace quilvo_ui
