#include "sound_core/settings/settings_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_write.hpp"
#include "platform/read_file.hpp"
#include "sound_core/log.hpp"

namespace sound_core {

namespace {

std::string system_message(int err) { return std::system_category().message(err); }

}  // namespace

platform::TempName settings_temp_name(const std::filesystem::path& settings_path) {
  return {settings_path.stem().string() + "-", settings_path.extension().string() + ".tmp"};
}

LoadedSettings load_settings(const std::filesystem::path& folder) {
  LoadedSettings loaded{folder / settings_file_name, default_settings()};
  const platform::ReadFile file = platform::read_regular_file(loaded.path, settings_file_max_bytes);
  if (file.status == platform::ReadFile::Status::ok) {
    SettingsResult read = settings_from_toml_text(file.text);
    if (read.ok())
      loaded.settings = std::move(*read.settings);
    else
      loaded.unreadable = true;
  } else if (file.status != platform::ReadFile::Status::cannot_open || file.error_number != ENOENT) {
    // A missing file is a first start; anything else is a file kept from us.
    loaded.unreadable = true;
  }
  clamp_settings(loaded.settings);
  if (!loaded.settings.remember_levels) {
    std::erase_if(loaded.settings.apps, [](const auto& entry) { return !entry.second.hidden; });
  }
  return loaded;
}

std::filesystem::path settings_broken_path(const std::filesystem::path& settings_path) {
  std::filesystem::path kept = settings_path;
  kept += ".broken";
  return kept;
}

std::optional<std::string> write_settings_file(const std::filesystem::path& path, std::string_view text,
                                               const SaveFault& fault, bool* keep_unreadable) {
  const auto injected = [&](SaveStep step) { return fault && fault(step); };
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (injected(SaveStep::create_folder)) return system_message(EACCES);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
  }

  // A settings file that is a link (kept with the user's dotfiles) is saved
  // to where it points, so the link stays a link.
  std::string error;
  const std::optional<std::filesystem::path> target = platform::resolve_save_target(path, error);
  if (!target) return error;

  if (injected(SaveStep::open_temp)) return system_message(EACCES);
  std::optional<platform::AtomicFile> tmp =
      platform::AtomicFile::create(*target, 0666, error, settings_temp_name(*target));
  if (!tmp) return error;
  // The new file keeps the old one's permission bits: a file the user closed
  // to others (0600) must not come back readable by all.
  if (struct stat old {}; ::stat(target->c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(tmp->fd(), old.st_mode & 07777) != 0) return system_message(errno);
  }

  if (injected(SaveStep::write_temp)) {
    (void)tmp->write(text.substr(0, text.size() / 2));
    return system_message(EIO);
  }
  if (error = tmp->write(text); !error.empty()) return error;

  // On stable storage before the rename: after a power cut the settings file
  // is then the whole old one or the whole new one, never an empty one.
  if (injected(SaveStep::sync_temp)) return system_message(EIO);
  if (error = tmp->sync_and_close(); !error.empty()) return error;

  // A file that existed but could not be read holds the user's hand edits:
  // it is kept beside the new one (replacing an older copy) before anything
  // overwrites it.
  if (keep_unreadable && *keep_unreadable) {
    const std::filesystem::path kept = settings_broken_path(*target);
    if (injected(SaveStep::keep_unreadable)) return system_message(EACCES);
    if (::rename(target->c_str(), kept.c_str()) != 0) {
      if (errno != ENOENT) return system_message(errno);
    } else {
      log::get("sound_core::engine")
          ->warn("settings file could not be read; kept as {}", log::outside(kept.string()));
    }
    *keep_unreadable = false;
  }

  if (injected(SaveStep::rename)) return system_message(EACCES);
  if (error = tmp->commit(); !error.empty()) return error;
  return std::nullopt;
}

bool save_settings(const std::filesystem::path& settings_path, Settings& saved_settings, Settings& settings,
                   std::optional<platform::Instant>& dirty_since, const SettingsHook& hook,
                   platform::Instant now, bool force, const SettingsWriter& writer, bool* keep_unreadable) {
  if (!dirty_since) return true;
  if (!force) {
    const auto elapsed = now - *dirty_since;  // negative counts as zero
    if (elapsed < settings_save_debounce) return true;
  }

  const Settings old = saved_settings;
  Settings candidate = settings;
  clamp_settings(candidate);
  bool written = true;
  if (!settings_eq(candidate, saved_settings)) {
    const std::string text = settings_to_toml(candidate);
    std::optional<std::string> error;
    // A file the reader would refuse costs every setting at the next start:
    // the old file stays instead.
    if (text.size() > settings_file_max_bytes)
      error = fmt::format("{} bytes, more than the {} a settings file may hold", text.size(), settings_file_max_bytes);
    else
      error = writer ? writer(settings_path, text) : write_settings_file(settings_path, text, {}, keep_unreadable);
    if (error) {
      log::get("sound_core::engine")->warn("settings save failed: {}", log::outside(*error, 1024));
      written = false;
    } else {
      saved_settings = std::move(candidate);
    }
  }
  settings = saved_settings;
  dirty_since.reset();
  if (hook) hook(&old, settings);
  return written;
}

}  // namespace sound_core
