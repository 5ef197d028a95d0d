#pragma once
// libplist reads and frees property lists recursively, so a file nested a few
// ten thousand levels deep overflows a thread's stack. These checks walk the
// bytes without recursion and refuse such a file before libplist sees it.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// A real Info.plist is nested less than ten levels deep.
inline constexpr std::size_t kMaxPlistDepth = 128;
// The nodes libplist would build; a binary list that refers to one object
// from many places is copied out once per reference.
inline constexpr std::size_t kMaxPlistNodes = std::size_t(1) << 18;

// Empty when libplist may parse `bytes` (in either format it takes: binary
// "bplist00" or XML), else why not: nested deeper than `max_depth`
// dictionaries and arrays, a binary list that refers back to itself, too
// many nodes, or a binary list too malformed to walk.
std::string plist_nesting_error(std::string_view bytes, std::size_t max_depth = kMaxPlistDepth);

}  // namespace platform
