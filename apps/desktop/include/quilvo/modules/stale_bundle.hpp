#pragma once
// Notices that the running executable's file was replaced on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "quilvo/modules/update_state.hpp"

namespace quilvo::modules {

struct BundleFingerprint {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
  friend bool operator==(const BundleFingerprint&, const BundleFingerprint&) = default;
};

// From the file's metadata, following symbolic links; none when unreadable.
std::optional<BundleFingerprint> bundle_fingerprint(const std::filesystem::path& path);

// Looks every watch interval; at the first change sets bundle_replaced,
// publishes and ends.
void watch_bundle(UpdatesApp& app, std::filesystem::path path, BundleFingerprint first);

}  // namespace quilvo::modules
