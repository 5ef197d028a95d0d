/*
 * Checks a configured endpoint for a newer signed release, downloads it in the background ahead of
 * time, and installs it on request. UpdaterClient is built from the "updater" plugin configuration
 * (endpoint and public key); check fetches and parses the manifest, download fetches the archive
 * and verifies its minisign signature, and install verifies again and unpacks. check_for_update
 * publishes an offer and starts a staging download whose bytes land in updater.staging.
 * install_update re-checks, takes staged bytes of the same version or downloads anew, installs,
 * and calls the restart seam. updater.staging is touched only under lock_staging, and a
 * StagedUpdate without bytes marks a download still in flight.
 */
#include "quilvo/modules/updater.hpp"

#include "quilvo/modules/bundle_install.hpp"
#include "quilvo/modules/manifest.hpp"
#include "quilvo/modules/text_util.hpp"
#include "sound_core/log.hpp"

namespace quilvo::modules {
namespace {

auto logger() { return sound_core::log::get("quilvo_lib::modules::updater"); }
auto ui_logger() { return sound_core::log::get("quilvo_lib::modules::ui"); }

constexpr std::uint64_t kProgressStep = 262144;  // one progress line per 256 KiB

}  // namespace

// ---- the updater component ---------------------------------------------------

UpdateEndpoint update_endpoint(const AppConfig& config) {
  const auto updater = config.plugins.find("updater");
  if (updater == config.plugins.end() || !updater->is_object()) return {std::nullopt, "no updater configuration"};
  const auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string()) {
    return {std::nullopt, "no update endpoint configured"};
  }
  return {(*endpoints)[0].get<std::string>(), {}};
}

UpdaterClient::Create UpdaterClient::create(const UpdatesApp& app) {
  Create r;
  auto endpoint = update_endpoint(app.config);
  if (!endpoint.url) {
    r.error = std::move(endpoint.error);
    return r;
  }
  // An object: update_endpoint found the endpoints in it.
  const auto updater = app.config.plugins.find("updater");
  // `updater` cannot be end() here: update_endpoint returned a URL, which it does only for an
  // "updater" object.
  const auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string()) {
    r.error = "no update public key configured";
    return r;
  }
  auto key = parse_public_key_base64(pubkey->get_ref<const std::string&>());
  if (!key) {
    r.error = "invalid update public key: " + key.error;
    return r;
  }
  UpdaterClient c;
  c.endpoint_ = std::move(*endpoint.url);
  c.key_ = *key.key;
  c.running_ = app.config.version.to_string();
  // An empty platform option means the running platform; the manifest entry is chosen by this
  // name.
  c.platform_ = app.options.platform.empty() ? current_platform() : app.options.platform;
  // A raw pointer to the app: a client must not outlive it, which is why spawned tasks carry
  // `self` along with their copy of the client.
  c.app_ = &app;
  r.client = std::move(c);
  return r;
}

UpdateCheck UpdaterClient::check(std::stop_token stop) const {
  UpdateCheck r;
  HttpRequest req{endpoint_, app_->options.manifest_limits, app_->options.ca_file, {}, std::move(stop)};
  auto got = https_get(req);
  if (!got) {
    r.error = "could not fetch the update manifest: " + got.error;
    return r;
  }
  // Any status outside 200–299 is an error, redirects and 304 included.
  if (got.response->status < 200 || got.response->status > 299) {
    r.error = "the update manifest request returned " + status_text(*got.response);
    return r;
  }
  const auto& body = got.response->body;
  auto parsed = parse_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), platform_);
  if (!parsed) {
    r.error = parsed.error;
    return r;
  }
  // When the running version does not parse, any manifest version counts as newer.
  const auto running = parse_version(running_);
  // Equal or older is "no update": both fields stay empty, so the caller sees neither offer nor
  // error. For example, running 1.4.0 against a manifest of 1.4.0 gives no update.
  if (running && compare_precedence(parsed.manifest->version, *running.version) <= 0) return r;  // no update
  // A missing archive for this platform matters only once the version is newer.
  if (!parsed.manifest->entry) {
    r.error = "the update manifest has no archive for " + platform_;
    return r;
  }
  // The version text as written in the manifest is the key that staging and offers are matched by.
  r.update = UpdateRecord{parsed.manifest->version_text, parsed.manifest->entry->url, parsed.manifest->entry->signature};
  return r;
}

UpdateDownload UpdaterClient::download(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                       const std::function<void()>& on_complete, std::stop_token stop) const {
  UpdateDownload r;
  HttpRequest req{update.url, app_->options.archive_limits, app_->options.ca_file, on_chunk, std::move(stop)};
  auto got = https_get(req);
  if (!got) {
    r.error = "could not download the update: " + got.error;
    return r;
  }
  if (got.response->status < 200 || got.response->status > 299) {
    r.error = "the update download returned " + status_text(*got.response);
    return r;
  }
  // Called before the signature is checked, so "downloaded" is logged even for an archive that is
  // then rejected.
  if (on_complete) on_complete();
  // verify_minisign gives a message on failure and nothing on success.
  if (auto bad = verify_minisign(key_, update.signature, got.response->body)) {
    r.error = "update signature: " + *bad;
    return r;
  }
  r.bytes = std::move(got.response->body);
  return r;
}

