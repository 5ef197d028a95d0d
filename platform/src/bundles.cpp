/*
 * Builds a bundle directory under a root: an empty executable at Contents/MacOS and, unless told
 * not to, a Contents/Info.plist encoded by libplist as XML or binary. write_bundle calls
 * encode_info_plist and then write_raw_info_plist, which can also be called alone with any bytes.
 * Each failure comes back as a message, and an empty message means success.
 */
#include "platform/bundles.hpp"

#include "platform/private_dir.hpp"

#include <plist/plist.h>

#include <system_error>

namespace platform {
namespace fs = std::filesystem;

std::string encode_info_plist(const std::vector<std::pair<std::string, InfoValue>>& info, PlistFormat format) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : info) {
    plist_t node = nullptr;
    if (const auto* s = std::get_if<std::string>(&value)) {
      node = plist_new_string(s->c_str());
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      node = plist_new_uint(static_cast<std::uint64_t>(*i));
    } else {
      node = plist_new_bool(std::get<bool>(value) ? 1 : 0);
    }
    // A key that appears twice is set again, so the later pair's value is the one kept.
    plist_dict_set_item(dict, key.c_str(), node);
  }
  char* data = nullptr;
  std::uint32_t length = 0;
  if (format == PlistFormat::Xml) {
    plist_to_xml(dict, &data, &length);
  } else {
    plist_to_bin(dict, &data, &length);
  }
  plist_free(dict);
  std::string out;
  // When encoding fails, data stays null and the result is empty, which write_bundle reports as a
  // failure to encode.
  if (data != nullptr) {
    out.assign(data, length);
    if (format == PlistFormat::Xml) {
      plist_to_xml_free(data);
    } else {
      plist_to_bin_free(data);
    }
  }
  return out;
}

BundleResult write_bundle(const fs::path& root, const BundleSpec& spec) {
  BundleResult result;
  std::error_code ec;
  fs::path base = fs::absolute(root, ec);
  // If the path cannot be made absolute, the root is used as given.
  if (ec) base = root;
  result.bundle = base / spec.path;
  // With no name given, the bundle's stem is used, so "Apps/Foo.app" gets "Foo".
  std::string exe = spec.executable.empty() ? result.bundle.stem().string() : spec.executable;
  fs::path macos = result.bundle / "Contents" / "MacOS";
  fs::create_directories(macos, ec);
  if (ec) {
    result.error = "cannot create " + macos.string() + ": " + ec.message();
    return result;
  }
  result.executable = macos / exe;
  if (std::string err = write_file_nofollow(result.executable, {}); !err.empty()) {
    result.error = err;
    return result;
  }
  if (!spec.without_info) {
    std::string bytes = encode_info_plist(spec.info, spec.format);
    if (bytes.empty()) {
      result.error = "cannot encode Info.plist";
      return result;
    }
    // An empty message here means the whole bundle was written.
    result.error = write_raw_info_plist(result.bundle, bytes);
  }
  return result;
}

std::string write_raw_info_plist(const fs::path& bundle, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(bundle / "Contents", ec);
  if (ec) return "cannot create " + (bundle / "Contents").string() + ": " + ec.message();
  // A link planted at the name is refused, not written through.
  return write_file_nofollow(bundle / "Contents" / "Info.plist", bytes);
}

}  // namespace platform
