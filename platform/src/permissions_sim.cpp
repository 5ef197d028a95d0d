/*
 * Simulates the TCC framework's symbol lookup and the accessibility trust calls: setters script
 * the answers and counters record each call, all under mu_. tcc_dlsym hands out callables that
 * capture this object and lock mu_ themselves when called, so they are called after the lookup
 * returns and only while the object lives. A request can rewrite the stored preflight result, so
 * later preflights see its outcome.
 */
#include "platform/permissions.hpp"

namespace platform::sim {

void SimPermissions::set_framework_present(bool present) {
  std::lock_guard lock(mu_);
  framework_present_ = present;
}

void SimPermissions::set_symbol_present(std::string_view name, bool present) {
  std::lock_guard lock(mu_);
  if (name == "TCCAccessPreflight") preflight_present_ = present;
  if (name == "TCCAccessRequest") request_present_ = present;
}

void SimPermissions::set_preflight_result(std::int32_t result) {
  std::lock_guard lock(mu_);
  preflight_result_ = result;
}

void SimPermissions::set_request_outcome(std::optional<std::int32_t> result) {
  std::lock_guard lock(mu_);
  request_outcome_ = result;
}

void SimPermissions::set_trusted(bool trusted) {
  std::lock_guard lock(mu_);
  trusted_ = trusted;
}

void SimPermissions::set_prompt_grants(bool grants) {
  std::lock_guard lock(mu_);
  prompt_grants_ = grants;
}

std::int32_t SimPermissions::preflight_result() const {
  std::lock_guard lock(mu_);
  return preflight_result_;
}
bool SimPermissions::trusted() const {
  std::lock_guard lock(mu_);
  return trusted_;
}
int SimPermissions::preflight_calls() const {
  std::lock_guard lock(mu_);
  return preflight_calls_;
}
int SimPermissions::request_calls() const {
  std::lock_guard lock(mu_);
  return request_calls_;
}
int SimPermissions::trust_checks() const {
  std::lock_guard lock(mu_);
  return trust_checks_;
}
int SimPermissions::prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}
std::string SimPermissions::last_service() const {
  std::lock_guard lock(mu_);
  return last_service_;
}

std::optional<TccSymbol> SimPermissions::tcc_dlsym(std::string_view framework_path, std::string_view name) {
  std::lock_guard lock(mu_);
  // An absent framework or any other path finds nothing, as a failed lookup would.
  if (!framework_present_ || framework_path != kTCCFrameworkPath) return std::nullopt;
  if (name == "TCCAccessPreflight" && preflight_present_) {
    return TccSymbol(TCCAccessPreflightFn([this](const std::string& service, const void*) {
      std::lock_guard inner(mu_);
      ++preflight_calls_;
      last_service_ = service;
      return preflight_result_;
    }));
  }
  if (name == "TCCAccessRequest" && request_present_) {
    return TccSymbol(TCCAccessRequestFn([this](const std::string& service, const void*, const TCCAccessCompletion& done) {
      bool granted;
      {
        std::lock_guard inner(mu_);
        ++request_calls_;
        last_service_ = service;
        // Only an audio-capture request with an outcome set changes the stored result; for
        // example, outcome 0 after a preflight result of 1 grants the request and makes later
        // preflights return 0.
        if (service == kTCCServiceAudioCapture && request_outcome_) preflight_result_ = *request_outcome_;
        granted = preflight_result_ == 0;
      }
      // The completion runs after the lock is released, so it can call back into this object.
      if (done) done(granted);
    }));
  }
  return std::nullopt;
}

bool SimPermissions::AXIsProcessTrusted() {
  std::lock_guard lock(mu_);
  ++trust_checks_;
  return trusted_;
}

bool SimPermissions::AXIsProcessTrustedWithOptions(const AXOptions& options) {
  std::lock_guard lock(mu_);
  ++trust_checks_;
  auto it = options.find(std::string(kAXTrustedCheckOptionPrompt));
  // Prompts only when the option is present and true and the process is not yet trusted; with
  // prompt_grants the first such call sets trusted, so a repeat call counts a check but no prompt.
  if (it != options.end() && it->second && !trusted_) {
    ++prompts_;
    if (prompt_grants_) trusted_ = true;
  }
  return trusted_;
}

}  // namespace platform::sim
