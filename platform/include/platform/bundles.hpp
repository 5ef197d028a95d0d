#pragma once
// Simulated application bundles written to a folder on disk, with a real
// Contents/Info.plist, so identity code reads real files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

using InfoValue = std::variant<std::string, std::int64_t, bool>;

enum class PlistFormat { Xml, Binary };

struct BundleSpec {
  // Bundle path below the root folder, e.g. "Applications/Foo.app" or
  // "Applications/Foo.app/Contents/Frameworks/Foo Helper.app".
  std::string path;
  // File name under Contents/MacOS/; empty means the bundle's stem.
  std::string executable;
  // Top-level entries of Info.plist, in order.
  std::vector<std::pair<std::string, InfoValue>> info;
  PlistFormat format = PlistFormat::Xml;
  // Write no Info.plist at all.
  bool without_info = false;
};

struct BundleResult {
  std::filesystem::path bundle;      // absolute bundle root
  std::filesystem::path executable;  // absolute path of Contents/MacOS/<exe>
  std::string error;                 // empty on success
  bool ok() const { return error.empty(); }
};

// Writes the bundle (creating folders as needed) under `root`.
BundleResult write_bundle(const std::filesystem::path& root, const BundleSpec& spec);

// Replaces a bundle's Info.plist with raw bytes (malformed or oversized
// files). Returns an error text, empty on success.
std::string write_raw_info_plist(const std::filesystem::path& bundle, const std::string& bytes);

// A property list of `info` as XML or binary bytes; empty on failure.
std::string encode_info_plist(const std::vector<std::pair<std::string, InfoValue>>& info, PlistFormat format);

}  // namespace platform
