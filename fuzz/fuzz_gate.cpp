// The release gate's readers: the gate.json document (and the decision on
// it) and the manifest address the gate's address is derived from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quilvo/modules/gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvo::modules;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = parse_gate_document(text)) {
    (void)gate_decision(*doc.document, "1.0.2");
    (void)gate_decision(*doc.document, "1.0.2-rc.1+b.7");
  }
  (void)gate_address(text);
  return 0;
}
