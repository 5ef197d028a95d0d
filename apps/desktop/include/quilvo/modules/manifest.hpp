#pragma once
// The update manifest (latest.json), our own minimal form:
//   {"version": "1.0.3",
//    "platforms": {"linux-x86_64": {"url": "https://…/quilvo-1.0.3.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
// Other keys are ignored; a key given twice refuses the document.
#include <optional>
#include <string>
#include <string_view>

#include "quilvo/modules/minisign.hpp"
#include "quilvo/semver.hpp"

namespace quilvo::modules {

inline constexpr std::size_t kManifestMaxBytes = 64 * 1024;

struct ManifestEntry {
  std::string url;  // https only
  MinisignSignature signature;
};

struct UpdateManifest {
  Version version;
  std::string version_text;            // as the manifest gives it
  std::optional<ManifestEntry> entry;  // this platform's archive, when listed
};

struct ManifestParse {
  std::optional<UpdateManifest> manifest;
  std::string error;
  explicit operator bool() const { return manifest.has_value(); }
};

// Reads the manifest and the entry of `platform` (other platforms' entries
// are not looked at).
ManifestParse parse_manifest(std::string_view text, std::string_view platform);

// This build's platform key, "linux-x86_64" or "linux-aarch64".
std::string current_platform();

}  // namespace quilvo::modules
