// Replacing a file whole: what reaches the disk before the rename.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_write.hpp"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// What the saves below asked of the system, in order: the file each fsync
// flushed, and the file each renameat moved. Recorded only while `armed`.
struct SystemCall {
  enum Kind { flush, rename } kind;
  ino_t file;
};
struct Calls {
  bool armed = false;
  std::vector<SystemCall> seen;
};
Calls& calls() {
  static Calls c;
  return c;
}

template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The program's own saves leave the flush seam unset and call fsync(2) and
// renameat(2) themselves. Defined here, these stand in for the C library's
// for every caller linked into this test, record the call, and pass it on.
extern "C" int fsync(int fd) {
  static const auto real = next_symbol<int (*)(int)>("fsync");
  if (calls().armed) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) calls().seen.push_back({SystemCall::flush, st.st_ino});
  }
  return real(fd);
}

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) noexcept {
  static const auto real = next_symbol<int (*)(int, const char*, int, const char*)>("renameat");
  if (calls().armed) {
    struct stat st {};
    if (::fstatat(old_dir, old_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      calls().seen.push_back({SystemCall::rename, st.st_ino});
  }
  return real(old_dir, old_name, new_dir, new_name);
}

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A power cut after the rename must find the new bytes: the temporary file
// is flushed, through its own descriptor, while the target still holds the
// old bytes, and the file flushed is the one that then stands at the target.
TEST(AtomicFile, TheTemporaryFileIsFlushedBeforeItReplacesTheTarget) {
  char tmpl[] = "/tmp/quilvo-atomic-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path target = dir / "settings.toml";
  for (const bool flushed_first : {false, true}) {
    SCOPED_TRACE(flushed_first ? "sync_and_close, then commit" : "commit alone");
    std::ofstream(target, std::ios::trunc) << "old\n";
    struct Flush {
      ino_t file;
      std::string target_then;
    };
    std::vector<Flush> flushes;
    AtomicSeams seams;
    seams.flush = [&](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return -1;
      flushes.push_back({st.st_ino, read_file(target)});
      return ::fsync(fd);
    };
    FileError error;
    std::optional<AtomicFile> file = AtomicFile::create(target, 0600, error, seams);
    ASSERT_TRUE(file) << error.message;
    ASSERT_FALSE(file->write("new\n").failed());
    if (flushed_first) {
      ASSERT_FALSE(file->sync_and_close().failed());
    }
    ASSERT_FALSE(file->commit().failed());

    struct stat now {};
    ASSERT_EQ(::stat(target.c_str(), &now), 0);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].file, now.st_ino);
    EXPECT_EQ(flushes[0].target_then, "old\n");
    EXPECT_EQ(read_file(target), "new\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}


// The same without any seam, as the program saves: the file that ends at the
// target was flushed, by fsync itself, before it was renamed there.
TEST(AtomicFile, TheProgramsOwnSavesFlushTheTemporaryFileBeforeTheRename) {
  char tmpl[] = "/tmp/quilvo-atomic-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path target = dir / "settings.toml";
  const struct {
    const char* what;
    std::function<std::string()> save;  // an error text, empty on success
  } ways[] = {
      {"write_file_atomically", [&] { return write_file_atomically(target, "new\n", 0600); }},
      {"AtomicFile, commit alone",
       [&] {
         FileError error;
         std::optional<AtomicFile> file = AtomicFile::create(target, 0600, error);
         if (!file) return error.message;
         if (error = file->write("new\n"); error.failed()) return error.message;
         return file->commit().message;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    std::ofstream(target, std::ios::trunc) << "old\n";
    calls() = {true, {}};
    const std::string error = way.save();
    calls().armed = false;
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(target), "new\n");
    struct stat now {};
    ASSERT_EQ(::stat(target.c_str(), &now), 0);
    const auto& seen = calls().seen;
    const auto renamed = std::find_if(seen.begin(), seen.end(), [&](const SystemCall& c) {
      return c.kind == SystemCall::rename && c.file == now.st_ino;
    });
    ASSERT_NE(renamed, seen.end()) << "the file at the target was not renamed there";
    EXPECT_TRUE(std::any_of(seen.begin(), renamed, [&](const SystemCall& c) {
      return c.kind == SystemCall::flush && c.file == now.st_ino;
    })) << "the file at the target was not flushed before its rename";
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
