#pragma once
// Shared pieces of the crash tests: a scratch folder that a death-test child
// finds again, crash.log reading, and a loopback collector for envelopes.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "quilvo_test/wait.hpp"

namespace quilvo::crash::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline fs::path make_scratch_dir() {
  std::string pattern = (fs::temp_directory_path() / "quilvo-crash-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// One crash.log entry: its first line and the lines after it up to the next
// entry.
struct CrashEntry {
  std::string head;
  std::vector<std::string> body;
};

inline std::vector<CrashEntry> read_crash_log(const fs::path& dir) {
  std::vector<CrashEntry> entries;
  std::istringstream in(read_text(dir / "crash.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[unix ", 0) == 0) {
      entries.push_back({line, {}});
    } else if (!entries.empty() && !line.empty()) {
      entries.back().body.push_back(line);
    }
  }
  return entries;
}

// Tests whose statements run in a death-test child. In the threadsafe style
// the child runs the test body again from the start, so the parent passes its
// scratch folder down through the environment.
class CrashChildTest : public ::testing::Test {
 protected:
  static constexpr const char* kDirVariable = "QUILVO_CRASH_TEST_DIR";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kDirVariable)) {
      dir_ = inherited;
      in_child_ = true;
      return;
    }
    dir_ = make_scratch_dir();
    ASSERT_FALSE(dir_.empty());
    ::setenv(kDirVariable, dir_.c_str(), 1);
  }

  void TearDown() override {
    if (in_child_) return;
    ::unsetenv(kDirVariable);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  bool in_child_ = false;
};

// A loopback collector for crash-report envelopes.
class Collector {
 public:
  struct Request {
    std::string path;
    std::string auth;
    std::string content_type;
    std::string body;
  };

  Collector() {
    server_.Post(R"(/api/([^/]+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      requests_.push_back({req.path, req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"), req.body});
      arrived_.notify_all();
      released_.wait(lock, [this] { return !holding_; });
      res.set_content(R"({"id":"accepted"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the loop never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~Collector() {
    release();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // Holds every answer back until release().
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    released_.notify_all();
  }

  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = quilvo_test::kWaitLimit) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  bool holding_ = false;
  std::vector<Request> requests_;
};

}  // namespace quilvo::crash::testing
