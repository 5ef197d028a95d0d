/*
 * Moves one entry of a ranked list to a new position and keeps the relative order of all the other
 * entries.
 */
#include "sound_core/devices/priority.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace sound_core {

void move_ranked(RankedList& list, std::size_t from, std::size_t to) {
  if (from >= list.size()) return;
  Ranked entry = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  const std::size_t at = std::min(to, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

}  // namespace sound_core
