#pragma once
// The audio-capture permission and Accessibility trust: polled at most every
// 5 s on the tick, and asked for by the two request events.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/permissions.hpp"

namespace sound_core {

// Stored as one byte: 0 granted, 1 denied, 2 unknown.
enum class CapturePermission : std::uint8_t { Granted = 0, Denied = 1, Unknown = 2 };

// "granted", "denied" or "unknown".
std::string_view capture_permission_text(CapturePermission permission);

// The permission part of the engine's state.
struct PermissionState {
  CapturePermission capture_permission = CapturePermission::Unknown;
  bool accessibility_trusted = false;
  // Absent at start and after each request, so the next tick polls at once.
  std::optional<platform::Instant> last_permission_poll;
};

// Opens the TCC framework afresh and looks `name` up in it.
std::optional<platform::TccSymbol> tcc_symbol(platform::Permissions& permissions, std::string_view name);

// The tick's first step.
void poll_permissions(PermissionState& state, platform::Permissions& permissions, platform::Instant now);

// The "requestAudio" and "requestAccessibility" events.
void request_audio(PermissionState& state, platform::Permissions& permissions);
void request_accessibility(PermissionState& state, platform::Permissions& permissions);

}  // namespace sound_core
