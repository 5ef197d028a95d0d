/*
 * Turns panics into JSON envelopes and posts them over HTTP from one background thread.
 * capture_panic builds the envelope on the caller's thread and pushes it onto a bounded queue
 * under mu_. run, on the sender thread, pops one envelope at a time, marks it in flight, sends it
 * outside the lock, and signals idle_, which flush waits on. The destructor sets stop_, wakes the
 * thread and joins it. stop_ also aborts a transfer in progress through the progress callback, and
 * envelopes still queued are dropped. Clients come from start, which initializes libsodium and
 * libcurl and spawns the thread.
 */
#include "quilvo/crash/report_client.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/signal_stack.hpp"
#include "sound_core/log.hpp"

namespace quilvo::crash {
namespace {

// Sent both as the User-Agent and as the client field of the auth header.
constexpr std::string_view kClient = "quilvo-crash/1.0.0";
constexpr std::string_view kTarget = "quilvo_lib::modules::crash";

// Formats seconds since the epoch as UTC, e.g. 0 gives "1970-01-01T00:00:00Z". 32 bytes hold any
// four-digit year.
std::string rfc3339(std::uint64_t unix_time) {
  const auto t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// An indent of -1 gives compact output on a single line, which the newline-separated envelope
// framing depends on. ensure_ascii false keeps valid UTF-8 unescaped.
std::string dump(const nlohmann::ordered_json& value) {
  // Panic texts come from anywhere; invalid UTF-8 must not stop the report.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Consumes and ignores the response body, so libcurl does not write it to stdout.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// libcurl polls this during the transfer. A nonzero return aborts it with
// CURLE_ABORTED_BY_CALLBACK, which send then leaves unlogged because stop_ is set.
int abort_when_stopping(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

// Takes 16 random bytes, sets the version nibble to 4 and the variant bits to 10 (a version-4
// UUID), and renders them as 32 lowercase hex digits without dashes.
std::string new_event_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// The result is three newline-terminated JSON lines: an envelope header with event_id and sent_at,
// an item header whose length is the payload's byte count, and the event itself. The same
// timestamp serves as both event time and sent_at. A stack frame is added only when the panic has
// a location.
std::string build_panic_envelope(const PanicInfo& info, const ReportOptions& options, const std::string& event_id,
                                 std::uint64_t unix_time) {
  const std::string timestamp = rfc3339(unix_time);
  nlohmann::ordered_json exception = {
      {"type", "panic"},
      {"value", message_text(info)},
      {"mechanism", {{"type", "panic"}, {"handled", false}}},
  };
  if (info.location) {
    exception["stacktrace"] = {{"frames",
                                nlohmann::ordered_json::array({{{"filename", std::string(info.location->file)},
                                                                {"lineno", info.location->line},
                                                                {"colno", info.location->column}}})}};
  }
  // Starts as an empty object, so "tags" is {} rather than null when there are no tags.
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [key, value] : options.tags) tags[key] = value;
  const nlohmann::ordered_json event = {
      {"event_id", event_id},
      {"timestamp", timestamp},
      {"platform", "native"},
      {"level", "fatal"},
      {"logger", kTarget},
      {"release", options.release},
      {"environment", options.environment},
      {"tags", tags},
      {"exception", {{"values", nlohmann::ordered_json::array({exception})}}},
      {"sdk", {{"name", "quilvo-crash"}, {"version", "1.0.0"}}},
  };
  // length must be taken from this exact serialized text. Otherwise replaced invalid UTF-8 bytes
  // would make it disagree with the bytes sent.
  const std::string payload = dump(event);
  const nlohmann::ordered_json envelope_header = {{"event_id", event_id}, {"sent_at", timestamp}};
  const nlohmann::ordered_json item_header = {
      {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dump(envelope_header) + "\n" + dump(item_header) + "\n" + payload + "\n";
}

ReportClient::StartResult ReportClient::start(Dsn dsn, ReportOptions options) {
  // sodium_init returns 0, or 1 when already initialized, and a negative value on failure. It must
  // succeed before randombytes_buf is used.
  if (sodium_init() < 0) return {nullptr, "the crypto library could not start"};
  static std::once_flag curl_once;
  static CURLcode curl_status = CURLE_OK;
  // curl_global_init runs once per process. A failure stays permanent, because later calls reuse
  // curl_status.
  std::call_once(curl_once, [] { curl_status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_status != CURLE_OK) return {nullptr, "the HTTP client could not start"};
  std::unique_ptr<ReportClient> client(new ReportClient(std::move(dsn), std::move(options)));
  try {
    // The thread gets a raw pointer, while the unique_ptr owns the client. The destructor joins
    // the thread, so run never outlives the object. SignalStack gives this thread its own
    // alternate stack for the fatal signal handler.
    client->sender_ = std::thread([c = client.get()] {
      const platform::SignalStack signal_stack;
      c->run();
    });
  } catch (const std::system_error&) {
    // Returning here destroys client while sender_ is not joinable, so its destructor skips the
    // join.
    return {nullptr, "the sender thread could not start"};
  }
  return {std::move(client), {}};
}

ReportClient::ReportClient(Dsn dsn, ReportOptions options)
    : dsn_(std::move(dsn)),
      options_(std::move(options)),
      url_(dsn_.envelope_url()),
      auth_("X-Sentry-Auth: " + dsn_.auth_header_value(kClient)) {}

ReportClient::~ReportClient() {
  {
    // stop_ is set under mu_, so run cannot test its predicate and then miss this wakeup.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void ReportClient::capture_panic(const PanicInfo& info) {
  // The envelope is built before the lock is taken, which keeps JSON work out of the critical
  // section. At max_queued the new report is dropped and queued ones stay; with max_queued 0
  // nothing is ever queued.
  std::string envelope = build_panic_envelope(info, options_, new_event_id(), static_cast<std::uint64_t>(std::time(nullptr)));
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.max_queued) return;
    queue_.push_back(std::move(envelope));
  }
  wake_.notify_one();
}

bool ReportClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns true once the queue is empty and no send is running, and false on timeout. A zero
  // timeout only tests the current state.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !in_flight_; });
}

void ReportClient::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    // The envelope is moved into a local, so the send works on it after the lock is released.
    const std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    lock.unlock();
    send(envelope);
    lock.lock();
    in_flight_ = false;
    idle_.notify_all();
  }
  // Clears in_flight_ and wakes waiters on exit, so a flush waiting during shutdown rechecks its
  // condition.
  in_flight_ = false;
  idle_.notify_all();
}

// Uses a fresh easy handle for each envelope. Headers and handle are released before anything is
// logged.
void ReportClient::send(const std::string& envelope) {
  auto log = sound_core::log::get(kTarget);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    log->warn("crash report not sent: the HTTP client could not start");
    return;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  // Only the DSN's own scheme, no redirects, certificate and host checks on;
  // proxies come from the environment (libcurl's default).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, dsn_.scheme.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl then does not use process signals to enforce timeouts, which matters in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // CURLOPT_TIMEOUT takes seconds, so the count is read as seconds. A count of 0 means no overall
  // limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options_.request_timeout.count()));
  // libcurl copies string options, so this temporary may end with the statement.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kClient).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy, so the caller's envelope must outlive curl_easy_perform. The
  // explicit size lets any bytes through, including NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // libcurl calls the progress callback only while NOPROGRESS is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop_);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // status stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Neither line names the endpoint: the DSN is not shown anywhere.
  if (rc != CURLE_OK) {
    // A transfer aborted by shutdown is not logged as a failure.
    if (!stop_) log->warn("crash report not sent: {}", curl_easy_strerror(rc));
  } else if (status < 200 || status >= 300) {
    log->warn("crash report refused by the server (http {})", status);
  }
}

}  // namespace quilvo::crash
