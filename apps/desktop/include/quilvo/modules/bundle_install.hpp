#pragma once
// Installing an update archive (.tar.gz of the bundle folder's contents)
// over the installed bundle: extract into a private sibling folder, swap the
// two folders in one step, remove the old one. Any failure before the swap
// leaves the installation untouched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace quilvo::modules {

struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t(1) << 30;  // unpacked
  std::size_t max_entries = 100'000;
};

// Extracts into the existing, empty folder `dest`. Refuses absolute paths,
// "..", links that could leave the folder (absolute targets or targets with
// ".."), devices, FIFOs and sockets. None on success, else why.
std::optional<std::string> extract_bundle_archive(std::span<const std::uint8_t> archive,
                                                  const std::filesystem::path& dest,
                                                  const ExtractLimits& limits = {}, std::stop_token stop = {});

// Replaces `bundle_dir` by the archive's contents, which must hold a regular,
// executable file at `executable` (relative to the bundle). None on success.
std::optional<std::string> install_bundle(std::span<const std::uint8_t> archive,
                                          const std::filesystem::path& bundle_dir,
                                          const std::filesystem::path& executable,
                                          const ExtractLimits& limits = {}, std::stop_token stop = {});

// The bundle folder of an installed executable: the folder above "bin" when
// it lies in one (the cmake --install layout), else its own folder.
std::filesystem::path bundle_dir_for_executable(const std::filesystem::path& executable);

}  // namespace quilvo::modules
