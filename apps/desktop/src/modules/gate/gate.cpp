/*
 * Runs a periodic release gate check. run_release_gate waits gate_first, then repeats
 * release_gate_pass every gate_interval until the task group stops. Each pass derives a gate.json
 * address next to the update manifest, fetches and parses it, and asks gate_decision whether the
 * running version is withdrawn, either by being listed in blocked or by being below
 * minimumVersion. Only a positive decision changes shared state: the block is stored in app.gate
 * under its mutex and the shell status is published. Every failure is logged and passed over, and
 * a stored block is never cleared here.
 */
#include "quilvo/modules/gate.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "quilvo/modules/text_util.hpp"
#include "quilvo/modules/updater.hpp"
#include "quilvo/semver.hpp"
#include "sound_core/log.hpp"

namespace quilvo::modules {
namespace {

auto logger() { return sound_core::log::get("quilvo_lib::modules::gate"); }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies a URL part out of libcurl's allocation into a std::string and frees the original. A part
// that is not set, such as an absent query, gives none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// A string or null, else refused; null and absent both give none.
bool optional_text(const nlohmann::json& doc, const char* key, std::optional<std::string>& out, std::string& error) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  // error is written only when the type is wrong, so the calls below can be chained and stop at
  // the first failure.
  if (!it->is_string()) {
    error = std::string("\"") + key + "\" is not a text";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Stops at the first problem with a single error text; size is capped at kGateMaxBytes. A document
// with none of the keys is valid, giving an empty blocked list and no texts.
GateParse parse_gate_document(std::string_view text) {
  GateParse r;
  auto parsed = parse_strict_json(text, kGateMaxBytes, 8);
  if (!parsed) {
    r.error = parsed.error;
    return r;
  }
  const auto& doc = *parsed.value;
  if (!doc.is_object()) {
    r.error = "the document is not an object";
    return r;
  }
  GateDocument g;
  // An absent "blocked" means none. If present, it must be a list of texts only, so ["1.2.0", 3]
  // is refused as a whole.
  if (const auto it = doc.find("blocked"); it != doc.end()) {
    if (!it->is_array()) {
      r.error = "\"blocked\" is not a list";
      return r;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        r.error = "\"blocked\" holds something other than texts";
        return r;
      }
      g.blocked.push_back(v.get<std::string>());
    }
  }
  // Keys other than these four are ignored.
  if (!optional_text(doc, "minimumVersion", g.minimum_version, r.error) ||
      !optional_text(doc, "message", g.message, r.error) || !optional_text(doc, "url", g.url, r.error)) {
    return r;
  }
  r.document = std::move(g);
  return r;
}

// blocked matches the exact text, so "v1.2.0" does not match a running "1.2.0". A minimumVersion
// or running version that fails to parse never withdraws. A blank message falls back to
// kWithdrawnMessage, and a blank url is dropped.
std::optional<GateBlock> gate_decision(const GateDocument& doc, std::string_view running) {
  bool withdrawn = std::find(doc.blocked.begin(), doc.blocked.end(), running) != doc.blocked.end();
  if (!withdrawn && doc.minimum_version) {
    const auto minimum = parse_version(*doc.minimum_version);
    const auto current = parse_version(running);
    // The full order: precedence, then build metadata with none lowest, so
    // 1.0.2 is below a minimum of 1.0.2+anything.
    if (minimum && current) withdrawn = *current.version < *minimum.version;
  }
  if (!withdrawn) return std::nullopt;
  GateBlock block;
  block.version = std::string(running);
  block.message = doc.message && !is_blank(*doc.message) ? *doc.message : std::string(kWithdrawnMessage);
  if (doc.url && !is_blank(*doc.url)) block.url = doc.url;
  return block;
}

std::optional<std::string> gate_address(std::string_view manifest_url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string input(manifest_url);
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  const auto host = url_part(u.get(), CURLUPART_HOST);
  auto path = url_part(u.get(), CURLUPART_PATH);
  if (!scheme || *scheme != "https" || !host || host->empty() || !path) return std::nullopt;
  const auto slash = path->rfind('/');
  // A parsed path holds at least "/", which gives "/gate.json".
  if (slash == std::string::npos) return std::nullopt;
  const std::string gate_path = path->substr(0, slash) + "/gate.json";
  if (curl_url_set(u.get(), CURLUPART_PATH, gate_path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto out = url_part(u.get(), CURLUPART_URL);
  if (!out) return std::nullopt;
  // Whatever the path held, the result must still name the same https host.
  std::unique_ptr<CURLU, UrlDeleter> check(curl_url());
  if (!check || curl_url_set(check.get(), CURLUPART_URL, out->c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (url_part(check.get(), CURLUPART_SCHEME) != scheme || url_part(check.get(), CURLUPART_HOST) != host) {
    return std::nullopt;
  }
  return out;
}

// Returns without logging when there is no update endpoint or the address is not https.
void release_gate_pass(UpdatesApp& app) {
  const std::string running = app.config.version.to_string();
  const auto endpoint = update_endpoint(app.config);
  if (!endpoint.url) return;
  const auto address = gate_address(*endpoint.url);
  if (!address) return;
  auto got = https_get(HttpRequest{*address, app.options.gate_limits, app.options.ca_file, {}, app.tasks.token()});
  // Checked before the result, so a request cut short by shutdown is not logged as unreachable.
  if (app.tasks.stopping()) return;
  if (!got) {
    logger()->info("release gate unreachable ({}) — carrying on", got.error);
    return;
  }
  // Any status outside 2xx, e.g. a 404, is logged only at debug level and changes nothing.
  if (got.response->status < 200 || got.response->status > 299) {
    logger()->debug("release gate returned {}", status_text(*got.response));
    return;
  }
  const auto& body = got.response->body;
  auto parsed = parse_gate_document(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) {
    logger()->warn("release gate is not readable ({}) — carrying on", parsed.error);
    return;
  }
  auto block = gate_decision(*parsed.document, running);
  if (!block) return;  // an earlier block stays in place
  logger()->error("this build ({}) has been withdrawn: {}", running, log_text(block->message));
  {
    // The block is shared under app.gate.mu. The shell status is published after that lock is
    // released.
    std::lock_guard lk(app.gate.mu);
    app.gate.block = std::move(block);
  }
  publish_shell_status(app);
}

void run_release_gate(UpdatesApp& app) {
  // sleep_for returns false when the tasks stop, so shutdown during either wait ends the loop.
  // Once the first wait completes, at least one pass runs.
  if (!app.tasks.sleep_for(app.timings.gate_first)) return;
  do {
    release_gate_pass(app);
  } while (app.tasks.sleep_for(app.timings.gate_interval));
}

}  // namespace quilvo::modules
