#pragma once
// The session-bus probe's readers of outside input: the address from the
// environment and the bytes a bus sends back. Apart from the connecting and
// from Qt, so they can be driven on their own (fuzz/fuzz_bus_probe.cpp).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilvo/session_bus.hpp"

namespace quilvo::bus_wire {

using Clock = std::chrono::steady_clock;

// One entry of an address: its transport and its keys, values unescaped.
struct Entry {
  std::string transport;
  std::vector<std::pair<std::string, std::string>> keys;
  // The library reads the first value a key has.
  const std::string* get(std::string_view key) const {
    for (const auto& [k, v] : keys)
      if (k == key) return &v;
    return nullptr;
  }
};

// As the D-Bus library parses an address: one entry that does not parse
// spoils the whole address, and the library then connects nowhere.
std::optional<std::vector<Entry>> parse_address(std::string_view address);

// All the bus says before Hello's answer is read within this: a bus
// answers in a few hundred bytes.
inline constexpr std::size_t kMaxRead = 64 * 1024;

// After the connection: the EXTERNAL authentication, the file-descriptor
// negotiation on unix sockets, BEGIN and Hello, as the D-Bus library goes
// before Qt's first call returns. Counts only when Hello is answered.
// Waits no later than the deadline; an authentication line is given up past
// 1 KiB, and the messages before Hello's reply past kMaxRead (reads come in
// 4 KiB pieces, so a little more may have been taken in).
BusProbe handshake(int fd, const Entry& entry, bool unix_socket, Clock::time_point deadline);

// Milliseconds to the deadline for poll(), 0 once it has passed.
int remaining_ms(Clock::time_point deadline);
bool send_all(int fd, std::string_view bytes);
// What a failed send_all() means, from errno.
std::string send_failure();

}  // namespace quilvo::bus_wire
