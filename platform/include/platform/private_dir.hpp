#pragma once
// A per-user folder in a shared place such as /tmp, made safe to use.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Whether group `gid` is `uid`'s alone: the user's primary group, no other
// user's primary group, and no member listed but the user, as the user and
// group databases say. False when they cannot say (a failed lookup, more
// users than are read). A folder that only such a group can write is as
// safe as one only the user can: under umask 002 every folder the user's
// tools make is writable by it.
bool group_is_users_alone(gid_t gid, uid_t uid);

// How folders on a way are judged; the defaults are the system's.
struct WayRules {
  std::function<bool(gid_t gid, uid_t uid)> group_is_users_alone = platform::group_is_users_alone;
  // Tests only: called with the resolved path before its parts are checked,
  // where a test swaps a part to see that the swapped path is not used.
  std::function<void(const std::filesystem::path& resolved)> after_resolve = {};
};

// Each of these resolves the place once and checks that resolved path; what
// it returns is that path, the only one to use from then on (the path as
// written may lead through a folder of another user's, by `..` or a link,
// that can lead elsewhere later). None, with `error` saying why, otherwise.

// Creates `dir` 0700 when missing and checks that it is a real directory
// (not a symlink) owned by `uid` and closed to group and others, in a place
// that passes check_shared_place: anything else could be another user's
// trap.
std::optional<std::filesystem::path> make_private_dir(const std::filesystem::path& dir, uid_t uid,
                                                      std::string& error, const WayRules& rules = {});

// Whether a folder of `uid`'s may be kept in `place` (an existing absolute
// path): it and every folder above it, links resolved, owned by `uid` or
// root and writable by no one else unless sticky (as /tmp is; a group of
// `uid`'s alone is no one else; an access ACL that lets another user or
// group write counts as theirs), and no link of another user's met anywhere
// while resolving it (each of a chain, and in each target's own path).
// Otherwise someone else could rename the folder away and put theirs in its
// place.
std::optional<std::filesystem::path> check_shared_place(const std::filesystem::path& place, uid_t uid,
                                                        std::string& error, const WayRules& rules = {});

// A folder of this user's that lasts, such as the settings folder: created
// 0700 (with any missing parents) when missing, then refused unless it is a
// real directory owned by `uid` that no one else can write, below parents
// only `uid` or root can change (a shared one must be sticky, as /tmp is;
// a group of `uid`'s alone is no one else). 0755 is fine here: others may
// read, but not plant or replace. `dir` may be a link of `uid`'s or root's
// to a folder elsewhere (another disk, a dotfile manager's layout): its
// target is held to the same rules and is what is returned; a link to
// nothing is refused, never created through.
std::optional<std::filesystem::path> make_user_dir(const std::filesystem::path& dir, uid_t uid, std::string& error,
                                                   const WayRules& rules = {});

// Where `file` (an absolute path, a link kept in such a folder) leads when
// it is safe to read and replace through: every link met on the way is
// `uid`'s or root's, and the folder the chain ends in passes make_user_dir's
// rules as it is (nothing is made), but may be root's too. The file there may be missing; `file`
// itself is returned when it is no link. None, with `error` saying why,
// otherwise: whoever could change the way could point it at another of the
// user's files, which would then be read and replaced.
std::optional<std::filesystem::path> follow_user_link(const std::filesystem::path& file, uid_t uid,
                                                      std::string& error, const WayRules& rules = {});

// Checks an existing folder without creating it: a real directory owned by
// `uid` whose mode is exactly 0700. Returns why not, or an empty text.
std::string check_private_dir(const std::filesystem::path& dir, uid_t uid);

// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_base();

// A fresh folder "<base>/<prefix>XXXXXX" made by mkdtemp, so nothing another
// user planted can be in it; owner and mode are checked once made. Only in
// a place that passes check_shared_place, in its resolved path; tries /tmp
// when `base` fails that or refuses. `error` says why there is none.
std::optional<std::filesystem::path> make_temp_dir(const std::filesystem::path& base, const std::string& prefix,
                                                   std::string& error, const WayRules& rules = {});

// Writes a whole file without following a link at its name, as 0644.
// Returns an error text, empty on success.
std::string write_file_nofollow(const std::filesystem::path& path, const std::string& bytes);

}  // namespace platform
