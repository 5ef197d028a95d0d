// The user interface's state-document reader: any bytes either decode whole
// or give one error; a decoded view compares equal to itself unless it holds
// a NaN (it cannot: non-finite numbers are refused), and decoding is
// deterministic.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto a = quilvo_ui::decode_sound_view(bytes);
  if (!a.view) {
    if (a.error.description().empty()) std::abort();
    return 0;
  }
  if (!(*a.view == *a.view)) std::abort();
  if (!std::isfinite(a.view->master.fraction)) std::abort();
  for (const auto& app : a.view->apps) {
    if (!std::isfinite(app.fill)) std::abort();
  }
  const auto b = quilvo_ui::decode_sound_view(bytes);
  if (!b.view || !(*a.view == *b.view)) std::abort();
  return 0;
}
