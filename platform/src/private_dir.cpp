#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A database entry larger than this is not read: the answer is "cannot say".
constexpr std::size_t kMaxEntryBytes = std::size_t(1) << 20;
// Users read at most while looking for another with the group as primary
// group; a database larger than that cannot say.
constexpr int kMaxUsersRead = 100000;

// Calls `read(buf)` (a getpwuid_r-like call) with a buffer grown on ERANGE up
// to kMaxEntryBytes; its status otherwise.
template <typename Read>
int read_entry(std::vector<char>& buf, Read read) {
  for (;;) {
    const int rc = read(buf);
    if (rc != ERANGE || buf.size() >= kMaxEntryBytes) return rc;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool group_is_users_alone(gid_t gid, uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (read_entry(buf, [&](std::vector<char>& b) { return ::getpwuid_r(uid, &pw, b.data(), b.size(), &found); }) != 0 ||
      found == nullptr || pw.pw_gid != gid)
    return false;
  const std::string name = pw.pw_name != nullptr ? pw.pw_name : "";
  struct group gr {};
  struct group* group = nullptr;
  if (read_entry(buf, [&](std::vector<char>& b) { return ::getgrgid_r(gid, &gr, b.data(), b.size(), &group); }) != 0 ||
      group == nullptr)
    return false;
  for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member)
    if (name.empty() || name != *member) return false;
  // Another user with it as primary group is a member the group entry does
  // not list. The enumeration is the process's one stream: one reader at a
  // time here.
  static std::mutex enumerating;
  std::lock_guard lk(enumerating);
  ::setpwent();
  bool alone = true;
  for (int read = 0;; ++read) {
    struct passwd* user = nullptr;
    const int rc =
        read_entry(buf, [&](std::vector<char>& b) { return ::getpwent_r(&pw, b.data(), b.size(), &user); });
    if (rc == ENOENT) break;  // every user read
    if (rc != 0 || user == nullptr || read >= kMaxUsersRead || (user->pw_gid == gid && user->pw_uid != uid)) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

namespace {

// The rules as one check applies them, each group asked about once: the user
// database is read whole for each.
class WayCheck {
 public:
  WayCheck(const WayRules& rules, uid_t uid) : rules_(rules), uid_(uid) {}
  bool group_alone(gid_t gid) {
    for (const auto& [g, alone] : asked_)
      if (g == gid) return alone;
    const bool alone = rules_.group_is_users_alone && rules_.group_is_users_alone(gid, uid_);
    asked_.emplace_back(gid, alone);
    return alone;
  }
  void after_resolve(const std::filesystem::path& resolved) const {
    if (rules_.after_resolve) rules_.after_resolve(resolved);
  }

 private:
  const WayRules& rules_;
  uid_t uid_;
  std::vector<std::pair<gid_t, bool>> asked_;
};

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

// Others than the owner could add, remove or rename entries: a folder
// writable by others, or by a group that is not the user's alone, unless
// sticky (then each keeps to their own).
bool others_can_change(const struct stat& st, WayCheck& check) {
  if ((st.st_mode & S_ISVTX) != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !check.group_alone(st.st_gid);
}

// Whoever owns a folder above ours can swap what lies below it; root can
// anyway.
bool trusted_owner(uid_t owner, uid_t uid) { return owner == uid || owner == 0; }

// Checks that no one but `uid` and root can change what lies in `folder`:
// links on the way to it owned by either, and `folder` and every real folder
// above it, links resolved, owned by either and closed to other writers
// unless sticky (a group of `uid`'s alone is no other writer). With
// `create`, missing folders on the way are made (0700) first; without, a
// missing one is refused. `resolved` gets the path that
// was checked, the only one safe to use: the path as written may pass
// through a folder of another user's (`..` after it, or a part swapped for
// a link while checked) that can lead elsewhere later.
std::string check_way(const std::filesystem::path& folder, uid_t uid, bool create, std::filesystem::path& resolved,
                      WayCheck& check) {
  std::filesystem::path at = folder.root_path();
  struct stat st {};
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;  // a trailing slash
    at /= part;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT || !create) return "cannot inspect " + at.string() + ": " + std::strerror(errno);
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + at.string() + ": " + std::strerror(errno);
      if (::lstat(at.c_str(), &st) != 0) return "cannot inspect " + at.string() + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode) && !trusted_owner(st.st_uid, uid)) return at.string() + " is a link of another user";
  }
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return "cannot resolve " + folder.string() + ": " + std::strerror(errno);
  const std::filesystem::path real_path(real);
  std::free(real);
  check.after_resolve(real_path);
  // Every part as it is now: one that became a link since is refused, and
  // once all are the user's or root's, no one else can change the way.
  std::vector<std::filesystem::path> chain{real_path.root_path()};
  for (const auto& part : real_path.relative_path()) chain.push_back(chain.back() / part);
  for (const auto& p : chain) {
    if (::lstat(p.c_str(), &st) != 0) return "cannot inspect " + p.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return p.string() + " is not a directory";
    if (!trusted_owner(st.st_uid, uid)) return p.string() + " is owned by another user";
    if (others_can_change(st, check)) return p.string() + " can be written by other users";
  }
  resolved = real_path;
  return {};
}

}  // namespace

