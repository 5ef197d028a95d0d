/*
 * Reads the update manifest, a JSON object with a version and per-platform entries, and picks the
 * entry for one platform. current_platform names the build's platform from the compiler's
 * architecture macros at compile time. parse_manifest checks fields in a fixed order and returns
 * the first problem as its error.
 */
#include "quilvo/modules/manifest.hpp"

#include "quilvo/modules/text_util.hpp"

namespace quilvo::modules {

std::string current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

ManifestParse parse_manifest(std::string_view text, std::string_view platform) {
  ManifestParse r;
  // Strict parsing refuses duplicate keys and nesting deeper than 8, and caps the size at
  // kManifestMaxBytes.
  auto parsed = parse_strict_json(text, kManifestMaxBytes, 8);
  if (!parsed) {
    r.error = "update manifest is not readable: " + parsed.error;
    return r;
  }
  const auto& doc = *parsed.value;
  if (!doc.is_object()) {
    r.error = "update manifest is not an object";
    return r;
  }
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    r.error = "update manifest has no version";
    return r;
  }
  UpdateManifest m;
  m.version_text = version->get<std::string>();
  auto v = parse_version(m.version_text);
  if (!v) {
    r.error = "update manifest version \"" + log_text(m.version_text, 60) + "\" is not a version: " + v.error;
    return r;
  }
  m.version = *v.version;
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    r.error = "update manifest has no platforms";
    return r;
  }
  // A platform with no entry is not an error: the manifest is still returned, with no entry filled
  // in here.
  const auto entry = platforms->find(std::string(platform));
  if (entry != platforms->end()) {
    if (!entry->is_object()) {
      r.error = "update manifest entry for " + std::string(platform) + " is not an object";
      return r;
    }
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || !url->get_ref<const std::string&>().starts_with("https://")) {
      r.error = "update manifest entry for " + std::string(platform) + " has no https url";
      return r;
    }
    if (signature == entry->end() || !signature->is_string()) {
      r.error = "update manifest entry for " + std::string(platform) + " has no signature";
      return r;
    }
    // The signature field holds a whole minisign signature file in base64, not only the raw
    // signature bytes.
    auto sig = parse_signature_base64(signature->get_ref<const std::string&>());
    if (!sig) {
      r.error = "update manifest signature: " + sig.error;
      return r;
    }
    m.entry = ManifestEntry{url->get<std::string>(), std::move(*sig.signature)};
  }
  r.manifest = std::move(m);
  return r;
}

}  // namespace quilvo::modules
