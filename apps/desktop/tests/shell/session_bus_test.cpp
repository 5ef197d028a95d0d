// The session-bus probe: which addresses count as a bus that answers, the
// entries tried in order and kinds as the D-Bus library does.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/session_bus.hpp"
#include "quilvo_test/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kGuid[] = "0123456789abcdef0123456789abcdef";
constexpr char kNonce[] = "sixteen-byte-key";

void append_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A little-endian message without a body: its type and header fields, each
// a code, a type ('s' or 'u') and the value.
std::string message(char type, std::uint32_t serial, const std::vector<std::pair<char, std::string>>& strings,
                    std::optional<std::uint32_t> reply_serial) {
  std::string fields;
  const auto pad = [&](std::string& s, std::size_t n) {
    while (s.size() % n) s += '\0';
  };
  for (const auto& [code, value] : strings) {
    pad(fields, 8);
    fields += code;
    fields += std::string("\1s\0", 3);
    append_u32(fields, static_cast<std::uint32_t>(value.size()));
    fields += value;
    fields += '\0';
  }
  if (reply_serial) {
    pad(fields, 8);
    fields += std::string("\5\1u\0", 4);
    append_u32(fields, *reply_serial);
  }
  std::string out = {'l', type, '\0', '\1'};
  append_u32(out, 0);
  append_u32(out, serial);
  append_u32(out, static_cast<std::uint32_t>(fields.size()));
  out += fields;
  pad(out, 8);
  return out;
}

