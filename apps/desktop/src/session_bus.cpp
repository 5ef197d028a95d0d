#include "quilvo/session_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <QDBusConnection>
#include <QString>

namespace quilvo {
namespace {

using Clock = std::chrono::steady_clock;

// No file can be made at this path: /dev/null is not a folder.
constexpr const char* kNoBus = "unix:path=/dev/null/no-session-bus";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// D-Bus address values escape bytes as %xx.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = hex_digit(value[i + 1]), lo = hex_digit(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One unix-socket entry: connect, send the EXTERNAL authentication, and wait
// for any reply. A reply means a live daemon; the D-Bus library then does
// the real handshake. `connected` tells whether the library would settle on
// this entry.
BusProbe probe_unix(const std::string& path, bool abstract, Clock::time_point deadline, bool& connected) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room for the path's terminating NUL, or the abstract name's leading one.
  if (path.empty() || path.size() > sizeof addr.sun_path - 1) return {false, "the socket name is empty or too long"};
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {false, std::string("socket: ") + std::strerror(errno)};
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A full backlog: the library's blocking connect would wait on it.
    if (errno == EAGAIN) {
      connected = true;
      return {false, "does not accept connections"};
    }
    return {false, std::string("connect: ") + std::strerror(errno)};
  }
  connected = true;
  // The credentials byte, then EXTERNAL with our uid in hex-encoded decimal.
  std::string hello(1, '\0');
  hello += "AUTH EXTERNAL ";
  for (char c : std::to_string(::getuid())) {
    static const char digits[] = "0123456789abcdef";
    hello += digits[static_cast<unsigned char>(c) >> 4];
    hello += digits[static_cast<unsigned char>(c) & 15];
  }
  hello += "\r\n";
  if (::send(s.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    // A peer that hung up before our first bytes is one that hung up after them.
    if (errno == EPIPE || errno == ECONNRESET) return {false, "closed the connection without answering"};
    return {false, "could not send to it"};
  }
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {false, "did not answer in time"};
    char buf[256];
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) return {true, {}};
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return {false, "closed the connection without answering"};
  }
}

}  // namespace

BusProbe probe_bus_address(std::string_view address, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string why = "no address";
  while (!address.empty()) {
    const auto semi = address.find(';');
    const std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view{} : address.substr(semi + 1);
    if (entry.empty()) continue;
    const auto colon = entry.find(':');
    const std::string_view transport = entry.substr(0, colon);
    if (colon == std::string_view::npos || transport != "unix") {
      why = "transport " + std::string(transport) + " is not tried";
      continue;
    }
    std::optional<std::string> path;
    bool abstract = false;
    std::string_view keys = entry.substr(colon + 1);
    while (!keys.empty()) {
      const auto comma = keys.find(',');
      const std::string_view kv = keys.substr(0, comma);
      keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = kv.substr(0, eq);
      if (key == "path" || key == "abstract") {
        path = unescape(kv.substr(eq + 1));
        abstract = key == "abstract";
      }
    }
    if (!path) {
      why = "an entry names no socket";
      continue;
    }
    bool connected = false;
    BusProbe probe = probe_unix(*path, abstract, deadline, connected);
    // The library uses the first entry it connects to, answer or not.
    if (probe.answered || connected) return probe;
    why = std::move(probe.why);
  }
  return {false, why};
}

void start_qt_bus_thread() {
  const QString name = QStringLiteral("quilvo-bus-thread");
  // Fails at once, on Qt's bus thread: starting that thread is the point.
  (void)QDBusConnection::connectToBus(QString::fromLatin1(kNoBus), name);
  QDBusConnection::disconnectFromBus(name);
}

std::optional<std::string> keep_off_silent_session_bus(std::chrono::milliseconds bound) {
  std::string address;
  if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set && *set) {
    address = set;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // Where the D-Bus library looks when no address is set. Without it, it
    // would launch a bus of its own, which cannot be bounded.
    const std::string bus = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) address = "unix:path=" + bus;
  }
  BusProbe probe{false, "no session bus address"};
  if (!address.empty()) {
    // On a thread of its own although it is bounded anyway: where none can
    // be started (a process limit), Qt's bus calls would wait for ever too.
    try {
      std::thread([&] { probe = probe_bus_address(address, bound); }).join();
    } catch (const std::system_error&) {
      probe = {false, "no thread could be started for it"};
    }
  }
  if (probe.answered) return std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
  // The accessibility bus is found through the session bus, or named here.
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  return probe.why;
}

}  // namespace quilvo
