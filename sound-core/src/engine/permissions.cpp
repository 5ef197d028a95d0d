/*
 * Tracks whether the process may capture audio and is trusted for accessibility. poll_permissions
 * runs at most once every five seconds: it looks up TCCAccessPreflight by name in the TCC
 * framework and reads accessibility trust. The request functions ask the system for access and
 * clear the poll time, so the next poll reads the answer straight away.
 */
#include "sound_core/engine/permissions.hpp"

#include <chrono>
#include <string>

namespace sound_core {

std::string_view capture_permission_text(CapturePermission permission) {
  switch (permission) {
    case CapturePermission::Granted: return "granted";
    case CapturePermission::Denied: return "denied";
    default: return "unknown";
  }
}

std::optional<platform::TccSymbol> tcc_symbol(platform::Permissions& permissions, std::string_view name) {
  return permissions.tcc_dlsym(platform::kTCCFrameworkPath, name);
}

// A poll within five seconds of the last one, the boundary included, keeps the previous values.
void poll_permissions(PermissionState& state, platform::Permissions& permissions, platform::Instant now) {
  if (state.last_permission_poll && now - *state.last_permission_poll <= std::chrono::seconds(5)) return;

  // The status stays Unknown when the symbol is missing, of the wrong function type or null, or
  // when the preflight returns anything other than 0 or 1.
  CapturePermission status = CapturePermission::Unknown;
  auto symbol = tcc_symbol(permissions, "TCCAccessPreflight");
  if (symbol) {
    // get_if checks that the resolved variant really holds a preflight function before it is
    // called.
    if (const auto* preflight = std::get_if<platform::TCCAccessPreflightFn>(&*symbol); preflight && *preflight) {
      const std::string service(platform::kTCCServiceAudioCapture);
      switch ((*preflight)(service, nullptr)) {
        case 0: status = CapturePermission::Granted; break;
        case 1: status = CapturePermission::Denied; break;
        default: break;
      }
    }
  }
  state.capture_permission = status;
  state.accessibility_trusted = permissions.AXIsProcessTrusted();
  state.last_permission_poll = now;
}

void request_audio(PermissionState& state, platform::Permissions& permissions) {
  if (auto symbol = tcc_symbol(permissions, "TCCAccessRequest")) {
    if (const auto* request = std::get_if<platform::TCCAccessRequestFn>(&*symbol); request && *request) {
      const std::string service(platform::kTCCServiceAudioCapture);
      // The answer is read by the next poll; the completion only has to exist.
      (*request)(service, nullptr, [](bool) {});
    }
  }
  // Forgetting the poll time makes the next poll run at once, whatever became of the request.
  state.last_permission_poll.reset();
}

void request_accessibility(PermissionState& state, platform::Permissions& permissions) {
  // The prompt option asks the system to show its dialog; the returned trust is ignored and is
  // read again by the next poll.
  const platform::AXOptions options{{std::string(platform::kAXTrustedCheckOptionPrompt), true}};
  (void)permissions.AXIsProcessTrustedWithOptions(options);
  state.last_permission_poll.reset();
}

}  // namespace sound_core