std::optional<std::string> UpdaterClient::install(const UpdateRecord& update, std::span<const std::uint8_t> bytes,
                                                  std::stop_token stop) const {
  // The bytes were verified when downloaded; checked again so that nothing
  // but the announced archive is ever unpacked.
  if (auto bad = verify_minisign(key_, update.signature, bytes)) return "update signature: " + *bad;
  // Unpacks into bundle_dir within the extract limits; the stop token lets an exit cut the
  // extraction short.
  return install_bundle(bytes, app_->bundle_dir, BundleLayout{}, app_->options.extract_limits, std::move(stop));
}

// ---- checks and staging ---------------------------------------------------------

UpdateDownload download_update(UpdatesApp& app, const UpdaterClient& client, const UpdateRecord& update) {
  std::uint64_t received = 0;
  std::uint64_t last_line = 0;
  // Logs when 256 KiB have come since the last line, or when the total is reached. With
  // 100000-byte chunks and a total of 650000, lines appear at 300000, 600000 and 650000.
  const auto on_chunk = [&](std::size_t k, std::optional<std::uint64_t> total) {
    received += k;
    if ((total && received == *total) || received - last_line >= kProgressStep) {
      last_line = received;
      logger()->debug("update download {}/{}", received, total ? std::to_string(*total) : std::string("?"));
    }
  };
  const auto on_complete = [] { logger()->info("update payload downloaded"); };
  // The task set's token, so that stopping the tasks cancels the transfer.
  return client.download(update, on_chunk, on_complete, app.tasks.token());
}

namespace {

void spawn_stage(UpdatesApp& app, const UpdaterClient& client, UpdateRecord update, std::string v,
                 UpdateOffer ready_offer) {
  auto self = app.shared_from_this();
  // The client is copied into the task; its pointer to the app stays valid because `self` is held
  // for as long as the task runs.
  const bool started = app.tasks.spawn([self, client, update = std::move(update), v, ready_offer](std::stop_token) {
    stage_update(*self, client, update, v, ready_offer);
  });
  // spawn refused the task, for instance while stopping.
  if (!started) {
    // No download will run: free `staging` so a later check can start one.
    auto lk = lock_staging(app.updater);
    // Only the bytes-less placeholder for v made by the caller is cleared; a finished archive or
    // another version is left alone.
    if (app.updater.staging && app.updater.staging->version == v && !app.updater.staging->bytes) {
      app.updater.staging.reset();
    }
  }
}

}  // namespace

CheckForUpdate check_for_update(UpdatesApp& app) {
  CheckForUpdate r;
  auto created = UpdaterClient::create(app);
  if (!created.client) {
    r.error = created.error;
    return r;
  }
  auto checked = created.client->check(app.tasks.token());
  if (checked.error) {
    r.error = checked.error;
    return r;
  }
  // No newer version: an offer published earlier is left as it is.
  if (!checked.update) return r;
  const std::string v = checked.update->version;
  const UpdateOffer offer{v, false};
  const UpdateOffer ready{v, true};
  {
    auto lk = lock_staging(app.updater);
    const bool staged = app.updater.staging && app.updater.staging->version == v && app.updater.staging->bytes;
    // Unlocked before publishing, so staging_mu is never held across the send to the engine.
    lk.unlock();
    if (staged) {
      // The archive of v is already staged, so "ready" is offered at once with no new download.
      set_last_update(app, ready);
      r.offer = ready;
      return r;
    }
  }
  // The plain offer goes out before the second look at staging; what changed between the two lock
  // sections is checked again below.
  set_last_update(app, offer);
  {
    auto lk = lock_staging(app.updater);
    if (app.updater.staging && app.updater.staging->version == v) {
      r.offer = offer;  // a download of v runs or has just ended; it records its own offer
      return r;
    }
    // The placeholder replaces whatever was staged: a finished archive of an older version is
    // dropped here. For example, staged 1.2 bytes are discarded when a check finds 1.3.
    app.updater.staging = StagedUpdate{v, std::nullopt};
  }
  spawn_stage(app, *created.client, std::move(*checked.update), v, ready);
  r.offer = offer;
  return r;
}

