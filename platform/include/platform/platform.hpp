#pragma once
// Everything the engine gets from the platform, handed over as one record.
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/system.hpp"

namespace platform {

class CoreAudio;

struct Platform {
  CoreAudio& audio;
  System& system;
  Permissions& permissions;
  Opener& opener;
  const Clock& clock;
};

}  // namespace platform
