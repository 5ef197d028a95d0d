#pragma once
// Ranked device lists: the position of an entry is its priority.
#include <cstddef>

#include "sound_core/settings/settings.hpp"

namespace sound_core {

// Moves the entry at `from` to position min(to, last index); a `from` past
// the end leaves the list unchanged. Only positions change.
void move_ranked(RankedList& list, std::size_t from, std::size_t to);

}  // namespace sound_core
