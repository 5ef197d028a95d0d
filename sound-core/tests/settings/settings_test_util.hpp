/*
 * Shared helpers for the settings tests: a temporary folder removed when its object is destroyed,
 * whole-file reading and writing in binary mode, a reader for files under the test data root, and
 * one Settings record with every field set away from its default.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sound_core/settings/settings.hpp"

namespace settings_test {

// A private folder under the system's temporary place, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder; data() gives the
    // writable buffer it needs.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilvo-settings-XXXXXX").string();
    // Without a folder no test can proceed, so creation failure aborts the run.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  // Copies are disabled because two objects would remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  // Binary mode prevents newline translation, so golden files compare byte for byte.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string data_file(const std::string& name) {
  // QUILVO_TEST_DATA must be defined as a macro when this header compiles; data files live under
  // its settings folder.
  return read_file(std::filesystem::path(QUILVO_TEST_DATA) / "settings" / name);
}

// A record with every part populated (matches populated_settings.toml).
inline sound_core::Settings populated_settings() {
  using namespace sound_core;
  // Every field differs from its default. A quoted device name tests escaping, 0.1f tests float
  // text, and calls.apps is cleared so an empty list is written.
  Settings s;
  s.appearance = Appearance::dark;
  s.open_at_login = false;
  s.show_in_dock = true;
  s.group_helpers = false;
  s.show_silent_apps = true;
  s.display_volume_keys = false;
  s.show_indicator = false;
  s.shortcut_panel = "Control+KeyP";
  s.shortcut_mic = "Control+KeyM";
  s.apps["Safari"] = AppPref{"Safari", 150, true, "BuiltInSpeakerDevice", false};
  s.apps["com.apple.Music"] = AppPref{"Music", 0, false, std::nullopt, true};
  s.outputs = {Ranked{"A", "Speakers", false, true}, Ranked{"usb:2", "DAC \"Pro\"", true, false}};
  s.fallback_to_system = false;
  s.alerts_follow_output = false;
  s.calls.duck = false;
  s.calls.duck_percent = 55;
  s.calls.apps.clear();
  s.calls.airpods_hq = false;
  s.calls.keep_builtin_mic = false;
  s.eq.enabled = true;
  s.eq.curves["BuiltIn:1"] = Curve{"Bass Boost", -3.0f, {6, 5.5f, 4.5f, 2.5f, 0.5f, 0, 0, 0, 0, 0}};
  s.soft_volume["usb.dac"] = 0.1f;
  s.soft_volume["x"] = 1.0f;
  s.check_updates = false;
  return s;
}

}  // namespace settings_test
