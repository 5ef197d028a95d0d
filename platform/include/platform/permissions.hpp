#pragma once
// The two permissions the engine needs: the audio-capture service of the
// private TCC framework, which is opened by path and looked up by name at run
// time, and Accessibility trust.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

inline constexpr std::string_view kTCCFrameworkPath = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
inline constexpr std::string_view kTCCServiceAudioCapture = "kTCCServiceAudioCapture";
inline constexpr std::string_view kAXTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

// TCCAccessPreflight(service, options): 0 granted, 1 denied, anything else
// is not defined by the system.
using TCCAccessPreflightFn = std::function<std::int32_t(const std::string& service, const void* options)>;
// The completion receives the system's answer, possibly on another thread.
using TCCAccessCompletion = std::function<void(bool granted)>;
using TCCAccessRequestFn =
    std::function<void(const std::string& service, const void* options, const TCCAccessCompletion& completion)>;
// What dlsym returns from the framework, typed by the name asked for.
using TccSymbol = std::variant<TCCAccessPreflightFn, TCCAccessRequestFn>;

// The options dictionary of AXIsProcessTrustedWithOptions (key -> boolean).
using AXOptions = std::map<std::string, bool>;

class Permissions {
 public:
  virtual ~Permissions() = default;
  // dlopen(framework_path, RTLD_NOW) then dlsym(name); nothing when the file
  // cannot be opened or the name is missing. Nothing is cached.
  virtual std::optional<TccSymbol> tcc_dlsym(std::string_view framework_path, std::string_view name) = 0;
  virtual bool AXIsProcessTrusted() = 0;
  // With "AXTrustedCheckOptionPrompt" true the system offers to grant trust.
  virtual bool AXIsProcessTrustedWithOptions(const AXOptions& options) = 0;
};

namespace sim {

// Simulated permission states that a test or the world sets, and that a
// request can change. Thread-safe; the request completion runs on the
// caller's thread after the state changed.
class SimPermissions final : public Permissions {
 public:
  void set_framework_present(bool present);
  // Either function can be missing from a present framework.
  void set_symbol_present(std::string_view name, bool present);
  // What TCCAccessPreflight returns (0 granted, 1 denied, other).
  void set_preflight_result(std::int32_t result);
  // What TCCAccessRequest makes of the preflight result; nothing keeps it.
  void set_request_outcome(std::optional<std::int32_t> result);
  void set_trusted(bool trusted);
  // Whether a prompting AXIsProcessTrustedWithOptions makes the process trusted.
  void set_prompt_grants(bool grants);

  std::int32_t preflight_result() const;
  bool trusted() const;
  int preflight_calls() const;
  int request_calls() const;
  int trust_checks() const;
  int prompts() const;
  std::string last_service() const;

  std::optional<TccSymbol> tcc_dlsym(std::string_view framework_path, std::string_view name) override;
  bool AXIsProcessTrusted() override;
  bool AXIsProcessTrustedWithOptions(const AXOptions& options) override;

 private:
  mutable std::mutex mu_;
  bool framework_present_ = true;
  bool preflight_present_ = true;
  bool request_present_ = true;
  std::int32_t preflight_result_ = 0;
  std::optional<std::int32_t> request_outcome_;
  bool trusted_ = false;
  bool prompt_grants_ = false;
  int preflight_calls_ = 0;
  int request_calls_ = 0;
  int trust_checks_ = 0;
  int prompts_ = 0;
  std::string last_service_;
};

}  // namespace sim
}  // namespace platform
