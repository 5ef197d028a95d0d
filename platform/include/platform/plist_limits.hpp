#pragma once
// libplist reads binary property lists and frees every list recursively, so a
// file nested a few ten thousand levels deep overflows a thread's stack; it
// copies a binary list's object out once per reference to it; and its XML
// reader looks each dictionary key up before adding it, in a table whose
// buckets keys chosen to collide turn into one list, so a dictionary takes
// time in the square of its keys. These checks walk the bytes without
// recursion and refuse such a file before libplist sees it.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// A real Info.plist is nested less than ten levels deep.
inline constexpr std::size_t kMaxPlistDepth = 128;
// The nodes libplist would build; a binary list that refers to one object
// from many places is copied out once per reference.
inline constexpr std::size_t kMaxPlistNodes = std::size_t(1) << 18;
// The bytes of strings and data libplist would copy out of a binary list,
// summed over every reference; a real Info.plist copies out little more than
// its own size.
inline constexpr std::size_t kMaxPlistBytes = std::size_t(16) << 20;
// Entries in one dictionary; a real Info.plist has a few dozen. 1 MiB of
// dictionaries this full, keys all in one bucket, still reads in well under a
// second. A binary list is held to it as well, though its reader adds keys
// without looking them up.
inline constexpr std::size_t kMaxPlistKeys = 1024;

// Empty when libplist may parse `bytes` (in either format it takes: binary
// "bplist00" or XML), else why not: nested deeper than `max_depth`
// dictionaries and arrays (XML: in the tree libplist would build, however far
// it gets), a dictionary given more than kMaxPlistKeys entries (XML: each
// key the reader adds counts, a repeated one again), a binary list that
// refers back to itself, too many nodes or bytes, or a binary list too
// malformed to walk.
std::string plist_nesting_error(std::string_view bytes, std::size_t max_depth = kMaxPlistDepth);

}  // namespace platform
