#pragma once
// What stands in for /usr/bin/open: a configurable program (xdg-open by
// default) started with one argument and no shell. The caller gets the child
// and decides who waits for it.
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A started child. wait() blocks until it exits and ignores its status; a
// child dropped without wait() is left running and unreaped.
class Child {
 public:
  virtual ~Child() = default;
  virtual void wait() = 0;
};

struct SpawnResult {
  std::unique_ptr<Child> child;  // null when the program could not be started
  std::string error;             // the system's error text when child is null
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the program with exactly one argument, `target`; the child
  // inherits the environment and standard streams.
  virtual SpawnResult spawn(const std::string& target) = 0;
};

// The real opener: posix_spawnp of `program` (looked up on PATH), no shell.
class ProgramOpener final : public Opener {
 public:
  explicit ProgramOpener(std::string program = "xdg-open");
  const std::string& program() const { return program_; }
  SpawnResult spawn(const std::string& target) override;

 private:
  std::string program_;
};

// A fake for tests: records every target, starts nothing, and counts the
// children that were waited for. Thread-safe.
class RecordingOpener final : public Opener {
 public:
  // Every spawn after this fails with `error` (nullopt: succeed again).
  void set_failure(std::optional<std::string> error);
  // While held, waiting children block until release() (to watch reapers).
  void hold_children();
  void release_children();

  std::vector<std::string> targets() const;
  int reaped() const;
  // Blocks until `count` children were reaped or `timeout_ms` passed.
  bool wait_reaped(int count, int timeout_ms) const;

  SpawnResult spawn(const std::string& target) override;

 private:
  // Shared with the children, which may outlive the opener on their reapers.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> targets;
    std::optional<std::string> failure;
    bool hold = false;
    int reaped = 0;
  };
  class FakeChild;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace platform
