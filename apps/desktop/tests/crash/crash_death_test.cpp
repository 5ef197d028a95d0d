// Panics, uncaught exceptions and fatal signals in a child process: what they
// leave in crash.log, and the crash report a panic sends before the abort.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include "crash_test_support.hpp"
#include "quilvo/crash/crash_capture.hpp"
#include "quilvo/crash/panic.hpp"
#include "quilvo/modules/task_runner.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/log.hpp"

namespace quilvo::crash {
namespace {

using testing::Collector;
using testing::CrashChildTest;
using testing::read_crash_log;

FolderResult folder(const std::filesystem::path& path) { return {path, {}}; }

DsnReader dsn_of(std::optional<std::string> value) {
  return [value] { return value; };
}

std::size_t stack_overflow(std::size_t depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return stack_overflow(depth - 1) + frame[0];
}

using PanicDeathTest = CrashChildTest;

TEST_F(PanicDeathTest, EachPanicAppendsOneEntryOldestFirst) {
  struct Case {
    const char* name;
    std::function<void()> die;
    std::string message;
    bool located;
  };
  const std::vector<Case> cases = {
      {"panic on the main thread", [] { panic(fmt::format("gave up after {} tries", 3)); }, "gave up after 3 tries", true},
      {"panic on another thread", [] { std::thread([] { panic("worker gave up"); }).join(); }, "worker gave up", true},
      {"exception escaping a thread",
       [] { std::thread([] { throw std::runtime_error("device vanished"); }).join(); },
       "device vanished",
       false},
      {"non-exception throw", [] { std::thread([] { throw 42; }).join(); }, "non-string panic payload", false},
  };
  const std::regex head(R"(\[unix (\d+)\] panic at (.+): (.*))");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The child's log lines go to standard error too, so the panic's own
    // line is seen before the platform's report.
    const std::string where = cases[i].located ? R"([^ ]*crash_death_test\.cpp:[0-9]+:[0-9]+)" : "unknown";
    const std::string logged =
        R"(\[quilvo_lib::modules::crash\]\[ERROR\] panic at )" + where + ": " + cases[i].message + "\n";
    EXPECT_EXIT(
        {
          auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
          err->set_formatter(sound_core::log::make_formatter());
          sound_core::log::add_sink(err);
          init_crash_capture(folder(dir_), dsn_of(std::nullopt));
          cases[i].die();
        },
        ::testing::KilledBySignal(SIGABRT), logged + "(.|\n)*panicked at .*\n" + cases[i].message);
    if (in_child_) continue;

    const auto entries = read_crash_log(dir_);
    ASSERT_EQ(entries.size(), i + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entries[i].head, m, head)) << entries[i].head;
    EXPECT_GT(std::stoull(m[1]), 1'600'000'000u);
    EXPECT_EQ(m[3], cases[i].message);
    if (cases[i].located) {
      EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(R"(.*crash_death_test\.cpp:\d+:\d+)"))) << m[2];
    } else {
      EXPECT_EQ(m[2], "unknown");
    }
    ASSERT_FALSE(entries[i].body.empty());
    bool names_our_code = false;
    for (const auto& line : entries[i].body) {
      EXPECT_EQ(line.rfind("  #", 0), 0u) << line;
      names_our_code = names_our_code || line.find("quilvo::crash::") != std::string::npos;
    }
    EXPECT_TRUE(names_our_code) << "backtrace without symbols";
  }
}

using FatalSignalDeathTest = CrashChildTest;

TEST_F(FatalSignalDeathTest, SegfaultAndStackOverflowOnAnyThreadLeaveAnEntry) {
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(std::nullopt));
        auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        page[0] = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // Only an alternate stack lets the writer run when the stack is gone.
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(std::nullopt));
        stack_overflow(SIZE_MAX);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // The engine's thread, and every other the program starts, has its own.
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(std::nullopt));
        sound_core::start_engine_thread([] { stack_overflow(SIZE_MAX); }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // So has each background task of the updates and the release gate.
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(std::nullopt));
        modules::TaskRunner tasks;
        if (tasks.spawn([](std::stop_token) { stack_overflow(SIZE_MAX); })) tasks.stop(std::chrono::minutes(5));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  if (in_child_) return;

  const auto entries = read_crash_log(dir_);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    EXPECT_TRUE(std::regex_match(entry.head, std::regex(R"(\[unix \d+\] fatal signal SIGSEGV \(11\) at address 0x[0-9a-f]+)")))
        << entry.head;
    EXPECT_FALSE(entry.body.empty());
  }
}

