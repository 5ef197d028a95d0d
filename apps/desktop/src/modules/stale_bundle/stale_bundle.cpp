/*
 * Notices that the installed program file has been replaced on disk. bundle_fingerprint takes
 * size, inode and modification time from stat. watch_bundle compares that fingerprint with the
 * first one at each interval, then sets bundle_replaced and publishes the shell status once.
 */
#include "quilvo/modules/stale_bundle.hpp"

#include <sys/stat.h>

#include "sound_core/log.hpp"

namespace quilvo::modules {

std::optional<BundleFingerprint> bundle_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  BundleFingerprint fp;
  fp.size = static_cast<std::uint64_t>(st.st_size);
  fp.inode = static_cast<std::uint64_t>(st.st_ino);
  // Nanoseconds are kept too, so two writes within the same second still differ.
  fp.modified = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return fp;
}

void watch_bundle(UpdatesApp& app, std::filesystem::path path, BundleFingerprint first) {
  while (app.tasks.sleep_for(app.timings.watch_interval)) {
    const auto now = bundle_fingerprint(path);
    // Missing or unreadable for the moment: unchanged, look again later.
    if (!now || *now == first) continue;
    sound_core::log::get("quilvo_lib::modules::stale_bundle")
        ->info("app bundle replaced on disk; offering a restart to finish the update");
    app.bundle_replaced.store(true);
    publish_shell_status(app);
    // After the first change is reported, watching stops.
    return;
  }
}

}  // namespace quilvo::modules
