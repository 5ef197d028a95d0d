/*
 * Compares two whole views for equality through SoundView's own equality operator.
 */
#include "sound_core/view/view.hpp"

namespace sound_core {

bool view_eq(const SoundView& a, const SoundView& b) { return a == b; }

}  // namespace sound_core
