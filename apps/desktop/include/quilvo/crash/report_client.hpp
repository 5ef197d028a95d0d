#pragma once
// A small crash-report client for the Sentry envelope protocol over libcurl.
// Panics are turned into one event envelope each and queued; a sender thread
// posts them to the DSN's envelope endpoint. Certificate checks stay on and
// proxies come from the environment; only the DSN's own scheme is allowed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quilvo/crash/dsn.hpp"
#include "quilvo/crash/panic.hpp"

namespace quilvo::crash {

struct ReportOptions {
  // Fixed, not the application's version: servers may already group by it.
  std::string release = "1.0.0";
  std::string environment = "production";
  std::vector<std::pair<std::string, std::string>> tags = {{"component", "shell"}};
  std::chrono::seconds request_timeout{30};
  std::size_t max_queued = 16;  // panics beyond this while the sender is busy are dropped
};

// The envelope of one panic event: envelope header, item header, event.
std::string build_panic_envelope(const PanicInfo& info, const ReportOptions& options, const std::string& event_id,
                                 std::uint64_t unix_time);

// 32 lower-case hex digits of a random (version 4) UUID.
std::string new_event_id();

class ReportClient {
 public:
  struct StartResult {
    std::unique_ptr<ReportClient> client;
    std::string error;
  };
  // Starts the sender thread; fails only when the crypto library or the
  // thread cannot start.
  static StartResult start(Dsn dsn, ReportOptions options = {});

  ~ReportClient();  // stops the sender, dropping what is still queued
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Records a panic as a fatal event and queues it for sending.
  void capture_panic(const PanicInfo& info);
  // Waits until everything queued has been sent (or given up), at most
  // `timeout`; true when nothing is left.
  bool flush(std::chrono::milliseconds timeout);

 private:
  ReportClient(Dsn dsn, ReportOptions options);
  void run();
  void send(const std::string& envelope);

  Dsn dsn_;
  ReportOptions options_;
  std::string url_;
  std::string auth_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool in_flight_ = false;
  std::atomic<bool> stop_{false};  // also read by an in-flight transfer
  std::thread sender_;
};

}  // namespace quilvo::crash
