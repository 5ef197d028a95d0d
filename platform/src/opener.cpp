/*
 * Starts a program with one target argument and returns a Child whose wait reaps it, and
 * RecordingOpener does the same without starting anything. ProgramOpener spawns through
 * posix_spawnp, so the program is looked up on PATH, and it passes file actions from
 * give_inherited_console. RecordingOpener and every FakeChild it hands out share one Shared block
 * under its mutex. spawn records the target or returns the set failure, hold_children makes each
 * wait block until release_children, and each finished wait raises the reaped count that
 * wait_reaped watches.
 */
#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/console.hpp"

extern char** environ;

namespace platform {
namespace {

class ProcessChild final : public Child {
 public:
  explicit ProcessChild(pid_t pid) : pid_(pid) {}
  void wait() override {
    if (pid_ <= 0) return;
    int status = 0;
    // Retries only when interrupted; any other failure also ends the loop, and the pid is dropped
    // either way so a second wait returns at once.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace

ProgramOpener::ProgramOpener(std::string program) : program_(std::move(program)) {}

SpawnResult ProgramOpener::spawn(const std::string& target) {
  std::string program = program_;
  std::string argument = target;
  // argv needs writable char pointers, so local copies supply buffers that outlive the spawn call.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  give_inherited_console(&actions);
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports its error as the return value, not through errno.
  if (rc != 0) return SpawnResult{nullptr, std::strerror(rc)};
  return SpawnResult{std::make_unique<ProcessChild>(pid), {}};
}

class RecordingOpener::FakeChild final : public Child {
 public:
  explicit FakeChild(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void wait() override {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return !shared_->hold; });
    ++shared_->reaped;
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

void RecordingOpener::set_failure(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mu);
  shared_->failure = std::move(error);
}

void RecordingOpener::hold_children() {
  std::lock_guard lock(shared_->mu);
  shared_->hold = true;
}

void RecordingOpener::release_children() {
  std::lock_guard lock(shared_->mu);
  shared_->hold = false;
  shared_->cv.notify_all();
}

std::vector<std::string> RecordingOpener::targets() const {
  std::lock_guard lock(shared_->mu);
  return shared_->targets;
}

int RecordingOpener::reaped() const {
  std::lock_guard lock(shared_->mu);
  return shared_->reaped;
}

bool RecordingOpener::wait_reaped(int count, int timeout_ms) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return shared_->reaped >= count; });
}

SpawnResult RecordingOpener::spawn(const std::string& target) {
  std::lock_guard lock(shared_->mu);
  if (shared_->failure) return SpawnResult{nullptr, *shared_->failure};
  shared_->targets.push_back(target);
  return SpawnResult{std::make_unique<FakeChild>(shared_), {}};
}

}  // namespace platform
