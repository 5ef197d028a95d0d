// Replacing a file whole: what reaches the disk before the rename.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
