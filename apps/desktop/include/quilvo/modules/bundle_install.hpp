#pragma once
// Installing an update archive over the program's own folder: extract into a
// private folder beside it, flush it, swap the archive's copy of that folder
// with the installed one in one step (where the filesystem cannot, move its
// files over the installed ones one by one), remove the old one. Nothing else
// in the prefix the program was installed into is touched, and any failure
// before the swap leaves the installation untouched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quilvo::modules {

struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t(1) << 30;  // unpacked
  std::size_t max_entries = 100'000;
};

// The program's own folder as the install rule at the end of the top
// CMakeLists.txt lays it out: <prefix>/lib/quilvo holding the executable,
// <prefix>/bin/quilvo a relative link to it. An update archive is a .tar.gz
// of such a prefix (bin/quilvo included); only its copy of the folder is
// taken, the rest is left as it was installed.
struct BundleLayout {
  std::string folder = "lib/quilvo";  // relative to the prefix, and in an archive
  std::string executable = "quilvo";  // inside the folder
  // Everything the program puts in the folder. A list the build carries
  // rather than one read from the folder: the folder is checked by the build
  // that was installed into it, whose install rule this list follows, and
  // nothing a folder says about itself decides what an update may remove.
  std::vector<std::string> entries = {"quilvo"};
};

// Extracts the archive's folder `only` (relative; empty: everything) into
// the existing, empty folder `dest`, at the same place under it; the rest of
// the archive is passed over. Refuses absolute paths, "..", links that could
// leave the folder (absolute targets or targets with ".."; hard links to
// what is not extracted), devices, FIFOs and sockets. None on success, else
// why.
std::optional<std::string> extract_bundle_archive(std::span<const std::uint8_t> archive,
                                                  const std::filesystem::path& dest,
                                                  const std::filesystem::path& only,
                                                  const ExtractLimits& limits = {}, std::stop_token stop = {});

// The system calls of an install that tests watch or make fail. Each is made
// in place of the call itself and returns as it does: 0, or -1 with errno
// set. Unset, the call itself.
struct InstallSeams {
  // renameat2(2): the exchange of the two folders (RENAME_EXCHANGE) and,
  // where the filesystem refuses that, each file's rename over the installed
  // one (flags 0).
  std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)> rename;
  // fsync(2): every new file and folder before it takes the program's place,
  // the folder it went into after.
  std::function<int(int fd)> flush;
};

// Replaces the program's folder `bundle_dir` by the archive's `layout.folder`,
// which must hold exactly `layout.entries`, each a regular file, the
// executable `layout.executable` executable. Refuses a `bundle_dir` that is
// not named as the layout's folder or that holds anything but
// `layout.entries` (and the files an NFS client keeps for removed files still
// in use). Removes what installs cut short left beside it first. None on
// success, else why, in one line.
std::optional<std::string> install_bundle(std::span<const std::uint8_t> archive,
                                          const std::filesystem::path& bundle_dir, const BundleLayout& layout = {},
                                          const ExtractLimits& limits = {}, std::stop_token stop = {},
                                          const InstallSeams& seams = {});

// The folder the installed executable really lies in (links resolved, as
// /proc/self/exe gives it): the program's own folder when it was installed
// as `layout` says; install_bundle refuses any other.
std::filesystem::path bundle_dir_for_executable(const std::filesystem::path& executable);

}  // namespace quilvo::modules
