/*
 * Speaks just enough of the D-Bus address syntax and wire protocol to tell whether a peer answers
 * as a working bus. parse_address splits an address into transports and unescaped key/value pairs.
 * handshake sends the EXTERNAL authentication, Unix fd negotiation on Unix sockets, then BEGIN and
 * a Hello call, and reads messages until the reply to Hello's serial 1. A Reader carries both the
 * bytes read so far and the one deadline, so read_line and the binary message loop share the
 * buffer and a single time bound.
 */
#include "session_bus_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <variant>

namespace quilvo::bus_wire {
namespace {

// -1 for anything that is not a hex digit; callers test for a negative value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes an address value may carry unescaped.
bool plain_byte(char c) {
  // Every other byte must come %-escaped: a space is written "%20".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '/' || c == '\\' || c == '*' || c == '.';
}

// Reads from the bus up to the deadline, keeping what it has read.
class Reader {
 public:
  Reader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  std::string buf;
  // Reads more; the reason when nothing more came.
  std::optional<std::string> more() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // Once the deadline has passed, remaining_ms gives 0, so poll returns at once with no
      // result.
      const int ready = ::poll(&p, 1, remaining_ms(deadline_));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "did not answer in time";
      char chunk[4096];
      // recv returning 0 means the peer closed the connection.
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        return std::nullopt;
      }
      // EAGAIN after poll said readable: nothing was there after all, so it waits again.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return "closed the connection without answering";
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

// One line of the authentication exchange, without its CR LF.
std::variant<std::string, BusProbe> read_line(Reader& in) {
  for (;;) {
    // What follows the line stays in buf, for the next line or for the binary messages after
    // BEGIN.
    if (const auto end = in.buf.find("\r\n"); end != std::string::npos) {
      std::string line = in.buf.substr(0, end);
      in.buf.erase(0, end + 2);
      return line;
    }
    // More than 1024 bytes without a CR LF is not an authentication reply.
    if (in.buf.size() > 1024) return BusProbe{false, "did not answer the authentication as a bus does"};
    if (auto why = in.more()) return BusProbe{false, std::move(*why)};
  }
}

void append_u32(std::string& out, std::uint32_t v) {
  // Little-endian: 1 becomes the bytes 01 00 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void pad_to(std::string& out, std::size_t align) {
  while (out.size() % align) out += '\0';
}

// The bus's Hello, Qt's first call on any bus: a method call, little-endian,
// serial 1, no body.
std::string hello_message() {
  std::string fields;
  // One header field: code, a signature of length 1, the type letter, its NUL, then the string's
  // u32 length, its bytes and a terminating NUL.
  const auto field = [&](char code, char type, std::string_view value) {
    pad_to(fields, 8);  // the header starts 16 bytes in: the same alignment
    fields += code;
    fields += '\1';
    fields += type;
    fields += '\0';
    append_u32(fields, static_cast<std::uint32_t>(value.size()));
    fields += value;
    fields += '\0';
  };
  field(1, 'o', "/org/freedesktop/DBus");  // PATH
  field(6, 's', "org.freedesktop.DBus");   // DESTINATION
  field(2, 's', "org.freedesktop.DBus");   // INTERFACE
  field(3, 's', "Hello");                  // MEMBER
  // 'l' for little-endian, message type 1 (method call), no flags, protocol version 1.
  std::string out = {'l', '\1', '\0', '\1'};
  append_u32(out, 0);  // body length
  append_u32(out, 1);  // serial
  // The header field array's length, counting the padding between fields; the array starts at 16,
  // already 8-aligned, so none comes before it.
  append_u32(out, static_cast<std::uint32_t>(fields.size()));
  out += fields;
  // No body follows, so the padded header ends the message.
  pad_to(out, 8);
  return out;
}

std::uint32_t read_u32(std::string_view m, std::size_t at, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // `little` picks the byte order: 01 00 00 00 reads as 1 little-endian and as 16777216
    // big-endian.
    const auto byte = static_cast<std::uint8_t>(m[at + static_cast<std::size_t>(little ? i : 3 - i)]);
    v |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  return v;
}

// The reply serial of a whole message at the start of `m`, 0 when it has
// none; nullopt when the header does not parse.
std::optional<std::uint32_t> reply_serial(std::string_view m, bool little, std::size_t fields_end) {
  const auto u32 = [&](std::size_t at) { return read_u32(m, at, little); };
  std::uint32_t serial = 0;
  std::size_t at = 16;
  // Walks the header fields from offset 16 to fields_end; anything that would run past fields_end
  // makes the header unparsable.
  while (at < fields_end) {
    // Each field starts on an 8-byte boundary.
    at = (at + 7) / 8 * 8;
    // Code, a one-type signature, and the value.
    if (at + 4 > fields_end || m[at + 1] != 1 || m[at + 3] != 0) return std::nullopt;
    const char code = m[at], type = m[at + 2];
    at += 4;
    if (at >= fields_end) return std::nullopt;
    switch (type) {
      case 'y':
        at += 1;
        break;
      case 'u':
      case 'i':
        at = (at + 3) / 4 * 4;
        if (at + 4 > fields_end) return std::nullopt;
        // Code 5 is REPLY_SERIAL; other fields are only skipped over.
        if (code == 5) serial = u32(at);  // REPLY_SERIAL
        at += 4;
        break;
      case 's':
      case 'o': {
        at = (at + 3) / 4 * 4;
        if (at + 4 > fields_end) return std::nullopt;
        const std::uint64_t len = u32(at);
        // Compared in 64 bits, so that a length near 2^32 cannot wrap past the bound; the +1 is
        // the string's NUL.
        if (len + 1 > fields_end - at - 4) return std::nullopt;
        at += 4 + static_cast<std::size_t>(len) + 1;
        break;
      }
      case 'g': {
        // A signature: a one-byte length, the letters, then a NUL.
        const std::size_t len = static_cast<std::uint8_t>(m[at]);
        at += 1 + len + 1;
        break;
      }
      default:
        return std::nullopt;
    }
    if (at > fields_end) return std::nullopt;
  }
  // 0 when the header has no REPLY_SERIAL field.
  return serial;
}

}  // namespace

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 for a deadline already passed, since poll would take a negative value as "wait
  // for ever".
  return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<std::vector<Entry>> parse_address(std::string_view address) {
  std::vector<Entry> entries;
  // Entries are split on ';'. A trailing ';' ends the loop, but an empty entry in between has no
  // ':' and fails the whole address.
  while (!address.empty()) {
    const auto semi = address.find(';');
    std::string_view text = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view{} : address.substr(semi + 1);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The text before the first ':' is the transport; "unix:" alone gives an entry with no keys.
    Entry entry{std::string(text.substr(0, colon)), {}};
    for (std::string_view keys = text.substr(colon + 1); !keys.empty();) {
      const auto comma = keys.find(',');
      const std::string_view kv = keys.substr(0, comma);
      keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
      const auto eq = kv.find('=');
      // An empty key or an empty value fails the address: "=x" and "path=" are both rejected.
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == kv.size()) return std::nullopt;
      std::string value;
      for (std::size_t i = eq + 1; i < kv.size(); ++i) {
        if (plain_byte(kv[i])) {
          value += kv[i];
          continue;
        }
        // A '%' needs two hex digits after it: "path=%2" is rejected and "path=%20" gives a space.
        if (kv[i] != '%' || i + 2 >= kv.size()) return std::nullopt;
        const int hi = hex_digit(kv[i + 1]), lo = hex_digit(kv[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        value += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      entry.keys.emplace_back(std::string(kv.substr(0, eq)), std::move(value));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool send_all(int fd, std::string_view bytes) {
  // One send call: a short write counts as a failure. MSG_NOSIGNAL turns a hung-up peer into EPIPE
  // rather than SIGPIPE.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string send_failure() {
  // A peer that hung up before our bytes is one that hung up after them.
  if (errno == EPIPE || errno == ECONNRESET) return "closed the connection without answering";
  return "could not send to it";
}

BusProbe handshake(int fd, const Entry& entry, bool unix_socket, Clock::time_point deadline) {
  // The credentials byte, then EXTERNAL with our uid in hex-encoded decimal.
  std::string auth(1, '\0');
  auth += "AUTH EXTERNAL ";
  // Each character of the decimal uid becomes two hex digits: uid 1000 is sent as "31303030".
  for (char c : std::to_string(::getuid())) {
    static const char digits[] = "0123456789abcdef";
    auth += digits[static_cast<unsigned char>(c) >> 4];
    auth += digits[static_cast<unsigned char>(c) & 15];
  }
  auth += "\r\n";
  if (!send_all(fd, auth)) return {false, send_failure()};
  Reader in(fd, deadline);
  auto line = read_line(in);
  if (auto* failed = std::get_if<BusProbe>(&line)) return *failed;
  const std::string& ok = std::get<std::string>(line);
  if (ok.starts_with("REJECTED")) return {false, "rejected the authentication"};
  // min keeps substr in range for a line shorter than "OK ".
  const std::string_view guid = std::string_view(ok).substr(std::min<std::size_t>(3, ok.size()));
  // A bus answers "OK" followed by its 32-hex-digit guid.
  if (!ok.starts_with("OK ") || guid.size() != 32 ||
      !std::all_of(guid.begin(), guid.end(), [](char c) { return hex_digit(c) >= 0; }))
    return {false, "did not answer the authentication as a bus does"};
  // An address that names a guid must lead to the bus with that guid.
  if (const std::string* named = entry.get("guid"); named && *named != guid)
    return {false, "is not the bus its address names (another guid)"};
  if (unix_socket) {
    if (!send_all(fd, "NEGOTIATE_UNIX_FD\r\n")) return {false, send_failure()};
    line = read_line(in);
    if (auto* failed = std::get_if<BusProbe>(&line)) return *failed;
    const std::string& agreed = std::get<std::string>(line);
    // ERROR is accepted too: a bus may refuse fd passing and still be a bus.
    if (agreed != "AGREE_UNIX_FD" && !agreed.starts_with("ERROR"))
      return {false, "did not answer the authentication as a bus does"};
  }
  // BEGIN and Hello go in one send; from here on, only binary messages are expected.
  if (!send_all(fd, "BEGIN\r\n" + hello_message())) return {false, send_failure()};
  // Messages until the answer to Hello: others (a signal) are passed over.
  std::size_t read = 0;
  for (;;) {
    std::string& b = in.buf;
    // The 16-byte fixed header holds the byte order, the type, the body length at 4 and the header
    // field length at 12.
    if (b.size() >= 16) {
      const bool little = b[0] == 'l';
      if (!little && b[0] != 'B') return {false, "sent something other than D-Bus messages"};
      const auto u32 = [&](std::size_t at) { return read_u32(b, at, little); };
      const std::uint64_t fields_end = 16 + std::uint64_t{u32(12)};
      // The fields' end rounded up to 8, plus the body. For example, 61 bytes of fields give
      // fields_end 77, padded to 80, plus an empty body: 80 bytes.
      const std::uint64_t size = (fields_end + 7) / 8 * 8 + u32(4);
      if (read + size > kMaxRead) return {false, "said too much before answering"};
      if (b.size() >= size) {
        const auto serial = reply_serial(b, little, static_cast<std::size_t>(fields_end));
        if (!serial) return {false, "sent something other than D-Bus messages"};
        const char type = b[1];
        // Type 2 is METHOD_RETURN and type 3 is ERROR; either one for serial 1 answers Hello.
        if (*serial == 1 && type == 2) return {true, {}};  // METHOD_RETURN
        if (*serial == 1 && type == 3) return {false, "answered Hello with an error"};
        // Any other message, such as a signal, is dropped before the next one is read.
        b.erase(0, static_cast<std::size_t>(size));
        read += static_cast<std::size_t>(size);
        continue;
      }
    }
    // Also bounds a message still arriving, or fewer than 16 bytes.
    if (read + b.size() > kMaxRead) return {false, "said too much before answering"};
    if (auto why = in.more()) return {false, std::move(*why)};
  }
}

}  // namespace quilvo::bus_wire
