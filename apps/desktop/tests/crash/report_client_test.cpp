// The crash-report client on its own: the envelope it builds, and that a slow
// or absent server can neither hold a panic past its flush nor leak the key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crash_test_support.hpp"
#include "quilvo/crash/report_client.hpp"
#include "sound_core/log.hpp"

namespace quilvo::crash {
namespace {

using namespace std::chrono_literals;
using testing::Collector;

constexpr std::string_view kKey = "c0ffee15key";

std::unique_ptr<ReportClient> client_for(int port) {
  auto dsn = parse_dsn("http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(port) + "/9");
  EXPECT_TRUE(dsn.ok()) << dsn.error;
  auto started = ReportClient::start(*dsn.dsn);
  EXPECT_TRUE(started.client) << started.error;
  return std::move(started.client);
}

PanicInfo panic_info(std::string_view message) {
  PanicInfo info;
  info.message = message;
  info.location = PanicLocation{"src/engine.cpp", 12, 5};
  return info;
}

TEST(ReportClientTest, EnvelopeCarriesThePanicAsAFatalEvent) {
  struct Case {
    const char* name;
    PanicInfo info;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"located text", panic_info("engine thread"), "engine thread"},
      {"no text, no location", PanicInfo{}, "non-string panic payload"},
      {"invalid UTF-8 still reported", panic_info("bad \xff byte"), "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string envelope = build_panic_envelope(c.info, ReportOptions{}, std::string(32, 'a'), 1'700'000'000);
    std::istringstream in(envelope);
    std::string header, item, payload;
    std::getline(in, header);
    std::getline(in, item);
    std::getline(in, payload);
    const auto event = nlohmann::json::parse(payload);
    EXPECT_EQ(nlohmann::json::parse(item).at("length"), payload.size());
    EXPECT_EQ(event.at("timestamp"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(event.at("level"), "fatal");
    const auto& exception = event.at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("value"), c.value);
    EXPECT_EQ(exception.at("mechanism").at("handled"), false);
    EXPECT_EQ(exception.contains("stacktrace"), c.info.location.has_value());
  }
}

TEST(ReportClientTest, FlushIsBoundedWhileTheServerHoldsItsAnswer) {
  Collector collector;
  collector.hold();
  auto client = client_for(collector.port());
  client->capture_panic(panic_info("held"));
  ASSERT_TRUE(collector.wait_for(1));
  EXPECT_FALSE(client->flush(200ms));
  collector.release();
  EXPECT_TRUE(client->flush(10s));
  EXPECT_EQ(collector.requests().size(), 1u);
}

TEST(ReportClientTest, StoppingAbandonsARequestInFlight) {
  Collector collector;
  collector.hold();
  auto client = client_for(collector.port());
  client->capture_panic(panic_info("abandoned"));
  ASSERT_TRUE(collector.wait_for(1));
  client.reset();  // must not wait for the held answer (the request timeout is 30 s)
  collector.release();
}

TEST(ReportClientTest, UnreachableServerIsLoggedWithoutTheDsn) {
  sound_core::log::set_stdout(false);
  sound_core::log::Capture capture;
  int closed_port = 0;
  {
    Collector gone;
    closed_port = gone.port();
  }
  auto client = client_for(closed_port);
  client->capture_panic(panic_info("nobody listens"));
  EXPECT_TRUE(client->flush(10s));
  client.reset();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[quilvo_lib::modules::crash][WARN] crash report not sent: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find(kKey), std::string::npos);
  EXPECT_EQ(lines[0].find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace quilvo::crash
