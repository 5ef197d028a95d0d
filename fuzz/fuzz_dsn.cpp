// The crash-report DSN parser on arbitrary bytes (it reads an environment
// variable): it must never crash, an accepted DSN must give an endpoint and
// an auth header free of anything that could split a request line or header,
// and a refusal must be one of its fixed texts, never a piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quilvo/crash/dsn.hpp"

namespace {

bool printable_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quilvo::crash::DsnResult result = quilvo::crash::parse_dsn(text);
  if (result.ok()) {
    if (!result.error.empty()) std::abort();
    const std::string url = result.dsn->envelope_url();
    const std::string auth = result.dsn->auth_header_value("quilvo-crash/1.0.0");
    if (!printable_ascii(url) || url.find(' ') != std::string::npos || !printable_ascii(auth)) std::abort();
    if (url.rfind(result.dsn->scheme + "://", 0) != 0) std::abort();
    if (result.dsn->scheme != "https" && result.dsn->scheme != "http") std::abort();
    // The DSN written back from its parts reads as the same endpoint.
    const auto& d = *result.dsn;
    std::string rebuilt = d.scheme + "://" + d.public_key;
    if (d.secret_key) rebuilt += ":" + *d.secret_key;
    rebuilt += "@" + d.host;
    if (d.port) rebuilt += ":" + std::to_string(*d.port);
    rebuilt += d.path + "/" + d.project_id;
    const auto again = quilvo::crash::parse_dsn(rebuilt);
    if (!again.ok() || again.dsn->envelope_url() != url || again.dsn->public_key != d.public_key) std::abort();
  } else {
    if (result.error.empty() || result.error.size() > 80 || !printable_ascii(result.error)) std::abort();
    if (result.error.find('@') != std::string::npos || result.error.find("://") != std::string::npos) std::abort();
  }
  return 0;
}
