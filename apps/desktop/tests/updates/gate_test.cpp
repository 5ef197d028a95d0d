// The release gate: its document, its decision and its passes.
#include <gtest/gtest.h>

#include <atomic>

#include "sound_core/log.hpp"
#include "update_fixture.hpp"

namespace quilvo::modules::test {
namespace {

using namespace std::chrono_literals;

// Running version 1.0.2 is withdrawn when it appears exactly in blocked or lies below
// minimumVersion. A prerelease minimum ranks below the release, and minimum texts such as "v1.0.3"
// or "1.1" withdraw nothing. A blocked entry with a trailing space does not match. A blank message
// falls back to kWithdrawnMessage and a blank url gives none, including non-ASCII spaces, while a
// non-blank message is kept with its spaces.
TEST(ReleaseGate, DecidesForTheRunningVersion) {
  struct Case {
    const char* doc;
    bool withdrawn;
    const char* message = nullptr;  // null: the built-in text
    std::optional<std::string> url = std::nullopt;
  };
  const std::vector<Case> cases = {
      {R"({"blocked":["1.0.2"]})", true},
      {R"({"minimumVersion":"1.0.3","message":"  "})", true},
      {R"({"minimumVersion":"1.0.2"})", false},
      {R"({"minimumVersion":"1.0.2-rc.1"})", false},
      {R"({"minimumVersion":"v1.0.3"})", false},
      {R"({"minimumVersion":"1.1"})", false},
      {R"({"blocked":["1.0.2 "]})", false},
      {R"({"blocked":["1.0.2"],"minimumVersion":"0.1.0"})", true},
      {R"({"blocked":[],"minimumVersion":null,"message":"gone","url":"https://x/why"})", false},
      // Build metadata decides when everything else is equal, none lowest.
      {R"({"minimumVersion":"1.0.2+build.1"})", true},
      {R"({"minimumVersion":"1.0.3","message":"Please update","url":"https://morrant.invalid/why"})", true,
       "Please update", "https://morrant.invalid/why"},
      {R"({"minimumVersion":"1.0.3","message":"\u00a0\u3000\n","url":" \u2003"})", true},
      {R"({"minimumVersion":"1.0.3","message":" keep me ","other":{"x":1}})", true, " keep me "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto parsed = parse_gate_document(c.doc);
    ASSERT_TRUE(parsed) << parsed.error;
    const auto block = gate_decision(*parsed.document, "1.0.2");
    ASSERT_EQ(block.has_value(), c.withdrawn);
    if (!block) continue;
    EXPECT_EQ(block->version, "1.0.2");
    EXPECT_EQ(block->message, c.message ? c.message : kWithdrawnMessage);
    EXPECT_EQ(block->url, c.url);
  }
}

// Refused: null or wrongly typed fields, text after the object, duplicate keys at any depth, a top
// level that is not an object, and deep nesting.
TEST(ReleaseGate, RefusesMalformedDocuments) {
  for (const char* doc : {
           R"({"blocked":null})", "", "   ", R"({"blocked":["1.0.2"]} x)", R"({"blocked":["1.0.2"]}{})",
           R"({"message":"a","message":"b"})", R"({"x":{"k":1,"k":2}})", "[]", R"("text")", R"({"url":5})",
           R"({"blocked":[1]})", R"({"blocked":"1.0.2"})", R"({"minimumVersion":{}})",
           R"({"x":[[[[[[[[[[[[]]]]]]]]]]]]})", "{\"message\":\"\xff\"}",
       }) {
    EXPECT_FALSE(parse_gate_document(doc)) << doc;
  }
}

// The manifest's last path segment becomes gate.json, keeping the port and dropping the query and
// fragment; only https addresses give a result.
TEST(ReleaseGate, AddressIsBesideTheManifest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://updates.morrant.invalid/quilvo/latest.json", "https://updates.morrant.invalid/quilvo/gate.json"},
      {"https://h:8443/a/b/quilvo/latest.json?x=/y#z", "https://h:8443/a/b/quilvo/gate.json"},
      {"https://h/latest.json", "https://h/gate.json"},
      {"http://h/quilvo/latest.json", std::nullopt},
      {"ftp://h/quilvo/latest.json", std::nullopt},
      {"latest.json", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gate_address(in), out) << in;
}

// Cases run in order on one World, so the block set by "withdrawn" carries into the two cases
// after it. A 404, a malformed document or a timeout is logged and leaves the build allowed.
TEST(ReleaseGate, PassesOverTheNetwork) {
  World w;
  const std::string gate = "/quilvo/gate.json";
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* log;  // the line the pass writes, null for none
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"no gate", [&] { w.server.serve(gate, bytes_of("nope"), 404); }, "release gate returned 404 Not Found", false},
      {"bad json", [&] { w.server.serve(gate, bytes_of("{\"blocked\":")); }, "release gate is not readable (", false},
      {"duplicate key",
       [&] { w.server.serve(gate, bytes_of(R"({"blocked":[],"blocked":["1.0.2"]})")); },
       "release gate is not readable (key \"blocked\" occurs twice) — carrying on", false},
      {"timeout",
       [&] { w.server.route(gate, [&](auto&, httplib::Response& res) { w.server.hold(10s); res.set_content("{}", "application/json"); }); },
       "release gate unreachable (", false},
      {"withdrawn",
       [&] { w.server.serve(gate, bytes_of(R"({"minimumVersion":"1.0.3","message":"Too old","url":"https://x/y"})")); },
       "this build (1.0.2) has been withdrawn: Too old", true},
      // Once withdrawn, the block stays for the rest of the run.
      {"allowed again", [&] { w.server.serve(gate, bytes_of(R"({"blocked":[]})")); }, nullptr, true},
      {"unreachable again", [&] { w.server.serve(gate, bytes_of("x"), 500); }, "release gate returned 500", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sound_core::log::Capture cap;
    c.serve();
    // Statuses published before the pass, to count what this pass adds.
    const auto sent = w.statuses().size();
    release_gate_pass(*w.app);
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << (cap.messages().empty() ? "" : cap.messages().back());
    } else {
      EXPECT_TRUE(cap.messages().empty());
    }
    const auto st = current_shell_status(*w.app);
    EXPECT_EQ(st.blocked.has_value(), c.blocked);
    if (c.blocked) {
      EXPECT_EQ(st.blocked, (sound_core::BlockedView{"Too old", "https://x/y"}));
    }
    // Only a pass that withdraws the build publishes.
    EXPECT_EQ(w.statuses().size(), sent + (std::string(c.name) == "withdrawn" ? 1u : 0u));
  }
}

// The task passes again after its interval: a build withdrawn after the
// first pass is still seen by a program that keeps running.
TEST(ReleaseGate, ALaterPassSeesALaterWithdrawal) {
  std::atomic<int> served{0};  // outlives the server's threads
  UpdateTimings t = World::test_timings();
  // The first pass runs at once and later ones every 20 ms, so the second pass comes quickly.
  t.gate_first = 0ms;
  t.gate_interval = 20ms;
  World w(World::test_options(), t);
  w.server.route("/quilvo/gate.json", [&](const httplib::Request&, httplib::Response& res) {
    const bool withdrawn = served.fetch_add(1) > 0;  // allowed at the first pass only
    res.set_content(withdrawn ? R"({"blocked":["1.0.2"]})" : R"({"blocked":[]})", "application/json");
  });
  auto self = w.app;
  ASSERT_TRUE(w.app->tasks.spawn([self](std::stop_token) { run_release_gate(*self); }));
  // served of at least 2 shows the block came from a pass after the first.
  EXPECT_TRUE(eventually([&] { return current_shell_status(*w.app).blocked.has_value(); }));
  EXPECT_GE(served.load(), 2);
}

}  // namespace
}  // namespace quilvo::modules::test
