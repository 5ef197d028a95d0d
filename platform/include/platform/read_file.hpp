#pragma once
// Reading a file whose path comes from outside: only a regular file, opened
// without blocking (a FIFO would wait for ever) and checked on the open
// descriptor (so it cannot be swapped between check and read), and never
// more than a cap (a link to a device could feed bytes without end).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

struct ReadFile {
  enum class Status { ok, cannot_open, not_regular, too_large, read_failed };
  Status status = Status::ok;
  int error_number = 0;        // errno of a failed open or read
  std::uintmax_t size_at_open = 0;  // the size fstat gave
  std::string text;            // the bytes read, when ok
};

// Too large: the size at open, or the bytes read, pass `cap`.
ReadFile read_regular_file(const std::filesystem::path& path, std::size_t cap);

// Opens `path` for appending, creating it (0666 before the umask) when
// missing, but only as a regular file: opened without blocking and checked
// on the descriptor, so a FIFO or a device planted there never stalls the
// writer, and a symbolic link there is never followed. Returns the
// descriptor, -1 when the open failed (errno tells why) or -2 when the path
// is not a regular file (a link included). Async-signal-safe.
int open_regular_for_append(const char* path);

}  // namespace platform
