#pragma once
// The state document: a SoundView as one compact JSON text, every key always
// written in a fixed order, for the user-interface module. Our own writer:
// the form of floats and escapes is fixed byte for byte, and it runs for
// every changed view.
#include <string>
#include <string_view>

#include "sound_core/view/view.hpp"

namespace quilvo {

// The whole document. Never fails: a non-finite float is written as null and
// invalid UTF-8 in a text as U+FFFD.
std::string write_state_document(const sound_core::SoundView& view);

// A 32-bit float in the document's form: the shortest decimal that reads back
// as the same value; plain for 1e-6 <= |v| < 1e13 with at least one fraction
// digit ("1.0", "0.000001"), else exponent form ("1e-7", "1.5e+13"); zero as
// "0.0" or "-0.0"; NaN and infinities as "null".
void append_json_float(std::string& out, float value);

// A JSON string: quotes, backslash and control characters escaped, every
// other character unchanged, each invalid UTF-8 sequence as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quilvo
