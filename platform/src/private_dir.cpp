#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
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
  uid_t uid() const { return uid_; }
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

// Whoever owns a folder above ours can swap what lies below it; root can
// anyway.
bool trusted_owner(uid_t owner, uid_t uid) { return owner == uid || owner == 0; }

// ---- access ACLs ------------------------------------------------------------

// "system.posix_acl_access" as the kernel gives it: a u32 version, then
// entries {u16 tag, u16 perm, u32 id}, all little-endian.
constexpr const char* kAclName = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                        kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;
// The most a filesystem keeps in one extended attribute (XATTR_SIZE_MAX).
constexpr std::size_t kMaxAclBytes = 65536;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

std::uint32_t little_endian(const unsigned char* at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// None when the value is not an ACL of the known form.
std::optional<std::vector<AclEntry>> parse_acl(const unsigned char* data, std::size_t size) {
  if (size < 4 || (size - 4) % 8 != 0 || little_endian(data, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at < size; at += 8) {
    const AclEntry e{static_cast<std::uint16_t>(little_endian(data + at, 2)),
                     static_cast<std::uint16_t>(little_endian(data + at + 2, 2)), little_endian(data + at + 4, 4)};
    if (e.tag != kAclUserObj && e.tag != kAclUser && e.tag != kAclGroupObj && e.tag != kAclGroup &&
        e.tag != kAclMask && e.tag != kAclOther)
      return std::nullopt;
    entries.push_back(e);
  }
  return entries;
}

// Reads the access ACL of the folder open at `fd` into `acl` (none when it
// has none, or its filesystem keeps none); why it cannot be read otherwise.
// A descriptor opened only as a path (O_PATH) is read through /proc/self/fd,
// which names the same folder, never by a path that could have been swapped.
std::string read_access_acl(int fd, bool path_only, const std::filesystem::path& dir,
                            std::optional<std::vector<AclEntry>>& acl) {
  acl.reset();
  std::vector<unsigned char> value(kMaxAclBytes);
  const ssize_t n = path_only ? ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), kAclName,
                                           value.data(), value.size())
                              : ::fgetxattr(fd, kAclName, value.data(), value.size());
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    return "cannot read the access control list of " + dir.string() + ": " + std::strerror(errno);
  }
  acl = parse_acl(value.data(), static_cast<std::size_t>(n));
  if (!acl) return dir.string() + " has an access control list that cannot be read";
  return {};
}

// Why others than the owner could add, remove or rename entries in the
// folder open at `fd` (`st` its status), else an empty text: a folder
// writable by others, or by a group that is not the user's alone, unless
// `sticky_excuses` and it is sticky (then each keeps to their own). With an
// access ACL the group bits are only its mask: its entries, each after the
// mask, say who else may write.
std::string others_can_change(const std::filesystem::path& dir, int fd, bool path_only, const struct stat& st,
                              WayCheck& check, bool sticky_excuses) {
  if (sticky_excuses && (st.st_mode & S_ISVTX) != 0) return {};
  const std::string written = dir.string() + " can be written by other users";
  if ((st.st_mode & S_IWOTH) != 0) return written;
  std::optional<std::vector<AclEntry>> acl;
  if (std::string error = read_access_acl(fd, path_only, dir, acl); !error.empty()) return error;
  if (!acl) return (st.st_mode & S_IWGRP) != 0 && !check.group_alone(st.st_gid) ? written : std::string();
  std::uint16_t mask = 07;  // no mask entry: nothing masked
  for (const AclEntry& e : *acl)
    if (e.tag == kAclMask) mask = e.perm;
  for (const AclEntry& e : *acl) {
    const bool writes = (e.perm & kAclWrite) != 0 && (e.tag == kAclOther || (e.perm & mask & kAclWrite) != 0);
    if (!writes) continue;
    if ((e.tag == kAclUser && !trusted_owner(e.id, check.uid())) ||
        (e.tag == kAclGroup && !check.group_alone(e.id)) ||
        (e.tag == kAclGroupObj && !check.group_alone(st.st_gid)) || e.tag == kAclOther)
      return written + " (its access control list lets them)";
  }
  return {};
}

// ---- the way to a folder ----------------------------------------------------

// The most links one resolving follows, as the system does.
constexpr int kMaxLinks = 40;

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

