// The session-bus probe's readers: the address from the environment and the
// bytes a bus sends back. An input is an address, a newline, then what the
// bus says. The handshake runs for the address's first entry, as the probe
// would (its guid= is checked, a unix entry negotiates file descriptors),
// over a socket pair whose other end holds the bus's bytes and then stops
// writing: nothing is connected to, nothing is started.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "session_bus_wire.hpp"

namespace {

using namespace quilvo::bus_wire;

// Far more than any input needs: once the peer has stopped writing, the
// handshake must end on what it was given, never on the clock.
constexpr auto kBound = std::chrono::seconds(30);

// Two authentication lines, each given up past 1 KiB, and the messages up to
// kMaxRead; every read takes at most 4 KiB more.
constexpr std::size_t kMaxTaken = kMaxRead + 3 * (1024 + 4096);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_bus_probe: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view address = input.substr(0, newline);
  const std::string_view bus = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  const std::optional<std::vector<Entry>> entries = parse_address(address);
  if (entries)
    for (const Entry& entry : *entries)
      for (const auto& [key, value] : entry.keys)
        if (key.empty() || value.empty()) fail("an entry with an empty key or value parsed");

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) fail("no socket pair");
  // What does not fit the socket's buffer is left out: the bus said no more.
  std::size_t given = 0;
  while (given < bus.size()) {
    const ssize_t n = ::send(fds[1], bus.data() + given, bus.size() - given, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    given += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  const Entry entry = entries && !entries->empty() ? entries->front() : Entry{"unix", {}};
  const quilvo::BusProbe probe = handshake(fds[0], entry, entry.transport == "unix", Clock::now() + kBound);
  int unread = 0;
  if (::ioctl(fds[0], FIONREAD, &unread) != 0) fail("FIONREAD");
  ::close(fds[0]);
  ::close(fds[1]);

  if (probe.answered != probe.why.empty()) fail("an answer with a reason, or a failure without one");
  if (probe.why == "did not answer in time") fail("waited for bytes after the bus had stopped writing");
  if (probe.answered && !bus.starts_with("OK ")) fail("answered without OK to the authentication");
  if (given - static_cast<std::size_t>(unread) > kMaxTaken) fail("read past the cap");
  return 0;
}