void stage_update(UpdatesApp& app, const UpdaterClient& client, const UpdateRecord& update, const std::string& v,
                  const UpdateOffer& ready_offer) {
  auto got = download_update(app, client, update);
  if (!got.bytes) {
    // While stopping, the failure is the cancellation itself and is not worth a warning.
    if (!app.tasks.stopping()) logger()->warn("staging update {} failed: {}", v, got.error);
    auto lk = lock_staging(app.updater);
    // Only this download's own placeholder is cleared; one that a later check made for a newer
    // version stays.
    if (app.updater.staging && app.updater.staging->version == v && !app.updater.staging->bytes) {
      app.updater.staging.reset();
    }
    return;
  }
  logger()->info("staged update {} ({} bytes)", v, got.bytes->size());
  bool stored = false;
  {
    auto lk = lock_staging(app.updater);
    // A later check may have replaced the placeholder with another version; then these bytes are
    // dropped.
    if (app.updater.staging && app.updater.staging->version == v) {
      app.updater.staging->bytes = std::move(got.bytes);
      stored = true;
    }
  }
  // Ready only when this archive is what `staging` now holds: an offer of
  // "Restart to Update" for a version that was discarded could not be kept.
  if (stored) set_last_update(app, ready_offer);
}

void run_update_checks(UpdatesApp& app) {
  // sleep_for returns false when the tasks are stopping, which ends the loop.
  if (!app.tasks.sleep_for(app.timings.first_check)) return;
  for (;;) {
    // Without the seam, checks are on.
    const bool enabled = app.seams.check_updates_enabled ? app.seams.check_updates_enabled() : true;
    if (enabled) {
      auto r = check_for_update(app);
      // A check cut short by the exit is neither an error nor a result worth logging.
      if (app.tasks.stopping()) return;
      if (r.error) {
        logger()->warn("update check failed: {}", *r.error);
      } else if (r.offer) {
        logger()->info("update available: {}", r.offer->version);
      } else {
        logger()->info("no update available");
      }
    }
    if (!app.tasks.sleep_for(app.timings.check_interval)) return;
  }
}

void ui_check_updates(UpdatesApp& app) {
  auto r = check_for_update(app);
  if (app.tasks.stopping()) return;
  // An offer leaves the note empty, so the shell shows the offer instead of a message.
  std::optional<std::string> note;
  if (r.error) {
    ui_logger()->warn("update check failed: {}", *r.error);
    note = kNoteCheckFailed;
  } else if (!r.offer) {
    note = kNoteUpToDate;
  }
  set_update_note(app.updater, std::move(note));
  publish_shell_status(app);
}

// ---- install ---------------------------------------------------------------------

std::optional<std::string> install_update(UpdatesApp& app) {
  // Logs the step and turns the message into the function's error result.
  const auto fail = [](std::string_view step, std::string message) {
    logger()->warn("update install failed at {}: {}", step, message);
    return std::optional<std::string>(std::move(message));
  };
  auto created = UpdaterClient::create(app);
  if (!created.client) return fail("updater init", created.error);
  const auto& client = *created.client;
  // Asks again rather than trusting the last offer: what gets installed is whatever the manifest
  // announces now, which may be newer than the staged archive.
  auto checked = client.check(app.tasks.token());
  if (checked.error) return fail("re-check", *checked.error);
  if (!checked.update) return fail("re-check", "no update is available any more");
  const UpdateRecord& update = *checked.update;
  std::optional<std::vector<std::uint8_t>> bytes;
  {
    auto lk = lock_staging(app.updater);
    // Staged bytes are taken only for the same version; staged bytes of another version stay where
    // they are.
    if (app.updater.staging && app.updater.staging->version == update.version && app.updater.staging->bytes) {
      bytes = std::move(app.updater.staging->bytes);
      app.updater.staging.reset();
    }
  }
  if (!bytes) {
    auto got = download_update(app, client, update);
    if (!got.bytes) return fail("download", got.error);
    bytes = std::move(got.bytes);
  }
  auto installed = client.install(update, *bytes, app.tasks.token());
  // The archive's memory is freed before the restart.
  bytes.reset();
  if (installed) return fail("install", *installed);
  logger()->info("update {} installed — restarting", update.version);
  // Success is reported even when no restart seam is set.
  if (app.seams.restart) app.seams.restart();
  return std::nullopt;
}

bool ui_install_update(UpdatesApp& app) {
  auto err = install_update(app);
  if (err) ui_logger()->warn("update install failed: {}", *err);
  return !err;
}

bool spawn_ui_check(UpdatesApp& app) {
  auto self = app.shared_from_this();
  return app.tasks.spawn([self](std::stop_token) { ui_check_updates(*self); });
}

bool spawn_ui_install(UpdatesApp& app) {
  // An atomic test-and-set: of two requests at once, only the first finds the flag down.
  if (app.updater.install_running.exchange(true)) {
    ui_logger()->info("update install already running; request ignored");
    return false;
  }
  auto self = app.shared_from_this();
  const bool started = app.tasks.spawn([self](std::stop_token) {
    // After a successful install the flag stays up: the restart is on its
    // way, and installing the same version again would gain nothing.
    if (!ui_install_update(*self)) self->updater.install_running = false;
  });
  // No task will lower the flag, so it is lowered here; a later request can then start one.
  if (!started) app.updater.install_running = false;
  return started;
}

}  // namespace quilvo::modules
