#include "sound_core/settings/settings_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_write.hpp"
#include "platform/private_dir.hpp"
#include "platform/read_file.hpp"
#include "sound_core/log.hpp"

namespace sound_core {

namespace {

std::string system_message(int err) { return std::system_category().message(err); }

}  // namespace

namespace {

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where a settings file that is a link may be read and written through:
// only where no other user could have pointed it (another user's link on
// the way, or a folder others can write at its end, could make it any of
// the user's files, to be read as settings and then replaced). None, with
// `why`, otherwise.
std::optional<std::filesystem::path> follow_link(const std::filesystem::path& path, std::string& why) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    why = "cannot resolve " + path.string() + ": " + ec.message();
    return std::nullopt;
  }
  return platform::follow_user_link(absolute, ::geteuid(), why);
}

}  // namespace

LoadedSettings load_settings(const std::filesystem::path& folder) {
  LoadedSettings loaded{folder / settings_file_name, default_settings(), false, {}};
  std::filesystem::path from = loaded.path;
  if (is_link(from)) {
    std::optional<std::filesystem::path> target = follow_link(from, loaded.link_refused);
    if (!target) {
      // Nothing is read through it; the first save keeps the link aside.
      loaded.unreadable = true;
      return loaded;
    }
    from = std::move(*target);
  }
  const platform::ReadFile file = platform::read_regular_file(from, settings_file_max_bytes);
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

namespace {

// What a place refusing our files says: a read-only mount, a store we may
// not write, a sticky folder that holds someone else's file.
bool read_only_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

struct Replaced {
  std::optional<std::string> error;
  // The error number when the failure was the file's place refusing to be
  // written, else 0.
  int read_only = 0;
};

// Writes `text` over `file` through a fresh temporary file beside it.
// `extra_bits` are added to the permission bits `file` keeps. With
// `refused_link` (why the link at `file` is not followed), nothing is taken
// from where it points, and it is kept aside as an unreadable file is.
Replaced replace_file(const std::filesystem::path& file, std::string_view text, const SaveSeams& seams,
                      bool* keep_unreadable, mode_t extra_bits = 0, std::string_view refused_link = {}) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const auto failed = [](platform::FileError error) {
    return Replaced{std::move(error.message), read_only_error(error.number) ? error.number : 0};
  };
  platform::AtomicSeams atomic_seams;
  atomic_seams.temp_chars = seams.temp_chars;
  if (seams.fail) {
    atomic_seams.fail = [&fail = seams.fail](platform::FileCall call, const std::filesystem::path& where) {
      switch (call) {
        case platform::FileCall::create_temp: return fail(SaveStep::open_temp, where);
        case platform::FileCall::write: return fail(SaveStep::write_temp, where);
        case platform::FileCall::rename: return fail(SaveStep::rename, where);
      }
      return 0;
    };
    // The flush fails as the step says, else it is made.
    atomic_seams.flush = [&fail = seams.fail, folder](int fd) {
      if (const int injected = fail(SaveStep::sync_temp, folder); injected != 0) {
        errno = injected;
        return -1;
      }
      return ::fsync(fd);
    };
  }

  platform::FileError error;
  std::optional<platform::AtomicFile> tmp = platform::AtomicFile::create(file, 0666, error, std::move(atomic_seams));
  if (!tmp) return failed(std::move(error));
  // The new file keeps the old one's permission bits: a file the user closed
  // to others (0600) must not come back readable by all.
  if (struct stat old {}; refused_link.empty() && ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(tmp->fd(), (old.st_mode & 07777) | extra_bits) != 0) return {system_message(errno)};
  }

  if (error = tmp->write(text); error.failed()) return failed(std::move(error));
  // On stable storage before the rename: after a power cut the settings file
  // is then the whole old one or the whole new one, never an empty one.
  if (error = tmp->sync_and_close(); error.failed()) return failed(std::move(error));

  // A file that existed but could not be read holds the user's hand edits:
  // it is kept beside the new one (replacing an older copy) before anything
  // overwrites it.
  if (keep_unreadable && *keep_unreadable) {
    const std::filesystem::path kept = settings_broken_path(file);
    const int fail = seams.fail ? seams.fail(SaveStep::keep_unreadable, folder) : 0;
    if (fail != 0 || ::rename(file.c_str(), kept.c_str()) != 0) {
      const int err = fail != 0 ? fail : errno;
      if (err != ENOENT) return {system_message(err), read_only_error(err) ? err : 0};
    } else if (!refused_link.empty()) {
      log::get("sound_core::engine")
          ->warn("settings file {} is a link that is not followed ({}); the link is kept as {} and the settings "
                 "are saved in its place",
                 log::outside(file.string()), log::outside(refused_link, 1024), log::outside(kept.string()));
    } else {
      log::get("sound_core::engine")
          ->warn("settings file could not be read; kept as {}", log::outside(kept.string()));
    }
    *keep_unreadable = false;
  }

  if (error = tmp->commit(); error.failed()) return failed(std::move(error));
  return {};
}

}  // namespace

std::optional<std::string> write_settings_file(const std::filesystem::path& path, std::string_view text,
                                               const SaveSeams& seams, bool* keep_unreadable) {
  const auto injected = [&](SaveStep step, const std::filesystem::path& folder) {
    return seams.fail ? seams.fail(step, folder) : 0;
  };
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (const int fail = injected(SaveStep::create_folder, folder)) return system_message(fail);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
  }

  // A settings file that is a link (kept with the user's dotfiles) is saved
  // to where it points, so the link stays a link.
  std::string error;
  std::optional<std::filesystem::path> target = platform::resolve_save_target(path, error);
  if (!target) return error;
  if (*target == path) return replace_file(path, text, seams, keep_unreadable).error;
  // Written through only where it may be read through; otherwise the link is
  // kept aside and the file saved in its place, nothing written where it
  // points.
  if (std::string why; !(target = follow_link(path, why))) {
    bool keep = true;
    if (Replaced saved = replace_file(path, text, seams, &keep, 0, why); saved.error) return saved.error;
    if (keep_unreadable) *keep_unreadable = false;
    return std::nullopt;
  }

  // A target we may not write (a configuration manager's read-only store, a
  // read-only mount, a file the user made read-only) would fail every save;
  // replacing the link instead leaves that file as it was and keeps saving.
  const std::filesystem::path target_folder = target->parent_path();
  int access_error = injected(SaveStep::target_access, target_folder);
  if (access_error == 0 && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) access_error = errno;
  int refused = read_only_error(access_error) ? access_error : 0;
  if (refused == 0) {
    const Replaced saved = replace_file(*target, text, seams, keep_unreadable);
    if (saved.read_only == 0) return saved.error;
    refused = saved.read_only;
  }
  // The link's own folder takes the file; it stays the user's to edit even
  // when the file it stood for was read-only.
  if (Replaced saved = replace_file(path, text, seams, nullptr, S_IWUSR); saved.error) return saved.error;
  // The unreadable file, if any, was the target, which stays untouched.
  if (keep_unreadable) *keep_unreadable = false;
  log::get("sound_core::engine")
      ->warn("settings file {} links to {}, which cannot be written ({}); the link is replaced by the saved file",
             log::outside(path.string()), log::outside(target->string()), system_message(refused));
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
