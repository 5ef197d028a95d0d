#include "quilvo/session_bus.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <QDBusConnection>
#include <QString>

#include "session_bus_wire.hpp"

namespace quilvo {
namespace {

using bus_wire::Clock;
using bus_wire::Entry;
using bus_wire::handshake;
using bus_wire::parse_address;
using bus_wire::remaining_ms;
using bus_wire::send_all;
using bus_wire::send_failure;

// No file can be made at this path: /dev/null is not a folder.
constexpr const char* kNoBus = "unix:path=/dev/null/no-session-bus";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What trying one entry came to. `used`: the library would settle on this
// entry (it connected), so the search ends here, answer or not.
struct Attempt {
  bool used = false;
  BusProbe probe;
};

Attempt skip(std::string why) { return {false, {false, std::move(why)}}; }
Attempt used(std::string why) { return {true, {false, std::move(why)}}; }

// Waits for a non-blocking connect; false when it failed or took too long
// (`late` tells which).
bool connect_within(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline, bool& late) {
  late = false;
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      late = true;
      return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    errno = error;
    return error == 0;
  }
}

Attempt try_unix(const Entry& entry, Clock::time_point deadline) {
  const std::string* path = entry.get("path");
  const std::string* abstract = entry.get("abstract");
  if (path && abstract) return skip("an entry names both a path and an abstract socket");
  if (!path && !abstract) return skip("an entry names no socket");
  const std::string& name = path ? *path : *abstract;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room for the path's terminating NUL, or the abstract name's leading one.
  if (name.size() > sizeof addr.sun_path - 1) return skip("the socket name is too long");
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return skip(std::string("socket: ") + std::strerror(errno));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A full backlog: the library's blocking connect would wait on it.
    if (errno == EAGAIN) return used("does not accept connections");
    return skip(std::string("connect: ") + std::strerror(errno));
  }
  return {true, handshake(s.fd, entry, true, deadline)};
}

// tcp and nonce-tcp: the library connects to the first of the host's
// addresses that takes the connection, with a connect that waits.
Attempt try_tcp(const Entry& entry, bool nonce, Clock::time_point deadline) {
  const std::string* host = entry.get("host");
  const std::string* port = entry.get("port");
  const std::string* family = entry.get("family");
  const std::string* noncefile = entry.get("noncefile");
  if (nonce && !noncefile) return skip("a nonce-tcp entry names no nonce file");
  addrinfo hints{};
  hints.ai_family = !family ? AF_UNSPEC : *family == "ipv4" ? AF_INET : *family == "ipv6" ? AF_INET6 : -1;
  if (hints.ai_family < 0) return skip("an entry names an unknown address family");
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host ? host->c_str() : "localhost", port ? port->c_str() : "0", &hints, &found);
  if (rc != 0) return skip(std::string("host lookup: ") + ::gai_strerror(rc));
  std::string why = "connect: no address";
  Attempt attempt;
  for (const addrinfo* ai = found; ai && !attempt.used; ai = ai->ai_next) {
    Fd s{::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
      why = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    bool late = false;
    if (!connect_within(s.fd, ai->ai_addr, ai->ai_addrlen, deadline, late)) {
      if (late) attempt = used("did not answer in time");
      why = std::string("connect: ") + std::strerror(errno);
      continue;
    }
    if (nonce) {
      // The library sends the file's first 16 bytes before anything else;
      // without them the entry fails and the next is tried.
      Fd file{::open(noncefile->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
      struct stat st {};
      char bytes[16];
      if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        why = "the nonce file cannot be read";
        break;
      }
      // Reading a FIFO would hold the library.
      if (!S_ISREG(st.st_mode)) {
        attempt = used("the nonce file is not a regular file");
        break;
      }
      if (::read(file.fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        why = "the nonce file cannot be read";
        break;
      }
      if (!send_all(s.fd, std::string_view(bytes, sizeof bytes))) {
        attempt = used(send_failure());
        break;
      }
    }
    attempt = {true, handshake(s.fd, entry, false, deadline)};
  }
  ::freeaddrinfo(found);
  if (!attempt.used) attempt.probe.why = why;
  return attempt;
}

}  // namespace

BusProbe probe_bus_address(std::string_view address, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const auto entries = parse_address(address);
  if (!entries) return {false, "the address does not parse"};
  std::string why = "no address";
  for (const Entry& entry : *entries) {
    Attempt attempt;
    if (entry.transport == "unix") {
      attempt = try_unix(entry, deadline);
    } else if (entry.transport == "tcp" || entry.transport == "nonce-tcp") {
      attempt = try_tcp(entry, entry.transport == "nonce-tcp", deadline);
    } else if (entry.transport == "unixexec" || entry.transport == "autolaunch") {
      // The library would start a program here: that cannot be bounded.
      return {false, "transport " + entry.transport + " is not tried"};
    } else {
      // Unknown to the library too: it passes over it.
      why = "transport " + entry.transport + " is unknown";
      continue;
    }
    if (attempt.used) return attempt.probe;
    why = std::move(attempt.probe.why);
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
    // On a thread of its own: where none can be started (a process limit),
    // Qt's bus calls would wait for ever too. It is waited for only as long
    // as the bound: a host name's lookup is not bounded by the probe.
    struct Result {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<BusProbe> probe;
    };
    auto result = std::make_shared<Result>();
    try {
      std::thread([result, address, bound] {
        BusProbe found = probe_bus_address(address, bound);
        std::lock_guard lk(result->mu);
        result->probe = std::move(found);
        result->cv.notify_all();
      }).detach();
      std::unique_lock lk(result->mu);
      if (result->cv.wait_for(lk, bound + std::chrono::milliseconds(100), [&] { return result->probe.has_value(); }))
        probe = *result->probe;
      else
        probe = {false, "did not answer in time"};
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
