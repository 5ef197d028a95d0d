// The minisign readers: signature files (as text and in the manifest's base64
// form) and public keys; a signature that reads is verified over the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quilvo/modules/minisign.hpp"

namespace {
const quilvo::modules::MinisignPublicKey& key() {
  static const auto k = *quilvo::modules::parse_public_key_file(
                             "untrusted comment: minisign public key F7FEBAB849185986\n"
                             "RWSGWRhJuLr+9+f6dLCgNIukXFNsxLTjfnnd9p+BPJ514/oI5weojy5W\n")
                             .key;
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvo::modules;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& sig : {parse_signature_file(text), parse_signature_base64(text)}) {
    if (sig) (void)verify_minisign(key(), *sig.signature, std::span(data, size));
  }
  (void)parse_public_key_file(text);
  (void)parse_public_key_base64(text);
  return 0;
}