// A listening socket that plays one kind of bus to each client, in step
// with what the client sends, so no answer depends on timing.
class FakeBus {
 public:
  enum class Mode {
    Answers,          // the whole way: OK, AGREE_UNIX_FD, a signal, then Hello's reply
    AnswersAnother,   // as Answers, but the reply is to another call than Hello
    HelloError,       // an error in reply to Hello
    NotDBus,          // after BEGIN, bytes that are no D-Bus message
    Silent,           // accepts and never answers
    HangsUp,          // closes at once
    Garbage,          // answers AUTH with something no bus says
    OkThenSilent,     // OK <guid>, then nothing
    Rejects,          // REJECTED
  };
  static FakeBus unix_socket(Mode mode, const std::string& name, bool abstract) {
    FakeBus bus(mode, ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    bus.listen(reinterpret_cast<const sockaddr*>(&addr), len);
    return bus;
  }
  // On 127.0.0.1, a port of the kernel's choosing; `nonce`: the bytes a
  // client must send first.
  static FakeBus tcp(Mode mode, std::string nonce = {}) {
    FakeBus bus(mode, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bus.nonce_ = std::move(nonce);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bus.listen(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(bus.state_->fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bus.port_ = ntohs(addr.sin_port);
    return bus;
  }
  FakeBus(FakeBus&&) = default;
  ~FakeBus() {
    if (!state_) return;
    state_->stop = true;
    if (thread_.joinable()) thread_.join();
    ::close(state_->fd);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string tcp_address() const { return "tcp:host=127.0.0.1,port=" + std::to_string(port_); }

 private:
  struct State {
    int fd = -1;
    std::atomic<bool> stop{false};
  };
  FakeBus(Mode mode, int fd) : mode_(mode), state_(std::make_unique<State>()) { state_->fd = fd; }
  void listen(const sockaddr* addr, socklen_t len) {
    ok_ = ::bind(state_->fd, addr, len) == 0 && ::listen(state_->fd, 8) == 0;
    if (!ok_) return;
    thread_ = std::thread([mode = mode_, nonce = nonce_, state = state_.get()] { serve(mode, nonce, *state); });
  }

  // Reads into `buf` until `enough` holds, the client goes or the bus stops.
  template <class Enough>
  static bool read_until(int c, std::string& buf, const State& state, Enough enough) {
    while (!enough(buf)) {
      if (state.stop) return false;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  static bool line(int c, std::string& buf, const State& state, std::string& out) {
    if (!read_until(c, buf, state, [](const std::string& b) { return b.find("\r\n") != std::string::npos; }))
      return false;
    const auto end = buf.find("\r\n");
    out = buf.substr(0, end);
    buf.erase(0, end + 2);
    return true;
  }
  static void say(int c, const std::string& text) { (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL); }

  // One client, the whole exchange.
  static void talk(Mode mode, const std::string& nonce, int c, const State& state) {
    std::string buf;
    if (!nonce.empty()) {
      if (!read_until(c, buf, state, [&](const std::string& b) { return b.size() >= nonce.size(); })) return;
      if (buf.compare(0, nonce.size(), nonce) != 0) return;
      buf.erase(0, nonce.size());
    }
    // The credentials byte, then AUTH.
    if (!read_until(c, buf, state, [](const std::string& b) { return !b.empty(); }) || buf[0] != '\0') return;
    buf.erase(0, 1);
    std::string got;
    if (!line(c, buf, state, got) || !got.starts_with("AUTH EXTERNAL ")) return;
    if (mode == Mode::Garbage) return say(c, "HELLO THERE\r\n");
    if (mode == Mode::Rejects) return say(c, "REJECTED EXTERNAL\r\n");
    say(c, std::string("OK ") + kGuid + "\r\n");
    if (mode == Mode::OkThenSilent) return;
    for (;;) {
      if (!line(c, buf, state, got)) return;
      if (got == "NEGOTIATE_UNIX_FD") say(c, "AGREE_UNIX_FD\r\n");
      if (got == "BEGIN") break;
    }
    // Hello, whole: serial 1, member Hello.
    if (!read_until(c, buf, state, [](const std::string& b) {
          if (b.size() < 16) return false;
          std::uint32_t fields = 0;
          std::memcpy(&fields, b.data() + 12, 4);
          return b.size() >= (16 + fields + 7) / 8 * 8;
        }))
      return;
    std::uint32_t serial = 0;
    std::memcpy(&serial, buf.data() + 8, 4);
    if (buf[1] != 1 || serial != 1 || buf.find("Hello") == std::string::npos) return;
    if (mode == Mode::NotDBus) return say(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    say(c, message(4, 1, {{1, "/org/freedesktop/DBus"}, {2, "org.freedesktop.DBus"}, {3, "NameAcquired"}},
                   std::nullopt));
    if (mode == Mode::Answers) say(c, message(2, 2, {{6, ":1.1"}}, 1));
    if (mode == Mode::AnswersAnother) say(c, message(2, 2, {{6, ":1.1"}}, 7));
    if (mode == Mode::HelloError) say(c, message(3, 2, {{4, "org.freedesktop.DBus.Error.AccessDenied"}}, 1));
  }

  static void serve(Mode mode, const std::string& nonce, const State& state) {
    std::vector<int> kept;
    while (!state.stop) {
      pollfd p{state.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(state.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (mode == Mode::HangsUp) {
        ::close(c);
        continue;
      }
      kept.push_back(c);
      if (mode != Mode::Silent) talk(mode, nonce, c, state);
    }
    for (int c : kept) ::close(c);
  }

  Mode mode_;
  std::unique_ptr<State> state_;
  std::string nonce_;
  bool ok_ = false;
  int port_ = 0;
  std::thread thread_;
};

std::string find_in_path(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

// A real bus daemon on a socket of its own, for as long as the test.
class RealBus {
 public:
  explicit RealBus(const fs::path& socket) {
    const std::string daemon = find_in_path("dbus-daemon");
    if (daemon.empty()) return;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const std::string listen = "--address=unix:path=" + socket.string();
      ::execl(daemon.c_str(), daemon.c_str(), "--session", "--nofork", "--print-address=1", listen.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The address is printed once it listens.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~RealBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return address_.starts_with("unix:"); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(SessionBusProbe, OnlyABusThatAnswersCounts) {
  char tmpl[] = "/tmp/quilvo-bus-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string abstract_name = "quilvo-bus-test-" + std::to_string(::getpid());
  using Mode = FakeBus::Mode;
  FakeBus answers = FakeBus::unix_socket(Mode::Answers, (dir / "answers").string(), false);
  FakeBus abstract = FakeBus::unix_socket(Mode::Answers, abstract_name, true);
  FakeBus silent = FakeBus::unix_socket(Mode::Silent, (dir / "silent").string(), false);
  FakeBus hangs_up = FakeBus::unix_socket(Mode::HangsUp, (dir / "hangs-up").string(), false);
  FakeBus garbage = FakeBus::unix_socket(Mode::Garbage, (dir / "garbage").string(), false);
  FakeBus ok_then_silent = FakeBus::unix_socket(Mode::OkThenSilent, (dir / "ok-then-silent").string(), false);
  FakeBus rejects = FakeBus::unix_socket(Mode::Rejects, (dir / "rejects").string(), false);
  FakeBus answers_another = FakeBus::unix_socket(Mode::AnswersAnother, (dir / "answers-another").string(), false);
  FakeBus hello_error = FakeBus::unix_socket(Mode::HelloError, (dir / "hello-error").string(), false);
  FakeBus not_dbus = FakeBus::unix_socket(Mode::NotDBus, (dir / "not-dbus").string(), false);
  FakeBus tcp_silent = FakeBus::tcp(Mode::Silent);
  FakeBus tcp_nonce = FakeBus::tcp(Mode::Answers, kNonce);
  for (const FakeBus* bus : {&answers, &abstract, &silent, &hangs_up, &garbage, &ok_then_silent, &rejects,
                             &answers_another, &hello_error, &not_dbus, &tcp_silent, &tcp_nonce})
    ASSERT_TRUE(bus->ok());
  std::ofstream(dir / "nonce") << kNonce;
  const RealBus real(dir / "real");

  const std::string at = "unix:path=" + dir.string() + "/";
  // The answering socket's path with its slashes escaped, as an address may carry it.
  std::string escaped = "unix:path=";
  for (char c : (dir / "answers").string()) escaped += c == '/' ? std::string("%2f") : std::string(1, c);
  const std::string nonce_tcp = "nonce-tcp:host=127.0.0.1,port=" + std::to_string(tcp_nonce.port()) + ",noncefile=";

  // A bus that answers is waited for as long as a loaded machine may take;
  // one that never answers cannot pass by waiting less.
  constexpr auto kAnswers = std::chrono::duration_cast<std::chrono::milliseconds>(quilvo_test::kWaitLimit);
  constexpr auto kNever = 200ms;
  const struct {
    std::string address;
    bool answered;
    const char* why;
    std::chrono::milliseconds bound = kAnswers;
    bool needs_real_bus = false;
  } cases[] = {
      {at + "answers", true, ""},
      {at + "answers,guid=" + kGuid, true, ""},
      {escaped, true, ""},
      {"unix:abstract=" + abstract_name, true, ""},
      {nonce_tcp + (dir / "nonce").string(), true, ""},
      {at + "real", true, "", kAnswers, true},
      {at + "silent", false, "did not answer in time", kNever},
      {at + "hangs-up", false, "closed the connection without answering"},
      {at + "missing", false, "connect: No such file or directory"},
      {at + "garbage", false, "did not answer the authentication as a bus does"},
      {at + "ok-then-silent", false, "did not answer in time", kNever},
      {at + "rejects", false, "rejected the authentication"},
      {at + "answers,guid=ffffffffffffffffffffffffffffffff", false, "is not the bus its address names (another guid)"},
      // Only the reply to Hello counts: a signal before it is passed over.
      {at + "answers-another", false, "did not answer in time", kNever},
      {at + "hello-error", false, "answered Hello with an error"},
      {at + "not-dbus", false, "sent something other than D-Bus messages"},
      // Tried in order: an entry that does not connect, or that the library
      // passes over, does not end the search...
      {at + "missing;tcp:host=127.0.0.1,port=1;" + at + "answers", true, ""},
      {at + "silent,abstract=x;" + at + "answers", true, ""},
      {at + "missing,path=" + dir.string() + "/silent;" + at + "answers", true, ""},
      {"foo:path=/x;" + at + "answers", true, ""},
      {nonce_tcp + (dir / "no-nonce").string() + ";" + at + "answers", true, ""},
      // ... but the first entry that connects is the one used, answer or not.
      {at + "silent;" + at + "answers", false, "did not answer in time", kNever},
      {tcp_silent.tcp_address() + ";" + at + "real", false, "did not answer in time", kNever, true},
      // A program the library would start cannot be bounded.
      {"unixexec:path=/bin/true;" + at + "answers", false, "transport unixexec is not tried"},
      {"autolaunch:;" + at + "answers", false, "transport autolaunch is not tried"},
      // An address the library cannot parse reaches nothing.
      {"unix:path=%zz;" + at + "answers", false, "the address does not parse"},
      {"unix:path=/a b;" + at + "answers", false, "the address does not parse"},
      {"", false, "no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.needs_real_bus && !real.running()) {
      ADD_FAILURE() << "needs dbus-daemon (scripts/deps)";
      continue;
    }
    const quilvo::BusProbe probe = quilvo::probe_bus_address(c.address, c.bound);
    EXPECT_EQ(probe.answered, c.answered);
    EXPECT_EQ(probe.why, c.why);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
