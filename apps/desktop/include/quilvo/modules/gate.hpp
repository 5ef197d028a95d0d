#pragma once
// The release gate: gate.json beside the update manifest withdraws builds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilvo/modules/update_state.hpp"

namespace quilvo::modules {

inline constexpr std::size_t kGateMaxBytes = 64 * 1024;
inline constexpr const char* kWithdrawnMessage =
    "This build of Quilvo has been withdrawn and can no longer be used. Install the current version to carry on.";

struct GateDocument {
  std::vector<std::string> blocked;
  std::optional<std::string> minimum_version;
  std::optional<std::string> message;
  std::optional<std::string> url;
};

struct GateParse {
  std::optional<GateDocument> document;
  std::string error;
  explicit operator bool() const { return document.has_value(); }
};

GateParse parse_gate_document(std::string_view text);

// The block for `running` when the document withdraws it, else none.
std::optional<GateBlock> gate_decision(const GateDocument& document, std::string_view running);

// gate.json in the manifest's folder: the last path segment replaced, query
// and fragment dropped. None unless the manifest address is https with a host.
std::optional<std::string> gate_address(std::string_view manifest_url);

// One pass of the gate (fetch, read, decide, block and publish).
void release_gate_pass(UpdatesApp& app);
// The gate task: 3 s after start, then every two hours, until stop.
void run_release_gate(UpdatesApp& app);

}  // namespace quilvo::modules