// Resolves the absolute `path` as the system would, one part at a time, so
// that every link met is seen (each of a chain, and each in a target's own
// path): one of another user's is refused, as its owner could point it at
// any folder, the user's other folders too. With `create`, missing folders
// of the path as written are made (0700), never one a link names: that goes
// wherever the link points by then. With `missing_end`, the last part may be
// missing (a file not made yet). `resolved` gets the path with no link, `.`
// or `..` in it.
std::string resolve_way(const std::filesystem::path& path, uid_t uid, bool create, bool missing_end,
                        std::filesystem::path& resolved) {
  struct Part {
    std::string name;
    bool named_by_link;
  };
  std::vector<Part> todo;  // the next one last
  const auto push = [&todo](const std::filesystem::path& p, bool by_link) {
    const std::size_t at = todo.size();
    for (const auto& part : p.relative_path()) todo.push_back({part.string(), by_link});
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(at), todo.end());
  };
  push(path, false);
  std::filesystem::path at = path.root_path();
  int links = 0;
  while (!todo.empty()) {
    const Part part = std::move(todo.back());
    todo.pop_back();
    if (part.name.empty() || part.name == ".") continue;  // a trailing slash, or no step
    if (part.name == "..") {
      at = at.parent_path();  // `at` holds no link: its parent is the folder above
      continue;
    }
    const std::filesystem::path next = at / part.name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT && missing_end && todo.empty()) {
        at = next;
        break;
      }
      if (err != ENOENT || !create || part.named_by_link)
        return "cannot inspect " + next.string() + ": " + std::strerror(err);
      if (::mkdir(next.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + next.string() + ": " + std::strerror(errno);
      if (::lstat(next.c_str(), &st) != 0) return "cannot inspect " + next.string() + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid, uid)) return next.string() + " is a link of another user";
      if (++links > kMaxLinks) return "cannot resolve " + path.string() + ": " + std::strerror(ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n < 0) return "cannot read the link " + next.string() + ": " + std::strerror(errno);
      if (n == 0 || static_cast<std::size_t>(n) >= sizeof target)
        return "cannot resolve the link " + next.string() + ": " + std::strerror(n == 0 ? ENOENT : ENAMETOOLONG);
      // A relative target is relative to the folder that holds the link.
      const std::filesystem::path to(std::string(target, static_cast<std::size_t>(n)));
      if (to.is_absolute()) at = to.root_path();
      push(to, true);
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return next.string() + " is not a directory";
    at = next;
  }
  resolved = at;
  return {};
}

// Opens `dir` itself, never a link in its place, to be judged by its
// descriptor: for reading, else (a folder the user may pass but not list)
// only as a path. -1 with `error` set otherwise.
int open_way_dir(const std::filesystem::path& dir, bool& path_only, std::string& error) {
  path_only = false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    path_only = true;
    fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR)
    error = dir.string() + " is not a directory";
  else
    error = "cannot inspect " + dir.string() + ": " + std::strerror(errno);
  return -1;
}

// Why `dir` is no folder of `uid`'s or root's closed to other writers (see
// others_can_change), judged by a descriptor of its own, else an empty text.
std::string judge_way_dir(const std::filesystem::path& dir, uid_t uid, WayCheck& check, bool sticky_excuses) {
  std::string error;
  bool path_only = false;
  const int fd = open_way_dir(dir, path_only, error);
  if (fd < 0) return error;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    error = "cannot inspect " + dir.string() + ": " + std::strerror(errno);
  else if (!trusted_owner(st.st_uid, uid))
    error = dir.string() + " is owned by another user";
  else
    error = others_can_change(dir, fd, path_only, st, check, sticky_excuses);
  ::close(fd);
  return error;
}

// Checks that no one but `uid` and root can change what lies in `folder`:
// every link met while resolving it owned by either, and `folder` and every
// real folder above it, links resolved, owned by either and closed to other
// writers (by mode or access ACL) unless sticky (a group of `uid`'s alone is
// no other writer). With `create`, missing folders on the way are made
// (0700) first; without, a missing one is refused. `resolved` gets the path
// that was checked, the only one safe to use: the path as written may pass
// through a folder of another user's (`..` after it, or a part swapped for
// a link while checked) that can lead elsewhere later.
std::string check_way(const std::filesystem::path& folder, uid_t uid, bool create, std::filesystem::path& resolved,
                      WayCheck& check) {
  std::filesystem::path real_path;
  if (std::string error = resolve_way(folder, uid, create, false, real_path); !error.empty()) return error;
  check.after_resolve(real_path);
  // Every part as it is now, judged by a descriptor of its own: one that
  // became a link since is refused, and once all are the user's or root's,
  // no one else can change the way.
  std::vector<std::filesystem::path> chain{real_path.root_path()};
  for (const auto& part : real_path.relative_path()) chain.push_back(chain.back() / part);
  for (const auto& p : chain)
    if (std::string error = judge_way_dir(p, uid, check, true); !error.empty()) return error;
  resolved = real_path;
  return {};
}

// Makes `dir` (0700) or takes the one there: never through a link, only the
// user's own, and none with any of `open_bits` set (said as `open_words`);
// with `check`, one that no one else can write (022: sticky or not), its
// group's write bit fine when the group is the user's alone and its access
// ACL, if any, lets no one else write.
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
  } else if (!created && check != nullptr) {
    error = others_can_change(dir, fd, false, st, *check, false);
  } else if (!created && (st.st_mode & open_bits) != 0) {
    error = dir.string() + " " + std::string(open_words);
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

std::optional<std::filesystem::path> follow_user_link(const std::filesystem::path& file, uid_t uid,
                                                      std::string& error, const WayRules& rules) {
  if (!file.is_absolute() || !file.has_relative_path()) {
    error = file.string() + " is not a file's absolute path";
    return std::nullopt;
  }
  WayCheck check(rules, uid);
  std::filesystem::path end;
  error = resolve_way(file, uid, false, true, end);
  if (!error.empty()) return std::nullopt;
  // The folder the chain ends in, held to the settings folder's rules: the
  // way to it no one else's to change, and it closed to other writers,
  // sticky or not, so no one else can put another file at the name. Root's
  // will do too: a configuration manager's read-only store is root's.
  std::filesystem::path folder;
  error = check_way(end.parent_path(), uid, false, folder, check);
  if (!error.empty()) return std::nullopt;
  error = judge_way_dir(folder, uid, check, false);
  if (!error.empty()) return std::nullopt;
  return folder / end.filename();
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
