#pragma once
// The HTTPS client of the update module, on libcurl: https only (also for
// redirects), certificate and host checks on, proxies from the environment,
// bounded in time and size, and abortable at once through a stop token.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quilvo::modules {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};  // zero: no total limit
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // is a stall and fails.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // Checked against the announced length and while receiving.
  std::uint64_t max_bytes = 1u << 20;
};

// Chunk length and the announced total (Content-Length) when there is one.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

struct HttpRequest {
  std::string url;
  HttpLimits limits;
  // A CA bundle to trust instead of the system's; tests only.
  std::optional<std::filesystem::path> ca_file;
  ChunkCallback on_chunk;
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase; empty under HTTP/2
  std::vector<std::uint8_t> body;
};

struct HttpResult {
  std::optional<HttpResponse> response;  // any status
  std::string error;                     // transfer failure; empty with a response
  explicit operator bool() const { return response.has_value(); }
};

HttpResult https_get(const HttpRequest& request);

// "404 Not Found", or "404" without a reason phrase.
std::string status_text(const HttpResponse& response);

}  // namespace quilvo::modules
