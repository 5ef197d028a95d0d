/*
 * Opens an external target, such as a settings pane address, through the platform opener. The
 * spawned child is waited on by a detached thread, so open_external returns at once. Every failure
 * is logged and none is rethrown. pane_address picks the address that an event asks for.
 */
#include "sound_core/apps/proc.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <thread>

#include "platform/signal_stack.hpp"
#include "sound_core/log.hpp"

namespace sound_core {
namespace {

void warn_open_failed(const std::string& target, std::string_view error) {
  try {
    log::get("sound_core::proc")->warn("open {} failed: {}", log::outside(target), log::outside(error));
  } catch (...) {
    // Logging must not take the caller down.
  }
}

}  // namespace

void open_external(platform::Opener& opener, const std::string& target) {
  // The opener parses options; an address starting with "-" would be read as one.
  if (!target.empty() && target.front() == '-') {
    warn_open_failed(target, "target begins with \"-\"");
    return;
  }
  try {
    platform::SpawnResult spawned = opener.spawn(target);
    if (!spawned.child) {
      warn_open_failed(target, spawned.error);
      return;
    }
    // Shared ownership lets the reaper thread keep the child alive after this function returns,
    // until its wait ends.
    std::shared_ptr<platform::Child> child(std::move(spawned.child));
    try {
      std::thread reaper([child] {
        const platform::SignalStack signal_stack;
        pthread_setname_np(pthread_self(), "quilvo-reap");
        child->wait();
      });
      reaper.detach();
    } catch (const std::system_error& e) {
      // The child runs on unreaped; nothing else can be done for it.
      warn_open_failed(target, e.what());
    }
  } catch (const std::exception& e) {
    warn_open_failed(target, e.what());
  } catch (...) {
    warn_open_failed(target, "unknown error");
  }
}

// A non-object event, a missing or non-string "pane", or an unknown value all give the Sound pane
// address.
std::string pane_address(const nlohmann::json& event) {
  if (event.is_object()) {
    auto it = event.find("pane");
    if (it != event.end() && it->is_string()) {
      const auto& pane = it->get_ref<const std::string&>();
      if (pane == "audio") return std::string(kPaneAudioCapture);
      if (pane == "accessibility") return std::string(kPaneAccessibility);
    }
  }
  return std::string(kPaneSound);
}

void open_pane(platform::Opener& opener, const nlohmann::json& event) { open_external(opener, pane_address(event)); }

}  // namespace sound_core
