#pragma once
// One running instance per user. The first process takes an exclusive lock
// on "<identifier>.lock" in the runtime folder for its whole life and
// listens on the user-only socket "<identifier>.sock" beside it; a later
// process finds the lock taken, hands its arguments and working folder to
// the running one over the socket as one line of JSON, waits for its answer
// that it took them, and ends with status 0; with no answer it tries the
// lock again, as the running one may be ending. The kernel drops
// the lock of a killed process, so a stale socket never blocks a start, and
// two processes starting at once cannot both win.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"

namespace platform::desktop {

using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> arguments, std::string working_dir)>;

class InstanceServer;

struct InstanceClaim {
  enum class Role { Primary, Secondary, Failed };
  Role role = Role::Failed;
  std::shared_ptr<InstanceServer> server;  // Primary: listening until closed
  std::string error;                       // Failed: why
};

// Decides this process's role. Primary: `on_launch` is called on the main
// thread for every later launch. Secondary: the launch has been handed over.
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

// The "single-instance" plugin: claims the instance in the runtime folder;
// a secondary process ends here with status 0, before anything else of it
// runs.
Plugin single_instance_plugin(SecondInstanceCallback callback);

}  // namespace platform::desktop
