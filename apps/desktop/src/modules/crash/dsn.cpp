/*
 * Parses a DSN text into its parts and rebuilds from them the envelope URL and the auth header
 * value that a crash report needs. parse_dsn works through the text left to right: size and byte
 * checks, then the scheme, then the authority split at its last '@' into key and secret on one
 * side and host and port on the other, then the path, whose last segment is the project id. Every
 * check returns at the first failure with a fixed reason through refuse, so a caller gets either a
 * filled Dsn or a message, never both. The two Dsn methods only concatenate fields that parse_dsn
 * has already held to narrow character sets, so they do no escaping.
 */
#include "quilvo/crash/dsn.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace quilvo::crash {
namespace {

// Every error below is a fixed text: none may quote the DSN, which carries
// the project's key.
DsnResult refuse(std::string_view why) { return {std::nullopt, std::string(why)}; }

// These are the RFC 3986 unreserved characters. Key, secret and project id must use only these,
// because they go into a URL and a header without escaping.
bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

// An empty text passes. Callers that need a value check for emptiness themselves, as the key check
// does; an empty secret passes and is then not stored.
bool all_unreserved(std::string_view text) { return std::all_of(text.begin(), text.end(), is_unreserved); }

// Allows the characters of IPv6 literals, including the dotted IPv4 tail. It checks only which
// characters appear, not how they are arranged.
bool is_hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Lowers ASCII letters only, with no dependence on locale, so "HTTPS" compares equal to "https".
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += fmt::format(":{}", *port);
  return url + path + "/api/" + project_id + "/envelope/";
}

// The secret is appended only when parse_dsn kept a non-empty one. Key and secret hold unreserved
// characters only, so neither can add a comma or a field to this list.
std::string Dsn::auth_header_value(std::string_view client) const {
  std::string value = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  if (secret_key) value += ", sentry_secret=" + *secret_key;
  return value;
}

DsnResult parse_dsn(std::string_view text) {
  // Length is checked before any scan, so every later pass is bounded by kMaxDsnBytes.
  if (text.size() > kMaxDsnBytes) return refuse("longer than 2048 bytes");
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Rejecting every byte up to 0x20 and from 0x7f upward keeps spaces, control characters and
    // UTF-8 sequences out of the URL and the header. For example, a trailing newline copied from a
    // config file fails here.
    if (byte <= 0x20 || byte >= 0x7f) return refuse("contains spaces, control characters or non-ASCII characters");
  }
  // The first "://" ends the scheme. An empty scheme lowers to an empty text and fails the next
  // check.
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return refuse("not a URL");
  Dsn dsn;
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return refuse("scheme is not https or http");
  std::string_view rest = text.substr(scheme_end + 3);
  // This runs on everything after the scheme, so neither the host nor the path can carry '?' or
  // '#'.
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse("has a query or fragment");

  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // The authority runs to the first '/', or to the end when there is no '/'. With no '/', the path
  // is empty and later fails as having no project id.
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  // The last '@' splits userinfo from host, so an earlier '@' stays in the key and the unreserved
  // check refuses it, e.g. "a@b@host".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return refuse("has no public key");
  const std::string_view userinfo = authority.substr(0, at);
  std::string_view host_port = authority.substr(at + 1);

  // Only the first ':' separates key from secret, so a second ':' lands in the secret and is
  // refused. For "key:", no secret is kept.
  const auto colon = userinfo.find(':');
  const std::string_view key = userinfo.substr(0, colon);
  if (key.empty()) return refuse("has no public key");
  if (!all_unreserved(key)) return refuse("public key has characters other than letters, digits and -._~");
  dsn.public_key = std::string(key);
  if (colon != std::string_view::npos) {
    const std::string_view secret = userinfo.substr(colon + 1);
    if (!all_unreserved(secret)) return refuse("secret key has characters other than letters, digits and -._~");
    if (!secret.empty()) dsn.secret_key = std::string(secret);
  }

  std::string_view port_text;
  bool has_port = false;
  // Brackets mark an IPv6 literal. close < 3 requires at least two characters between the
  // brackets, so "[::]" (close at 3) is the shortest form accepted.
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos || close < 3) return refuse("host is not a valid bracketed IPv6 address");
    const std::string_view address = host_port.substr(1, close - 1);
    if (!std::all_of(address.begin(), address.end(), is_hex_or_colon)) {
      return refuse("host is not a valid bracketed IPv6 address");
    }
    // The host keeps its brackets, so envelope_url can append ":port" to it unambiguously.
    dsn.host = std::string(host_port.substr(0, close + 1));
    host_port.remove_prefix(close + 1);
    if (!host_port.empty()) {
      // After ']' only ":port" may follow.
      if (host_port.front() != ':') return refuse("host is not a valid bracketed IPv6 address");
      port_text = host_port.substr(1);
      has_port = true;
    }
  } else {
    // Without brackets, the first ':' starts the port. An unbracketed IPv6 host therefore fails
    // either as having no host ("::1") or as having a bad port ("fe80::1").
    const auto port_colon = host_port.find(':');
    const std::string_view host = host_port.substr(0, port_colon);
    if (host.empty()) return refuse("has no host");
    const bool host_ok = std::all_of(host.begin(), host.end(), [](char c) { return is_unreserved(c) && c != '~'; });
    if (!host_ok) return refuse("host has characters other than letters, digits and -._");
    dsn.host = std::string(host);
    if (port_colon != std::string_view::npos) {
      port_text = host_port.substr(port_colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    unsigned value = 0;
    // from_chars alone would accept "80a" and stop short of the end, hence the end check. The size
    // cap refuses long texts such as "000080". For example, "443" and "080" pass, while "", "0",
    // "+1" and "65536" fail.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || port_text.size() > 5 || ec != std::errc{} || end != port_text.data() + port_text.size() ||
        value == 0 || value > 65535) {
      return refuse("port is not a number from 1 to 65535");
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }

  // The last '/' divides the path prefix from the project id: "/a/b/42" gives prefix "/a/b" and id
  // "42". A trailing '/', or no '/' at all, means there is no id.
  const auto last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 == path.size()) return refuse("has no project id");
  const std::string_view project = path.substr(last + 1);
  // "." and ".." are dot segments that URL normalization removes, so neither can serve as an id.
  if (project == "." || project == "..") return refuse("has no project id");
  if (!all_unreserved(project)) return refuse("project id has characters other than letters, digits and -._~");
  const std::string_view prefix = path.substr(0, last);
  // The prefix may be empty or hold repeated slashes such as "//"; only its characters are
  // checked.
  const bool prefix_ok = std::all_of(prefix.begin(), prefix.end(), [](char c) { return is_unreserved(c) || c == '/'; });
  if (!prefix_ok) return refuse("path has characters other than letters, digits and -._~/");
  dsn.project_id = std::string(project);
  dsn.path = std::string(prefix);
  return {std::move(dsn), {}};
}

}  // namespace quilvo::crash
