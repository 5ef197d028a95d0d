#pragma once
// A per-user folder in a shared place such as /tmp, made safe to use.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Each of these resolves the place once and checks that resolved path; what
// it returns is that path, the only one to use from then on (the path as
// written may lead through a folder of another user's, by `..` or a link,
// that can lead elsewhere later). None, with `error` saying why, otherwise.

// Creates `dir` 0700 when missing and checks that it is a real directory
// (not a symlink) owned by `uid` and closed to group and others, in a place
// that passes check_shared_place: anything else could be another user's
// trap.
std::optional<std::filesystem::path> make_private_dir(const std::filesystem::path& dir, uid_t uid,
                                                      std::string& error);

// Whether a folder of `uid`'s may be kept in `place` (an existing absolute
// path): it and every folder above it, links resolved, owned by `uid` or
// root and writable by no one else unless sticky (as /tmp is), and no link
// of another user's on the way. Otherwise someone else could rename the
// folder away and put theirs in its place.
std::optional<std::filesystem::path> check_shared_place(const std::filesystem::path& place, uid_t uid,
                                                        std::string& error);

// A folder of this user's that lasts, such as the settings folder: created
// 0700 (with any missing parents) when missing, then refused unless it is a
// real directory owned by `uid` that no one else can write, below parents
// only `uid` or root can change (a shared one must be sticky, as /tmp is).
// 0755 is fine here: others may read, but not plant or replace.
std::optional<std::filesystem::path> make_user_dir(const std::filesystem::path& dir, uid_t uid, std::string& error);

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
                                                   std::string& error);

// Writes a whole file without following a link at its name, as 0644.
// Returns an error text, empty on success.
std::string write_file_nofollow(const std::filesystem::path& path, const std::string& bytes);

}  // namespace platform
