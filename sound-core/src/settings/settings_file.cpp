#include "sound_core/settings/settings_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/read_file.hpp"
#include "sound_core/log.hpp"

namespace sound_core {

namespace {

std::string system_message(int err) { return std::system_category().message(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path settings_temp_path(const std::filesystem::path& settings_path) {
  std::filesystem::path tmp = settings_path;
  tmp.replace_extension("toml.tmp");
  return tmp;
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

  const std::filesystem::path tmp = settings_temp_path(path);
  if (injected(SaveStep::open_temp)) return system_message(EACCES);
  // The temporary file is ours alone: never write through a link planted in
  // its place.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return system_message(errno);
  // The new file keeps the old one's permission bits: a file the user closed
  // to others (0600) must not come back readable by all.
  if (struct stat old {}; ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return system_message(errno);
  }

  const bool cut_short = injected(SaveStep::write_temp);
  std::string_view rest = cut_short ? text.substr(0, text.size() / 2) : text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_message(errno);
    if (n == 0) return std::string("failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (cut_short) return system_message(EIO);

  // On stable storage before the rename: after a power cut the settings file
  // is then the whole old one or the whole new one, never an empty one.
  if (injected(SaveStep::sync_temp)) return system_message(EIO);
  if (::fsync(fd.get()) != 0) return system_message(errno);
  if (::close(fd.release()) != 0) return system_message(errno);

  // A file that existed but could not be read holds the user's hand edits:
  // it is kept beside the new one (replacing an older copy) before anything
  // overwrites it.
  if (keep_unreadable && *keep_unreadable) {
    const std::filesystem::path kept = settings_broken_path(path);
    if (injected(SaveStep::keep_unreadable)) return system_message(EACCES);
    if (::rename(path.c_str(), kept.c_str()) != 0) {
      if (errno != ENOENT) return system_message(errno);
    } else {
      log::get("sound_core::engine")
          ->warn("settings file could not be read; kept as {}", log::outside(kept.string()));
    }
    *keep_unreadable = false;
  }

  if (injected(SaveStep::rename)) return system_message(EACCES);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return system_message(errno);

  // Make the rename itself durable; the file is already in place, so a
  // failure here is no failure of the save.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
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
      log::get("sound_core::engine")->warn("settings save failed: {}", *error);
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
