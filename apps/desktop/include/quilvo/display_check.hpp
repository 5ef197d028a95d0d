#pragma once
// Without a display Qt's platform plugin aborts the process (a core dump and
// status 134). The program says in one line that it needs one and ends with
// status 1 instead.

namespace quilvo {

// Before the application is built. Returns when the platform Qt will use
// needs no display (offscreen, minimal, ...), or when its display opens.
void require_display();

// Held while Qt sets up its platform: a platform that cannot start after
// all (a Wayland display that does not answer) ends the same way.
class PlatformFailureGuard {
 public:
  PlatformFailureGuard();
  ~PlatformFailureGuard();
  PlatformFailureGuard(const PlatformFailureGuard&) = delete;
  PlatformFailureGuard& operator=(const PlatformFailureGuard&) = delete;
};

}  // namespace quilvo
