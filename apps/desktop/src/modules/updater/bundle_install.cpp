#include "quilvo/modules/bundle_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "quilvo/modules/text_util.hpp"
#include "sound_core/log.hpp"

namespace quilvo::modules {
namespace {

namespace fs = std::filesystem;

auto logger() { return sound_core::log::get("quilvo_lib::modules::updater"); }

std::string errno_text(int err) { return std::strerror(err); }

// An archive path made relative to the bundle: "./" prefixes dropped; none
// when it is absolute or has a ".." component. "" stands for the root itself.
std::optional<std::string> safe_relative(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::string out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A symbolic link may only point into its own folder or below: relative and
// without "..", so no chain of links can climb out of the bundle.
bool safe_link_target(std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    if (target.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A descriptor closed when it goes; false when the open failed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether every folder of the installed bundle can be emptied by this user,
// so that the old copy can go once the new one is in place. Links are not
// followed. None when it can, else the folder that cannot and why.
std::optional<std::string> check_removable(const fs::path& bundle_dir) {
  const auto refuse = [](const fs::path& dir, int err) {
    return "cannot write the installation folder " + dir.string() + ": " + errno_text(err);
  };
  if (::faccessat(AT_FDCWD, bundle_dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
    return refuse(bundle_dir, errno);
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (::faccessat(AT_FDCWD, it->path().c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
      return refuse(it->path(), errno);
  }
  if (ec) return refuse(bundle_dir, ec.value());
  return std::nullopt;
}

std::string archive_error(archive* a, std::string_view fallback) {
  const char* e = archive_error_string(a);
  return log_text(e ? std::string_view(e) : fallback);
}

// The name the NFS client gives a file that was removed or renamed over
// while still open (".nfs" and hex digits). The server drops it once the
// file is closed; removing it earlier only makes the client rename it again.
bool nfs_kept_name(std::string_view name) {
  return name.size() > 4 && name.starts_with(".nfs") &&
         name.find_first_not_of("0123456789abcdefABCDEF", 4) == std::string_view::npos;
}

// The private folder of an install: `prefix` and the six letters or digits
// mkdtemp puts in place of "XXXXXX".
bool staging_name(std::string_view name, std::string_view prefix) {
  static constexpr std::string_view kMkdtempChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         name.find_first_not_of(kMkdtempChars, prefix.size()) == std::string_view::npos;
}

// In an install's private folder: the lock its install holds while the
// folder is its own, and the name it is made under, so that the lock is
// held before anyone can see it.
constexpr const char* kLockName = "lock";
constexpr const char* kLockMaking = "lock.new";
// A private folder with no lock left by an install that ended between its
// mkdtemp and its lock (or whose lock the filesystem cannot keep) is removed
// only when it is older than this: no install in progress is that slow to
// take its lock, and a clock of another machine sharing the folder is off by
// less.
constexpr std::time_t kUnlockedLeftoverSeconds = 10 * 60;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in an open folder, read before anything in it changes; none
// when it cannot be read (errno says why).
std::optional<std::vector<std::string>> names_in(int dir_fd) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return out;
}

struct Emptied {
  bool kept_nfs = false;  // a file the NFS client holds stays, with the folders above it
  std::string problem;    // the first thing that could not be removed, and why
};

// Removes everything in the open folder `top` but `keep` directly in it,
// not `top` itself. Links are removed, never followed. The walk enters one
// folder at a time and comes back through "..", checked against the folder
// it came from, so a deep tree takes no more descriptors or stack than a
// flat one.
Emptied empty_folder(int top, std::string_view keep) {
  struct Level {
    std::string name;  // in the folder above
    dev_t dev;
    ino_t ino;
    std::vector<std::string> full;  // folders in it still to empty
  };
  Emptied out;
  const auto note = [&](const std::string& what, int err) {
    if (out.problem.empty()) out.problem = what + ": " + errno_text(err);
  };
  struct stat top_st {};
  Fd cur(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!cur || ::fstat(cur.get(), &top_st) != 0) {
    note("cannot open the folder", errno);
    return out;
  }
  std::vector<Level> levels{{"", top_st.st_dev, top_st.st_ino, {}}};
  // Removes what can go at once; folders that are not empty are noted for
  // entering.
  const auto sweep = [&] {
    auto names = names_in(cur.get());
    if (!names) return note("cannot read a folder in it", errno);
    for (auto& name : *names) {
      if (levels.size() == 1 && name == keep) continue;
      if (nfs_kept_name(name)) {
        out.kept_nfs = true;
        continue;
      }
      struct stat st {};
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note("cannot look at " + name, errno);
        continue;
      }
      const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
      if (::unlinkat(cur.get(), name.c_str(), flags) == 0 || errno == ENOENT) continue;
      if (flags != 0 && (errno == ENOTEMPTY || errno == EEXIST)) {
        levels.back().full.push_back(std::move(name));
      } else {
        note("cannot remove " + name, errno);
      }
    }
  };
  sweep();
  for (;;) {
    if (!levels.back().full.empty()) {
      const std::string name = std::move(levels.back().full.back());
      levels.back().full.pop_back();
      Fd child(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!child || ::fstat(child.get(), &st) != 0) {
        note("cannot open " + name, errno);
        continue;
      }
      levels.push_back({name, st.st_dev, st.st_ino, {}});
      cur = std::move(child);
      sweep();
      continue;
    }
    if (levels.size() == 1) break;
    Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Level& above = levels[levels.size() - 2];
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
      note("the folder " + levels.back().name + " moved while it was removed", up ? EXDEV : errno);
      break;
    }
    const std::string name = std::move(levels.back().name);
    levels.pop_back();
    cur = std::move(up);
    if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        !(out.kept_nfs && (errno == ENOTEMPTY || errno == EEXIST))) {
      note("cannot remove " + name, errno);
    }
  }
  return out;
}

// Removes the private folder `name` in `lib` (open as `dir`) whose `lock`
// the caller holds: what it holds, then the lock, then the folder. One that
// keeps a file the NFS client still holds stays, lock and all, for a later
// install to try again: that is no failure of this one. The lock is let go
// before its file is removed: NFS and FUSE keep a removed file that is still
// open as a hidden one, which would keep the folder.
void remove_staging(int lib, const std::string& name, int dir, Fd& lock, std::string_view what) {
  const Emptied emptied = empty_folder(dir, kLockName);
  if (!emptied.problem.empty()) {
    logger()->warn("{} in {} not wholly removed: {}", what, name, emptied.problem);
    return;
  }
  if (emptied.kept_nfs) {
    logger()->warn("{} in {} keeps a file the system still uses; a later update removes the rest", what, name);
    return;
  }
  lock = Fd();
  ::unlinkat(dir, kLockName, 0);
  struct stat opened {}, named {};
  if (::fstat(dir, &opened) != 0 || ::fstatat(lib, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(opened, named)) {
    return;
  }
  if (::unlinkat(lib, name.c_str(), AT_REMOVEDIR) != 0) {
    logger()->warn("{} in {} not removed: {}", what, name, errno_text(errno));
  }
}

// Makes the lock of a fresh private folder under another name and gives it
// its name once held, so no other install finds the folder's lock free
// while this one runs. A filesystem without locks leaves the folder to the
// age rule. False when the lock file cannot be made (errno says why).
bool lock_staging(int dir, Fd& lock) {
  lock = Fd(::openat(dir, kLockMaking, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return false;
  (void)::flock(lock.get(), LOCK_EX | LOCK_NB);  // fresh: no one else can hold it
  return ::renameat(dir, kLockMaking, dir, kLockName) == 0;
}

// Removes what installs cut short (killed, a power cut) left in `lib`: only
// folders named as an install's private folder, real folders of this user,
// whose lock no install holds; one without a lock only once it is old
// enough. Another install running beside this one (a second instance, a
// machine sharing the folder) keeps its folder.
void remove_leftovers(int lib, std::string_view prefix) {
  const auto names = names_in(lib);
  if (!names) return;
  const std::time_t now = std::time(nullptr);
  for (const auto& name : *names) {
    if (!staging_name(name, prefix)) continue;
    struct stat st {}, opened {};
    if (::fstatat(lib, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const Fd dir(::openat(lib, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fstat(dir.get(), &opened) != 0 || !same_file(st, opened)) continue;
    // O_RDWR: an NFS client takes the lock as a write lock on the server.
    Fd lock(::openat(dir.get(), kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat lock_st {};
    bool lockable = lock && ::fstat(lock.get(), &lock_st) == 0 && S_ISREG(lock_st.st_mode);
    if (lockable && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // its install is still running
      lockable = false;                    // no locks here: the age decides
    }
    if (lockable) {
      // Taken just after its remover let go: that one removed it already.
      if (::fstat(lock.get(), &lock_st) != 0 || lock_st.st_nlink == 0) continue;
    } else if (now - opened.st_mtime < kUnlockedLeftoverSeconds) {
      continue;  // an install may be about to take its lock
    }
    logger()->info("removing {}, left by an update install that was cut short", name);
    remove_staging(lib, name, dir.get(), lock, "a leftover of an update install");
  }
}

// Only these errors say the filesystem cannot exchange two folders at all
// (NFS, SMB/CIFS, FUSE, older ZFS); any other is a failure of this install.
bool exchange_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

}  // namespace

std::optional<std::string> extract_bundle_archive(std::span<const std::uint8_t> data, const fs::path& dest,
                                                  const fs::path& only, const ExtractLimits& limits,
                                                  std::stop_token stop) {
  const std::string only_text = only.string();
  const auto taken = [&](std::string_view rel) {
    return only_text.empty() || rel == only_text || (rel.starts_with(only_text) && rel[only_text.size()] == '/');
  };
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return "the archive reader cannot be created";
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return "update archive is not readable: " + archive_error(in.get(), "unknown format");
  }
  std::size_t entries = 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    if (stop.stop_requested()) return "stopped";
    if (++entries > limits.max_entries) return "update archive has more than " + std::to_string(limits.max_entries) + " entries";
    const char* raw_path = archive_entry_pathname(entry);
    const std::string shown = log_text(raw_path ? raw_path : "", 120);
    const auto rel = raw_path ? safe_relative(raw_path) : std::nullopt;
    if (!rel) return "update archive entry \"" + shown + "\" leaves the bundle";
    const char* hard = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return "update archive entry \"" + shown + "\" is not a file, folder or link";
    }
    if (rel->empty()) {
      if (type != AE_IFDIR) return "update archive entry \"" + shown + "\" is not a folder";
      continue;  // the bundle folder itself: dest already stands for it
    }
    if (!taken(*rel)) continue;  // never written, so nothing of it can leave `dest`
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !safe_link_target(target)) return "update archive link \"" + shown + "\" leaves its folder";
    }
    if (hard) {
      const auto hard_rel = safe_relative(hard);
      if (!hard_rel || hard_rel->empty() || !taken(*hard_rel))
        return "update archive link \"" + shown + "\" leaves the bundle";
      archive_entry_copy_hardlink(entry, (dest / *hard_rel).c_str());
    }
    const auto size = archive_entry_size(entry);
    if (size > 0) total += static_cast<std::uint64_t>(size);
    if (total > limits.max_total_bytes) {
      return "update archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes";
    }
    // No set-id bits and nothing writable by others, whatever the archive
    // says; folders stay the owner's to empty, so a failed install and the
    // next update can remove them.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0));
    archive_entry_copy_pathname(entry, (dest / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return "update archive entry \"" + shown + "\" cannot be written: " + archive_error(out.get(), "write failed");
    }
    if (type == AE_IFREG && size > 0) {
      const void* block = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      int r = ARCHIVE_OK;
      while ((r = archive_read_data_block(in.get(), &block, &len, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, len, offset) < ARCHIVE_OK) {
          return "update archive entry \"" + shown + "\" cannot be written: " + archive_error(out.get(), "write failed");
        }
      }
      if (r != ARCHIVE_EOF) return "update archive is damaged: " + archive_error(in.get(), "read failed");
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return "update archive entry \"" + shown + "\" cannot be written: " + archive_error(out.get(), "write failed");
    }
  }
  if (rc != ARCHIVE_EOF) return "update archive is damaged: " + archive_error(in.get(), "read failed");
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return "update archive cannot be written: " + archive_error(out.get(), "close failed");
  }
  return std::nullopt;
}

namespace {

// The copy must hold what the program puts in its folder and nothing else,
// each a regular file: the next update refuses a folder that holds more, and
// only files can be moved over the installed ones where folders cannot be
// exchanged.
std::optional<std::string> check_copy(int copy, const fs::path& folder_rel, const BundleLayout& layout) {
  const auto names = names_in(copy);
  if (!names) return "cannot read the unpacked update: " + errno_text(errno);
  for (const auto& name : *names) {
    if (std::find(layout.entries.begin(), layout.entries.end(), name) == layout.entries.end()) {
      return "the update archive's " + folder_rel.string() + " holds \"" + log_text(name, 120) +
             "\", which the program does not put there";
    }
  }
  for (const auto& entry : layout.entries) {
    struct stat st {};
    if (::fstatat(copy, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return "the update archive holds no " + (folder_rel / entry).string();
    }
    if (!S_ISREG(st.st_mode)) return "the update archive's " + (folder_rel / entry).string() + " is not a regular file";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> install_bundle(std::span<const std::uint8_t> archive_bytes, const fs::path& bundle_dir,
                                          const BundleLayout& layout, const ExtractLimits& limits,
                                          std::stop_token stop, const InstallSeams& seams) {
  const auto folder = safe_relative(layout.folder);
  if (!folder || folder->empty() || layout.executable.empty() || layout.executable.find('/') != std::string::npos) {
    return "the bundle layout " + layout.folder + "/" + layout.executable + " is not usable";
  }
  const fs::path folder_rel(*folder);
  // Only a folder of the program's own is replaced whole: the folder an
  // older layout (or a copy by hand) put the executable in, bin/ or a build
  // tree, holds what others put there too.
  if (bundle_dir.empty() || bundle_dir.filename() != folder_rel.filename()) {
    return "the program's folder " + (bundle_dir.empty() ? std::string("(unknown)") : bundle_dir.string()) +
           " is not one of its own (<prefix>/" + folder_rel.string() +
           ", as cmake --install lays it out): install it that way to get updates";
  }
  struct stat bundle_st {};
  if (::lstat(bundle_dir.c_str(), &bundle_st) != 0 || !S_ISDIR(bundle_st.st_mode)) {
    return "the installed bundle " + bundle_dir.string() + " is not a folder";
  }
  {
    std::error_code ec;
    for (fs::directory_iterator it(bundle_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (nfs_kept_name(name)) continue;  // an earlier build still running, on NFS
      if (std::find(layout.entries.begin(), layout.entries.end(), name) == layout.entries.end()) {
        return "the program's folder " + bundle_dir.string() + " holds \"" + log_text(name, 120) +
               "\", which the program did not put there: it is not replaced";
      }
    }
    if (ec) return "cannot read the installation folder " + bundle_dir.string() + ": " + ec.message();
  }
  // The old bundle must be removable after the swap, or every update would
  // leave a copy of it behind.
  if (auto err = check_removable(bundle_dir)) return err;
  const auto rename = [&](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return seams.rename ? seams.rename(from_dir, from, to_dir, to, flags)
                        : ::renameat2(from_dir, from, to_dir, to, flags);
  };
  const auto flush = [&](int fd) { return seams.flush ? seams.flush(fd) : ::fsync(fd); };

  const fs::path parent = bundle_dir.parent_path();
  const std::string bundle_name = bundle_dir.filename().string();
  const Fd lib(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lib) return "cannot write the installation folder " + parent.string() + ": " + errno_text(errno);
  const std::string staging_prefix = "." + bundle_name + ".update-";
  remove_leftovers(lib.get(), staging_prefix);
  std::string templ = (parent / (staging_prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    const int err = errno;
    return "cannot write the installation folder " + parent.string() + ": " + errno_text(err);
  }
  const fs::path staging(templ);
  const std::string staging_name = staging.filename().string();
  const Fd staging_dir(::openat(lib.get(), staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Held until the folder is gone, so that another install's removal of
  // leftovers passes it by.
  Fd lock;
  const auto discard = [&] { remove_staging(lib.get(), staging_name, staging_dir.get(), lock, "the unpacked update"); };
  if (!staging_dir || !lock_staging(staging_dir.get(), lock)) {
    const int err = errno;
    if (staging_dir) {
      discard();
    } else {
      ::rmdir(templ.c_str());
    }
    return "cannot write the installation folder " + parent.string() + ": " + errno_text(err);
  }
  if (auto err = extract_bundle_archive(archive_bytes, staging, folder_rel, limits, stop)) {
    discard();
    return err;
  }
  // The archive's copy of the folder, reached through real folders only: a
  // link in its place would be swapped in as the link.
  Fd dir(::openat(staging_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const fs::path above = folder_rel.parent_path();
  for (auto part = above.begin(); dir && part != above.end(); ++part) {
    dir = Fd(::openat(dir.get(), part->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  const std::string name = folder_rel.filename().string();
  const Fd copy(dir ? ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!copy) {
    discard();
    return "the update archive holds no folder " + folder_rel.string();
  }
  struct stat exe_st {};
  if (::fstatat(copy.get(), layout.executable.c_str(), &exe_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(exe_st.st_mode) || (exe_st.st_mode & S_IXUSR) == 0) {
    discard();
    return "the update archive holds no executable " + (folder_rel / layout.executable).string();
  }
  if (auto err = check_copy(copy.get(), folder_rel, layout)) {
    discard();
    return err;
  }
  // The bundle keeps the old folder's mode, and stays the owner's to empty
  // for the next update.
  (void)::fchmod(copy.get(), (bundle_st.st_mode & 07777) | S_IRWXU);
  // Everything new is on disk before it takes the program's place: after a
  // power cut the program is the old one or the whole new one, never an
  // empty or cut executable.
  for (const auto& entry : layout.entries) {
    const Fd file(::openat(copy.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file || flush(file.get()) != 0) {
      const int err = errno;
      discard();
      return "cannot flush the new bundle in " + staging.string() + ": " + errno_text(err);
    }
  }
  if (flush(copy.get()) != 0) {
    const int err = errno;
    discard();
    return "cannot flush the new bundle in " + staging.string() + ": " + errno_text(err);
  }
  if (stop.stop_requested()) {
    discard();
    return "stopped";
  }
  if (rename(dir.get(), name.c_str(), lib.get(), bundle_name.c_str(), RENAME_EXCHANGE) == 0) {
    // Makes the exchange durable; the new bundle is in place already.
    (void)flush(lib.get());
    remove_staging(lib.get(), staging_name, staging_dir.get(), lock, "the old bundle");
    return std::nullopt;
  }
  const int exchange_err = errno;
  if (!exchange_refused(exchange_err)) {
    discard();
    return "cannot swap in the new bundle at " + bundle_dir.string() + ": " + errno_text(exchange_err);
  }
  // NFS, SMB/CIFS, most FUSE filesystems: each file is renamed over the
  // installed one, atomic there too, so the executable is there at every
  // moment. It goes last, once what it needs is in place.
  logger()->info("the folder {} cannot be swapped in one step ({}): its files are replaced one by one",
                 bundle_dir.string(), errno_text(exchange_err));
  const Fd installed(::openat(lib.get(), bundle_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!installed) {
    const int err = errno;
    discard();
    return "cannot swap in the new bundle at " + bundle_dir.string() + ": " + errno_text(err);
  }
  std::vector<std::string> order;
  for (const auto& entry : layout.entries) {
    if (entry != layout.executable) order.push_back(entry);
  }
  order.push_back(layout.executable);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (rename(copy.get(), order[i].c_str(), installed.get(), order[i].c_str(), 0) != 0) {
      const int err = errno;
      discard();
      return (i == 0 ? "cannot swap in the new bundle at " : "the new bundle is only partly in place at ") +
             bundle_dir.string() + ": " + errno_text(err);
    }
  }
  (void)flush(installed.get());
  remove_staging(lib.get(), staging_name, staging_dir.get(), lock, "the unpacked update");
  return std::nullopt;
}

fs::path bundle_dir_for_executable(const fs::path& executable) {
  if (executable.empty()) return {};
  std::error_code ec;
  const fs::path real = fs::canonical(executable, ec);
  return (ec ? executable.lexically_normal() : real).parent_path();
}

}  // namespace quilvo::modules
