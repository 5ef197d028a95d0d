/*
 * Fetches one HTTPS address with libcurl and returns either the body with its status or an error
 * text. https_get puts an easy handle inside a multi handle, so a stop request can wake the wait.
 * It points the header, body and progress callbacks at one Transfer record on its stack. on_header
 * keeps the reason phrase of the last status line, on_body collects bytes under the size limit and
 * reports each chunk, and on_progress aborts once stop is requested. After the loop, the Transfer
 * flags and libcurl's result choose which single error, if any, is reported.
 */
#include "quilvo/modules/https_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "quilvo/modules/text_util.hpp"

namespace quilvo::modules {
namespace {

// Runs libcurl's process-wide setup once, even when several threads fetch at the same time;
// https_get calls it before creating any handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by https_get and the three callbacks for one transfer; it lives on https_get's
// stack, so it must outlast the handles that point at it.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool aborted = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response of a redirect chain starts with its status line; the last wins.
  if (line.starts_with("HTTP/")) {
    t.response.reason.clear();
    // For "HTTP/1.1 200 OK\r\n" the spaces sit at 8 and 12, leaving "OK"; a status line with no
    // second space leaves the reason empty.
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        auto reason = line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
        t.response.reason = log_text(reason, 80);
      }
    }
  }
  // Returning less than the given size would make libcurl abort the transfer.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never exceeds max_bytes: with a limit of 1000 and 900
  // bytes held, a 200-byte chunk is refused whole.
  if (t.response.body.size() + n > t.request->limits.max_bytes) {
    // Lets https_get tell this abort apart from other write failures.
    t.too_large = true;
    return 0;  // aborts the transfer
  }
  t.response.body.insert(t.response.body.end(), data, data + n);
  if (t.request->on_chunk) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> announced;
    // Content-Length when the server sent one; libcurl gives -1 when it is unknown, and that is
    // passed on as no value.
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0) {
      announced = static_cast<std::uint64_t>(total);
    }
    t.request->on_chunk(n, announced);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->stop.stop_requested()) {
    t.aborted = true;
    // A non-zero return makes libcurl abort the transfer; aborted tells https_get the reason.
    return 1;
  }
  return 0;
}

}  // namespace

// For example "404 Not Found", or just "204" when the server sent no reason.
std::string status_text(const HttpResponse& response) {
  std::string out = std::to_string(response.status);
  if (!response.reason.empty()) out += " " + response.reason;
  return out;
}

HttpResult https_get(const HttpRequest& request) {
  HttpResult result;
  // Checked before libcurl is touched; libcurl is also told to use only https, for redirects as
  // well.
  if (!request.url.starts_with("https://")) {
    result.error = "only https addresses are fetched";
    return result;
  }
  if (request.stop.stop_requested()) {
    result.error = "stopped";
    return result;
  }
  global_init();
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    result.error = "the HTTP client cannot be created";
    return result;
  }
  Transfer t;
  t.easy = easy;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto& lim = request.limits;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
  // Stops libcurl from using signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "quilvo-updater");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, lim.low_speed_bytes);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.low_speed_time.count()));
  // Lets libcurl refuse early when the announced size is too big; on_body still enforces the limit
  // for bodies that announce none.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lim.max_bytes));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Proxies: libcurl reads https_proxy / no_proxy from the environment.

  curl_multi_add_handle(multi, easy);
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    // A stop request wakes the poll at once.
    std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    // Drives the transfer, checks for a stop between steps, then waits at most one second for
    // activity or a wakeup.
    while (running) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running) break;
      if (request.stop.stop_requested()) {
        t.aborted = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // Only a DONE message carries the transfer's result; without one, finished stays false.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
  }
  // The stop callback's scope has ended, so it can no longer wake the multi handle cleaned up
  // below; the status must be read before the easy handle goes.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  // A stop wins over everything, then the size limit (hit by on_body or by libcurl), then a
  // missing result, then libcurl's error, preferring the detailed error buffer.
  if (t.aborted) {
    result.error = "stopped";
  } else if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = "response larger than " + std::to_string(lim.max_bytes) + " bytes";
  } else if (!finished) {
    result.error = "the transfer did not finish";
  } else if (code != CURLE_OK) {
    result.error = log_text(errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(code)));
  } else {
    // Any HTTP status, error codes included, counts as success here; the caller judges the status.
    t.response.status = status;
    result.response = std::move(t.response);
  }
  return result;
}

}  // namespace quilvo::modules