using CrashLogLinkDeathTest = CrashChildTest;

// crash.log planted as a link to the user's file: neither the panic hook nor
// the fatal-signal writer appends through it.
TEST_F(CrashLogLinkDeathTest, NoEntryIsWrittenThroughALinkAtCrashLog) {
  const auto notes = dir_ / "notes.txt";
  if (!in_child_) {
    testing::write_text(notes, "my notes\n");
    std::filesystem::create_symlink(notes, dir_ / "crash.log");
  }
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(std::nullopt));
        panic("gave up");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(std::nullopt));
        auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        page[0] = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  if (in_child_) return;
  EXPECT_EQ(testing::read_text(notes), "my notes\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "crash.log"));
}

using ReportDeathTest = CrashChildTest;

TEST_F(ReportDeathTest, PanicDeliversOneEnvelopeBeforeTheAbort) {
  constexpr const char* kPortVariable = "QUILVO_CRASH_TEST_PORT";
  std::unique_ptr<Collector> collector;
  if (!in_child_) {
    collector = std::make_unique<Collector>();
    ::setenv(kPortVariable, std::to_string(collector->port()).c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  const char* port = std::getenv(kPortVariable);
  ASSERT_NE(port, nullptr);
  const std::string key = "0f1e2d3c4b5a";
  const std::string dsn = fmt::format("http://{}@127.0.0.1:{}/42", key, port);

  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(dsn));
        panic("reported boom");
      },
      ::testing::KilledBySignal(SIGABRT), "reported boom");
  if (!in_child_) {
    const auto requests = collector->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.path, "/api/42/envelope/");
    EXPECT_EQ(request.content_type, "application/x-sentry-envelope");
    EXPECT_NE(request.auth.find("sentry_version=7"), std::string::npos) << request.auth;
    EXPECT_NE(request.auth.find("sentry_key=" + key), std::string::npos) << request.auth;
    EXPECT_EQ(request.body.find(key), std::string::npos) << "the key belongs in the header only";

    std::vector<std::string> lines;
    std::istringstream body(request.body);
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << request.body;
    const auto header = nlohmann::json::parse(lines[0]);
    const auto item = nlohmann::json::parse(lines[1]);
    const auto event = nlohmann::json::parse(lines[2]);
    EXPECT_TRUE(std::regex_match(header.at("event_id").get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(event.at("event_id"), header.at("event_id"));
    EXPECT_EQ(item.at("type"), "event");
    EXPECT_EQ(item.at("length"), lines[2].size());
    EXPECT_EQ(event.at("level"), "fatal");
    EXPECT_EQ(event.at("release"), "1.0.0");
    EXPECT_EQ(event.at("environment"), "production");
    EXPECT_EQ(event.at("tags"), nlohmann::json({{"component", "shell"}}));
    EXPECT_EQ(event.at("exception").at("values").at(0).at("value"), "reported boom");
    EXPECT_EQ(read_crash_log(dir_).size(), 1u);
  }

  // DSN empty or unset: crash reporting stays off, nothing is sent.
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(""));
        panic("quiet boom");
      },
      ::testing::KilledBySignal(SIGABRT), "quiet boom");
  EXPECT_EXIT(
      {
        init_crash_capture(folder(dir_), dsn_of(std::nullopt));
        panic("silent boom");
      },
      ::testing::KilledBySignal(SIGABRT), "silent boom");
  if (!in_child_) {
    EXPECT_EQ(collector->requests().size(), 1u);
    EXPECT_EQ(read_crash_log(dir_).size(), 3u);
    ::unsetenv(kPortVariable);
    ::unsetenv("no_proxy");
  }
}

}  // namespace
}  // namespace quilvo::crash
