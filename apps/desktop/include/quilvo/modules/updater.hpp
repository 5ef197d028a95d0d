#pragma once
// Update checks, background staging, install and restart.
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "quilvo/modules/https_client.hpp"
#include "quilvo/modules/minisign.hpp"
#include "quilvo/modules/update_state.hpp"

namespace quilvo::modules {

// What a check found; handed back unchanged to download and install.
struct UpdateRecord {
  std::string version;  // the announced version text
  std::string url;
  MinisignSignature signature;
};

struct UpdateCheck {
  std::optional<std::string> error;
  std::optional<UpdateRecord> update;  // neither: no update
};

struct UpdateDownload {
  std::optional<std::vector<std::uint8_t>> bytes;  // verified
  std::string error;
};

// The manifest endpoint: the first of the built-in configuration's
// "updater": {"endpoints"}, or why there is none.
struct UpdateEndpoint {
  std::optional<std::string> url;
  std::string error;
};
UpdateEndpoint update_endpoint(const AppConfig& config);

// The updater component: the manifest endpoint and the public key come from
// the built-in configuration ("updater": {"endpoints", "pubkey"}).
class UpdaterClient {
 public:
  struct Create;
  static Create create(const UpdatesApp& app);

  // An update whose version is newer (by SemVer precedence) than the running
  // one, no update, or an error.
  UpdateCheck check(std::stop_token stop) const;
  // The archive, after its signature was verified with the configured key.
  UpdateDownload download(const UpdateRecord& update, const ChunkCallback& on_chunk,
                          const std::function<void()>& on_complete, std::stop_token stop) const;
  // Verifies again and replaces the bundle folder. None on success.
  std::optional<std::string> install(const UpdateRecord& update, std::span<const std::uint8_t> bytes,
                                     std::stop_token stop) const;

 private:
  std::string endpoint_;
  MinisignPublicKey key_;
  std::string running_;
  std::string platform_;
  const UpdatesApp* app_ = nullptr;
};

struct UpdaterClient::Create {
  std::optional<UpdaterClient> client;
  std::string error;
};

struct CheckForUpdate {
  std::optional<std::string> error;
  std::optional<UpdateOffer> offer;  // neither: no update
};

CheckForUpdate check_for_update(UpdatesApp& app);
// Downloads and verifies with progress lines.
UpdateDownload download_update(UpdatesApp& app, const UpdaterClient& client, const UpdateRecord& update);
// The background download of an offered update into `staging`.
void stage_update(UpdatesApp& app, const UpdaterClient& client, const UpdateRecord& update,
                  const std::string& version, const UpdateOffer& ready_offer);
// The periodic check: 5 s after start, then every two hours, until stop.
void run_update_checks(UpdatesApp& app);
// None once the restart has been requested; else the error text.
std::optional<std::string> install_update(UpdatesApp& app);
// The tasks the UI bridge starts (log target quilvo_lib::modules::ui).
void ui_check_updates(UpdatesApp& app);
// True once the restart has been requested.
bool ui_install_update(UpdatesApp& app);
bool spawn_ui_check(UpdatesApp& app);
// False when an install already runs (the request is logged and ignored).
bool spawn_ui_install(UpdatesApp& app);

}  // namespace quilvo::modules