namespace {

// Makes `dir` (0700) or takes the one there: never through a link, only the
// user's own, and none with any of `open_bits` set (said as `open_words`);
// with `check`, its group's write bit is fine when the group is the user's
// alone.
std::string make_owned_dir(const std::filesystem::path& dir, uid_t uid, mode_t open_bits, std::string_view open_words,
                           WayCheck* check = nullptr) {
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
  } else if (!created) {
    mode_t open = st.st_mode & open_bits;
    if (check != nullptr && (open & S_IWGRP) != 0 && check->group_alone(st.st_gid)) open &= ~mode_t{S_IWGRP};
    if (open != 0) error = dir.string() + " " + std::string(open_words);
  }
  ::close(fd);
  return error;
}

}  // namespace

std::optional<std::filesystem::path> make_user_dir(const std::filesystem::path& dir, uid_t uid, std::string& error,
                                                   const WayRules& rules) {
  if (!dir.is_absolute() || !dir.has_relative_path()) {
    error = dir.string() + " is not a folder's absolute path";
    return std::nullopt;
  }
  std::filesystem::path target = dir.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // a trailing slash
  WayCheck check(rules, uid);
  std::filesystem::path parent;
  error = check_way(target.parent_path(), uid, true, parent, check);
  if (!error.empty()) return std::nullopt;
  std::filesystem::path made = parent / target.filename();
  struct stat st {};
  if (::lstat(made.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The user's own link to their folder elsewhere (another disk, a dotfile
    // manager's layout): resolved once, its target held to the same rules,
    // and from then on only the resolved path used. A link to nothing is
    // refused: a folder made through it goes wherever it points by then.
    // check_way refuses a link of another user's, as on the rest of the way.
    if (::stat(made.c_str(), &st) != 0 && errno == ENOENT) {
      error = made.string() + " is a link to a folder that does not exist";
      return std::nullopt;
    }
    std::filesystem::path resolved;
    error = check_way(made, uid, false, resolved, check);
    if (!error.empty()) return std::nullopt;
    made = resolved;
  }
  error = make_owned_dir(made, uid, 022, "can be written by other users", &check);
  if (!error.empty()) return std::nullopt;
  return made;
}

std::optional<std::filesystem::path> check_shared_place(const std::filesystem::path& place, uid_t uid,
                                                        std::string& error, const WayRules& rules) {
  if (!place.is_absolute()) {
    error = place.string() + " is not an absolute path";
    return std::nullopt;
  }
  WayCheck check(rules, uid);
  std::filesystem::path resolved;
  error = check_way(place, uid, false, resolved, check);
  if (!error.empty()) return std::nullopt;
  return resolved;
}

std::optional<std::filesystem::path> make_private_dir(const std::filesystem::path& dir, uid_t uid,
                                                      std::string& error, const WayRules& rules) {
  // Whoever can rename entries beside it can swap the folder for their own
  // between two saves, however private it is itself.
  const auto place = check_shared_place(dir.parent_path(), uid, error, rules);
  if (!place) return std::nullopt;
  const std::filesystem::path made = *place / dir.filename();
  error = make_owned_dir(made, uid, 077, "is open to other users");
  if (!error.empty()) return std::nullopt;
  return made;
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
                                                   std::string& error, const WayRules& rules) {
  error.clear();
  const uid_t uid = ::geteuid();
  std::vector<std::filesystem::path> places{base};
  if (base != "/tmp") places.emplace_back("/tmp");  // each tried once, each said once
  for (const std::filesystem::path& at : places) {
    // mkdtemp's name cannot be guessed, but another user who can rename
    // entries here can still swap the made folder for one of theirs.
    std::string why;
    const auto place = check_shared_place(at, uid, why, rules);
    if (!place) {
      error += (error.empty() ? "" : "; ") + why;
      continue;
    }
    const std::string pattern = (*place / (prefix + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      error += (error.empty() ? "" : "; ") + std::string("cannot create a folder in ") + place->string() + ": " +
               std::strerror(errno);
      continue;
    }
    const std::filesystem::path made(name.data());
    if (why = check_private_dir(made, uid); !why.empty()) {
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
