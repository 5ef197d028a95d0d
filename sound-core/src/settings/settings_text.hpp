#pragma once
// Small text helpers shared by the settings readers and writers.
#include <cstddef>
#include <string>
#include <string_view>

namespace sound_core::settings_text {

// Length of the well-formed UTF-8 sequence starting at text[i] (i inside the
// text), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Shortest decimal text that reads back as the same value, in plain notation
// (never an exponent), with ".0" added when it has no fractional part.
// Callers handle NaN and infinities themselves.
std::string plain_float(float value);
std::string plain_double(double value);

// The nearest 32-bit float; magnitudes beyond its range become infinities.
float to_f32(double value);

}  // namespace sound_core::settings_text
