#pragma once
// One running instance per user and settings. The first process takes an
// exclusive lock on "<identifier>.lock" in the runtime folder and listens on
// the user-only socket "<identifier>.sock" beside it, for its whole life.
// When it guards a folder (its settings, which no other user can reach) it
// also locks "<identifier>.lock" there and writes the socket's path and
// its machine into that file, so two launches whose runtime folders differ
// still meet; that lock held by another machine (a home shared over the
// network) counts as no instance here. A lock file is used only when it is
// a regular file of this user's with one name, else made afresh. A later
// process finds a lock taken, reads the socket's path from the settings'
// lock file (else takes the one beside its own), hands its arguments
// and working folder to the running one as one line of JSON, waits for its
// answer that it took them, and ends with status 0; with no answer it tries
// the lock again, as the running one may be ending, until its deadline. The
// kernel drops the lock of a killed process, so a stale socket never blocks
// a start, and two processes starting at once cannot both win.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/folders.hpp"

namespace platform::desktop {

using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> arguments, std::string working_dir)>;

class InstanceServer;

struct InstanceClaim {
  // Refused: an instance runs, but this launch could not be handed to it
  // (too long, or not taken in time); the launch ends with `error`.
  enum class Role { Primary, Secondary, Refused, Failed };
  Role role = Role::Failed;
  std::shared_ptr<InstanceServer> server;  // Primary: listening until closed
  std::string error;                       // Refused, Failed: why
  bool lock_unusable = false;              // Failed: the guarded folder's lock cannot be opened
};

struct InstancePlace {
  std::filesystem::path socket_dir;  // a folder only this user can enter
  std::filesystem::path lock_dir;    // what one instance guards; socket_dir for none
  // Tests only: called with a lock file's path between the removal of one
  // that is not plainly ours and the fresh file's creation, to plant
  // something in that gap.
  std::function<void(const std::filesystem::path& lock)> before_fresh_lock = {};
};

// Decides this process's role. Primary: `on_launch` is called on the main
// thread for every later launch. Secondary: the launch has been handed over.
InstanceClaim claim_instance(const InstancePlace& place, const std::string& identifier,
                             const std::vector<std::string>& arguments, const std::string& working_dir,
                             std::function<void(std::vector<std::string>, std::string)> on_launch);
// The same, guarding nothing more than the runtime folder.
InstanceClaim claim_instance(const std::filesystem::path& dir, const std::string& identifier,
                             const std::vector<std::string>& arguments, const std::string& working_dir,
                             std::function<void(std::vector<std::string>, std::string)> on_launch);

// Stops listening, removes the socket file and gives up the lock (the
// plugin does this once the loop is over, so a restart can take over).
void close_instance(InstanceServer& server);
// The same for the server the plugin registered with `app`, if any: the
// first exit step, so a launch meanwhile starts a new instance instead of
// reaching one that no longer reads.
void close_instance(const AppHandle& app);

// The "single-instance" plugin: claims the instance, with the socket in the
// runtime folder and a second lock in `guarded` (created when missing). A secondary process ends here with status 0, a
// refused one with a one-line error on standard error and status 1, before
// anything else of it runs. A fresh runtime folder is made by `make_fresh`
// when given (see runtime_dir), so that the program's exits, whichever
// thread runs them, remove it too.
Plugin single_instance_plugin(SecondInstanceCallback callback,
                              std::optional<std::filesystem::path> guarded = std::nullopt,
                              FreshDirMaker make_fresh = {});

}  // namespace platform::desktop
