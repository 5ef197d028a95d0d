#pragma once
// settings.toml: its text both ways, the load that never fails, and the
// debounced, atomic save the engine thread runs.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "sound_core/settings/settings.hpp"

namespace sound_core {

// Called on the engine thread after each save that gets past its debounce
// (old = the previous saved settings), and once at engine start with no old
// settings.
using SettingsHook = std::function<void(const Settings* old_or_null, const Settings& now)>;

inline constexpr std::string_view settings_file_name = "settings.toml";
// A burst of changes within this time of the first one is written once.
inline constexpr std::chrono::milliseconds settings_save_debounce{800};

// The document in the file's one fixed layout. Same settings, same text.
std::string settings_to_toml(const Settings& settings);

// Reads the text of a settings file: strict UTF-8, an optional byte-order
// mark, TOML syntax and the file's reading rules. Does not clamp.
SettingsResult settings_from_toml_text(std::string_view text);

// The most a settings file may hold; a larger one is unreadable.
inline constexpr std::size_t settings_file_max_bytes = 4u << 20;

struct LoadedSettings {
  std::filesystem::path path;  // folder / "settings.toml"
  Settings settings;
  // A file was there but could not be used (not a regular file, too large,
  // not readable, or text the reader refused): the first save keeps it as
  // "settings.toml.broken" before replacing it.
  bool unreadable = false;
  // Why the file, a link, was not followed (for the engine's log), else
  // empty; it is then unreadable.
  std::string link_refused;
};

// Never fails: anything unreadable or invalid gives the defaults, silently.
// Only a regular file of at most settings_file_max_bytes is read, through a
// link only where no other user could have pointed it (see
// platform::follow_user_link). The result is clamped; with rememberLevels
// off only hidden apps stay. Writes nothing.
LoadedSettings load_settings(const std::filesystem::path& folder);

// "settings.toml.broken": where an unreadable file is kept.
std::filesystem::path settings_broken_path(const std::filesystem::path& settings_path);

// Steps of the atomic write, for tests that make one of them fail.
// `target_access` is the check that a link's target may be written.
enum class SaveStep { create_folder, target_access, open_temp, write_temp, sync_temp, keep_unreadable, rename };

struct SaveSeams {
  // Given a step and the folder it acts in: an error number to fail the step
  // with, 0 to run it. The temporary file's steps fail at the system call.
  std::function<int(SaveStep, const std::filesystem::path& folder)> fail;
  // The random part of the temporary file's name at each try.
  std::function<std::string(int attempt)> temp_chars;
};

// Creates the folder when missing, writes `text` to a fresh temporary file,
// flushes it to disk and renames it over `path`, which keeps its permission
// bits. A `path` that is a symbolic link is saved to the file it points at,
// beside that file, and stays a link; when that file or its folder cannot be
// written (a read-only store or mount), the link itself is replaced by the
// saved file instead, with one warning. A link the load would not follow
// is kept as settings_broken_path and the file saved in its place, with one
// warning saying why. When `*keep_unreadable` is set, the
// old file is first moved to settings_broken_path (logging one warning) and
// the flag cleared. Returns the error message on failure; `path` is then
// untouched and no temporary file is left.
std::optional<std::string> write_settings_file(const std::filesystem::path& path, std::string_view text,
                                               const SaveSeams& seams = {}, bool* keep_unreadable = nullptr);

using SettingsWriter =
    std::function<std::optional<std::string>(const std::filesystem::path& path, std::string_view text)>;

// The engine's save. Does nothing without a pending change (`dirty_since`),
// nor, unless forced, before the debounce has passed. Otherwise writes the
// clamped live settings when they differ from `saved_settings`, leaves
// `settings` equal to `saved_settings` (reverting every unsaved change on a
// failed write, which logs "settings save failed: {}"), clears
// `dirty_since` and calls `hook`. `writer` defaults to write_settings_file
// (given `keep_unreadable`). Returns false only when a write failed.
bool save_settings(const std::filesystem::path& settings_path, Settings& saved_settings, Settings& settings,
                   std::optional<platform::Instant>& dirty_since, const SettingsHook& hook,
                   platform::Instant now, bool force, const SettingsWriter& writer = {},
                   bool* keep_unreadable = nullptr);

}  // namespace sound_core
