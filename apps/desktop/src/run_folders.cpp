#include "quilvo/run_folders.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/private_dir.hpp"

namespace quilvo {
namespace {

std::mutex g_mu;
std::vector<std::filesystem::path> g_folders;  // made, not yet removed
bool g_closed = false;
std::atomic<RunFolderSeam> g_seam{nullptr};

}  // namespace

void set_run_folder_seam(RunFolderSeam seam) { g_seam.store(seam); }

std::optional<std::filesystem::path> make_run_folder(const std::filesystem::path& base, const std::string& prefix,
                                                     std::string& error,
                                                     const std::function<void(const std::filesystem::path&)>& fill) {
  std::unique_lock lk(g_mu);
  if (g_closed) {
    // The exit has removed what there was; a folder made now would outlive it.
    lk.unlock();
    for (;;) ::pause();
  }
  auto made = platform::make_temp_dir(base, prefix, error);
  if (!made) return made;
  if (const RunFolderSeam seam = g_seam.load()) seam(*made);
  g_folders.push_back(*made);
  if (fill) fill(*made);
  return made;
}

void remove_run_folders(bool for_good) {
  std::lock_guard lk(g_mu);
  for (const auto& folder : g_folders) {
    // A start still under way on another thread may be putting files in it
    // meanwhile (a fresh runtime folder's lock and socket), so that it is
    // not empty when its turn comes: then it goes again, a few times at most.
    for (int pass = 0; pass < 16; ++pass) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (!ec) break;
    }
  }
  g_folders.clear();
  if (for_good) g_closed = true;
}

}  // namespace quilvo
