#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Opens `dir` itself, never a link in its place.
int open_dir(const std::filesystem::path& dir, std::string& error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = dir.string() + " is not a directory: " + std::strerror(errno);
  return fd;
}

// Opens `dir` as above and checks that `uid` owns it; the caller checks the
// mode in `st` and closes the descriptor. -1 with `error` set otherwise.
int open_owned_dir(const std::filesystem::path& dir, uid_t uid, struct stat& st, std::string& error) {
  const int fd = open_dir(dir, error);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    error = "cannot inspect " + dir.string() + ": " + std::strerror(errno);
  } else if (st.st_uid != uid) {
    error = dir.string() + " is owned by another user";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

std::string make_private_dir(const std::filesystem::path& dir, uid_t uid) {
  const bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return "cannot create " + dir.string() + ": " + std::strerror(errno);
  // O_NOFOLLOW: a symlink planted in a shared /tmp is refused, not followed.
  std::string error;
  struct stat st {};
  const int fd = open_owned_dir(dir, uid, st, error);
  if (fd < 0) return error;
  if (created && ::fchmod(fd, 0700) != 0) {
    // The umask may have taken the owner's own bits away.
    error = "cannot make " + dir.string() + " private: " + std::strerror(errno);
  } else if (!created && (st.st_mode & 077) != 0) {
    error = dir.string() + " is open to other users";
  }
  ::close(fd);
  return error;
}

std::string check_private_dir(const std::filesystem::path& dir, uid_t uid) {
  std::string error;
  struct stat st {};
  const int fd = open_owned_dir(dir, uid, st, error);
  if (fd < 0) return error;
  if ((st.st_mode & 07777) != 0700) error = dir.string() + " does not have mode 0700";
  ::close(fd);
  return error;
}

std::filesystem::path temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

std::optional<std::filesystem::path> make_temp_dir(const std::filesystem::path& base, const std::string& prefix,
                                                   std::string& error) {
  error.clear();
  for (const std::filesystem::path& at : {base, std::filesystem::path("/tmp")}) {
    const std::string pattern = (at / (prefix + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      error += (error.empty() ? "" : "; ") + std::string("cannot create a folder in ") + at.string() + ": " +
               std::strerror(errno);
      continue;
    }
    const std::filesystem::path made(name.data());
    if (std::string why = check_private_dir(made, ::geteuid()); !why.empty()) {
      error += (error.empty() ? "" : "; ") + why;
      continue;
    }
    error.clear();
    return made;
  }
  return std::nullopt;
}

std::string write_file_nofollow(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + path.string() + ": " + std::strerror(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return "cannot write " + path.string();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return "cannot write " + path.string();
  return {};
}

}  // namespace platform
