#include "platform/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomChars = 6;
constexpr int kCreateTries = 100;
constexpr int kMaxLinks = 40;

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

FileError errno_error(std::string_view what, const std::filesystem::path& path, int err) {
  return {errno_text(what, path, err), err};
}

std::string random_chars() {
  unsigned char bytes[kRandomChars];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (very early boot): the name still differs per try, and
    // O_EXCL keeps a guessed one harmless.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^
                        (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = (mix >> 8) | (mix << 56);
    }
  }
  std::string out;
  for (const unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

bool is_temp_name(std::string_view name) {
  if (name.size() != temp_prefix.size() + kRandomChars + temp_suffix.size()) return false;
  if (!name.starts_with(temp_prefix) || !name.ends_with(temp_suffix)) return false;
  const std::string_view middle = name.substr(temp_prefix.size(), kRandomChars);
  return middle.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Removes temporary files that a save which died left behind in the folder
// it writes to. Only what can be ours: our own name form (so none of the
// user's files), a regular file of this user, with no other link (a hard
// link in that place points at someone's file), old enough that no save in
// progress still holds it. Links are looked at, never followed.
void remove_stale(int dir_fd) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) continue;
    if (now - st.st_mtime < stale_temp_seconds) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::optional<AtomicFile> AtomicFile::create(const std::filesystem::path& target, mode_t mode, FileError& error,
                                             AtomicSeams seams) {
  error = {};
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    error = errno_error("cannot open the folder", folder, errno);
    return std::nullopt;
  }
  remove_stale(dir_fd);
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    const std::string file =
        std::string(temp_prefix) + (seams.temp_chars ? seams.temp_chars(attempt) : random_chars()) +
        std::string(temp_suffix);
    // O_EXCL opens nothing that is already there, so a FIFO planted at the
    // name cannot block us nor a link redirect us: we just try another.
    const int injected = seams.fail ? seams.fail(FileCall::create_temp, folder) : 0;
    const int fd = injected != 0 ? -1
                                 : ::openat(dir_fd, file.c_str(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return AtomicFile(dir_fd, fd, target, folder / file, std::move(seams));
    const int err = injected != 0 ? injected : errno;
    if (err != EEXIST) {
      error = errno_error("cannot create a temporary file in", folder, err);
      ::close(dir_fd);
      return std::nullopt;
    }
  }
  error = {"cannot create a temporary file in " + folder.string() + ": every name tried was taken", EEXIST};
  ::close(dir_fd);
  return std::nullopt;
}

AtomicFile::AtomicFile(int dir_fd, int fd, std::filesystem::path target, std::filesystem::path temp,
                       AtomicSeams seams)
    : dir_fd_(dir_fd), fd_(fd), target_(std::move(target)), temp_(std::move(temp)), seams_(std::move(seams)) {}

int AtomicFile::injected(FileCall call) const { return seams_.fail ? seams_.fail(call, temp_.parent_path()) : 0; }

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      fd_(other.fd_),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      seams_(std::move(other.seams_)),
      committed_(other.committed_) {
  other.dir_fd_ = -1;
  other.fd_ = -1;
  other.committed_ = true;  // nothing left for the moved-from one to remove
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_.filename().c_str(), 0);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

FileError AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return {"cannot write " + temp_.string() + ": already closed"};
  while (!bytes.empty()) {
    const int fail = injected(FileCall::write);
    const ssize_t n = fail != 0 ? -1 : ::write(fd_, bytes.data(), bytes.size());
    const int err = fail != 0 ? fail : errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return errno_error("cannot write", temp_, err);
    if (n == 0) return {"cannot write " + temp_.string() + ": nothing was written"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileError AtomicFile::sync_and_close() {
  if (fd_ < 0) return {"cannot write " + temp_.string() + ": already closed"};
  const bool synced = (seams_.flush ? seams_.flush(fd_) : ::fsync(fd_)) == 0;
  const int sync_errno = errno;
  const bool closed = ::close(fd_) == 0;
  const int close_errno = errno;
  fd_ = -1;
  if (!synced) return errno_error("cannot flush", temp_, sync_errno);
  if (!closed) return errno_error("cannot write", temp_, close_errno);
  return {};
}

FileError AtomicFile::commit() {
  if (fd_ >= 0) {
    if (FileError error = sync_and_close(); error.failed()) return error;
  }
  if (dir_fd_ < 0 || committed_) return {"cannot rename " + temp_.string() + ": no temporary file"};
  const int fail = injected(FileCall::rename);
  if (fail != 0 || ::renameat(dir_fd_, temp_.filename().c_str(), dir_fd_, target_.filename().c_str()) != 0) {
    return errno_error("cannot rename " + temp_.string() + " to", target_, fail != 0 ? fail : errno);
  }
  committed_ = true;
  // Makes the rename itself durable; the new file is in place already.
  ::fsync(dir_fd_);
  return {};
}

std::string write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  FileError error;
  std::optional<AtomicFile> file = AtomicFile::create(target, mode, error);
  if (!file) return error.message;
  if (error = file->write(bytes); error.failed()) return error.message;
  return file->commit().message;
}

std::optional<std::filesystem::path> resolve_save_target(const std::filesystem::path& path, std::string& error) {
  error.clear();
  std::filesystem::path at = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT && links == 0) return path;  // a first save creates it
      if (err == ENOENT) {
        error = path.string() + " is a link to " + at.string() + ", which does not exist";
      } else {
        error = errno_text("cannot inspect", at, err);
      }
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) {
      // Whatever stands at the path itself is replaced as before; only a
      // link's target must be a file we may write over.
      if (links == 0 || S_ISREG(st.st_mode)) return at;
      error = path.string() + " is a link to " + at.string() + ", which is not a regular file";
      return std::nullopt;
    }
    if (links == kMaxLinks) break;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) {
      error = errno_text("cannot read the link", at, errno);
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) >= target.size()) {
      error = "the link " + at.string() + " changed while it was read";
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    // A relative link is relative to the folder that holds it.
    const std::filesystem::path next(target);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  error = path.string() + ": too many levels of symbolic links";
  return std::nullopt;
}

}  // namespace platform
