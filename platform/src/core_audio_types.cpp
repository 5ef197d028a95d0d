/*
 * Checks at compile time that fourcc puts the first character highest.
 */
#include "platform/core_audio_types.hpp"

static_assert(platform::fourcc("dev#") == 0x64657623u);
