#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string make_private_dir(const std::filesystem::path& dir, uid_t uid) {
  const bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return "cannot create " + dir.string() + ": " + std::strerror(errno);
  // O_NOFOLLOW: a symlink planted in a shared /tmp is refused, not followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return dir.string() + " is not a directory: " + std::strerror(errno);
  std::string error;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot inspect " + dir.string() + ": " + std::strerror(errno);
  } else if (st.st_uid != uid) {
    error = dir.string() + " is owned by another user";
  } else if (created && ::fchmod(fd, 0700) != 0) {
    // The umask may have taken the owner's own bits away.
    error = "cannot make " + dir.string() + " private: " + std::strerror(errno);
  } else if (!created && (st.st_mode & 077) != 0) {
    error = dir.string() + " is open to other users";
  }
  ::close(fd);
  return error;
}

}  // namespace platform
