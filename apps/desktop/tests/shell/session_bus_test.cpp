// The session-bus probe: which addresses count as a bus that answers, the
// entries tried in order as the D-Bus library does.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/session_bus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket that answers a client's first bytes, keeps silent, or
// hangs up at once.
class FakeBus {
 public:
  enum class Mode { Answers, Silent, HangsUp };
  FakeBus(Mode mode, const std::string& name, bool abstract) : mode_(mode) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBus() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    std::vector<int> kept;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (mode_ == Mode::HangsUp) {
        ::close(c);
        continue;
      }
      kept.push_back(c);
      if (mode_ == Mode::Answers) {
        char buf[256];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0)
          (void)::send(c, "OK 0123456789abcdef\r\n", 21, MSG_NOSIGNAL);
      }
    }
    for (int c : kept) ::close(c);
  }

  Mode mode_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SessionBusProbe, OnlyABusThatAnswersCounts) {
  char tmpl[] = "/tmp/quilvo-bus-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string abstract_name = "quilvo-bus-test-" + std::to_string(::getpid());
  FakeBus answers(FakeBus::Mode::Answers, (dir / "answers").string(), false);
  FakeBus silent(FakeBus::Mode::Silent, (dir / "silent").string(), false);
  FakeBus hangs_up(FakeBus::Mode::HangsUp, (dir / "hangs-up").string(), false);
  FakeBus abstract(FakeBus::Mode::Answers, abstract_name, true);
  ASSERT_TRUE(answers.ok() && silent.ok() && hangs_up.ok() && abstract.ok());
  const std::string at = "unix:path=" + dir.string() + "/";
  // The answering socket's path with its slashes escaped, as an address may carry it.
  std::string escaped = "unix:path=";
  for (char c : (dir / "answers").string()) escaped += c == '/' ? std::string("%2f") : std::string(1, c);

  const struct {
    std::string address;
    bool answered;
    const char* why;
  } cases[] = {
      {at + "answers", true, ""},
      {at + "answers,guid=0123456789abcdef", true, ""},
      {escaped, true, ""},
      {"unix:abstract=" + abstract_name, true, ""},
      {at + "silent", false, "did not answer in time"},
      {at + "hangs-up", false, "closed the connection without answering"},
      {at + "missing", false, "connect: No such file or directory"},
      // Tried in order: a missing or untried entry does not end the search.
      {at + "missing;tcp:host=localhost,port=1;" + at + "answers", true, ""},
      // ... but the first entry that connects is the one used, answer or not.
      {at + "silent;" + at + "answers", false, "did not answer in time"},
      {"tcp:host=localhost,port=1", false, "transport tcp is not tried"},
      {"unix:path=%zz", false, "an entry names no socket"},
      {"", false, "no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const quilvo::BusProbe probe = quilvo::probe_bus_address(c.address, 300ms);
    EXPECT_EQ(probe.answered, c.answered);
    EXPECT_EQ(probe.why, c.why);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
