#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int open_regular_for_append(const char* path) {
  // O_NOFOLLOW: a link planted there must not get our lines appended to
  // the file it points at.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0666);
  // ENXIO: a FIFO without a reader, or a device without its hardware;
  // ELOOP: a symbolic link.
  if (fd < 0) return errno == ENXIO || errno == ELOOP ? -2 : -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -2;
  }
  return fd;
}

ReadFile read_regular_file(const std::filesystem::path& path, std::size_t cap) {
  ReadFile r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.status = ReadFile::Status::cannot_open;
    r.error_number = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.status = ReadFile::Status::not_regular;
  } else if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) {
    r.status = ReadFile::Status::too_large;
  } else {
    r.size_at_open = static_cast<std::uintmax_t>(st.st_size);
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.status = ReadFile::Status::read_failed;
        r.error_number = errno;
        break;
      }
      if (n == 0) break;
      // A file that grows while it is read is held to the same cap.
      if (r.text.size() + static_cast<std::size_t>(n) > cap) {
        r.status = ReadFile::Status::too_large;
        break;
      }
      r.text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (r.status != ReadFile::Status::ok) r.text.clear();
  return r;
}

}  // namespace platform
