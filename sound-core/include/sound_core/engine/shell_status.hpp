#pragma once
// What the shell's update and release-gate tasks tell the engine. Every
// message carries the whole current state; the engine copies it into each
// view's settingsExtra.
#include <optional>
#include <string>

namespace sound_core {

// An update on offer: its version, and whether its archive is downloaded,
// verified and staged.
struct UpdateView {
  std::string version;
  bool ready = false;

  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// The withdrawn-build notice of the release gate.
struct BlockedView {
  std::string message;
  std::optional<std::string> url;

  friend bool operator==(const BlockedView&, const BlockedView&) = default;
};

struct ShellStatus {
  std::string version;
  std::optional<UpdateView> update;
  std::optional<std::string> update_note;
  std::optional<BlockedView> blocked;

  friend bool operator==(const ShellStatus&, const ShellStatus&) = default;
};

}  // namespace sound_core
