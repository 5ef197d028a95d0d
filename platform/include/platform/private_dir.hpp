#pragma once
// A per-user folder in a shared place such as /tmp, made safe to use.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

// Creates `dir` 0700 when missing and checks that it is a real directory
// (not a symlink) owned by `uid` and closed to group and others: anything
// else could be another user's trap. Returns why it cannot be used, or an
// empty text when it can.
std::string make_private_dir(const std::filesystem::path& dir, uid_t uid);

}  // namespace platform
