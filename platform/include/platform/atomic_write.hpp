#pragma once
// Replacing a file whole. The new bytes go to a fresh temporary file beside
// it, created with O_CREAT|O_EXCL|O_NOFOLLOW under a name nobody can guess,
// then flushed and renamed over the file. Whatever lies at any other name (a
// hard link to the user's notes, a FIFO, a folder, a symbolic link) can then
// neither redirect the bytes, nor block the save, nor make it fail.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A temporary file is named temp_prefix, six random letters or digits, then
// temp_suffix, in the target's folder. The prefix is the program's own and
// hidden, so no file of the user's (the folder may be the user's dotfiles)
// is ever taken for one.
inline constexpr std::string_view temp_prefix = ".quilvo-";
inline constexpr std::string_view temp_suffix = ".tmp";

// A temporary file left by a save that died is removed by a later save in
// the same folder once it is this old, so such files never pile up; a
// younger one may still be another process's save in progress.
inline constexpr int stale_temp_seconds = 600;

// A failed step: the text for the log, and the system's error number (0
// when no system call failed).
struct FileError {
  std::string message;
  int number = 0;

  bool failed() const { return !message.empty(); }
};

// The system calls of a save that tests may make fail.
enum class FileCall { create_temp, write, rename };

// Seams for tests. Each acts at the system call itself, so a test that makes
// a call fail also shows that the call is made.
struct AtomicSeams {
  // Given the call and the folder it acts in: an error number to fail the
  // call with, in place of making it; 0 makes the call.
  std::function<int(FileCall, const std::filesystem::path& folder)> fail;
  // Made in place of fsync(2) on the temporary file's descriptor: 0, or -1
  // with errno set. Nothing else shows that the flush happens, so a test
  // records it here; unset, fsync itself.
  std::function<int(int fd)> flush;
  // The random part of the temporary name at each try (0, 1, ...).
  std::function<std::string(int attempt)> temp_chars;
};

class AtomicFile {
 public:
  // Creates the temporary file for `target` (its folder must exist) with
  // `mode` before the umask, after removing stale ones: only regular files of
  // this user with no other link, never following a link. nullopt with
  // `error` set when it cannot be created.
  static std::optional<AtomicFile> create(const std::filesystem::path& target, mode_t mode, FileError& error,
                                          AtomicSeams seams = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was committed: a failed save
  // leaves nothing behind.
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::filesystem::path& temp_path() const { return temp_; }

  FileError write(std::string_view bytes);  // all of it, a signal's interruption continued
  FileError sync_and_close();               // on stable storage before any rename
  // Renames the temporary file over the target (after sync_and_close), then
  // flushes the folder; a failure of that last flush is no failure.
  FileError commit();

 private:
  AtomicFile(int dir_fd, int fd, std::filesystem::path target, std::filesystem::path temp, AtomicSeams seams);
  // The injected error number for `call`, else 0.
  int injected(FileCall call) const;

  int dir_fd_ = -1;
  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  AtomicSeams seams_;
  bool committed_ = false;
};

// Create, write, sync and commit in one go. Returns an error text, empty on
// success; the target is untouched on failure.
std::string write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// The file a save of `path` replaces: `path` itself when it is no symbolic
// link (or missing), else where its chain of links ends, which must be an
// existing regular file. A dangling link, a loop, a chain of more than 40
// links or a link to anything else is an error, so nothing is written.
std::optional<std::filesystem::path> resolve_save_target(const std::filesystem::path& path, std::string& error);

}  // namespace platform
