#pragma once
// The crash-report endpoint, as QUILVO_BUGSINK_DSN names it:
// "{scheme}://{public_key}[:{secret}]@{host}[:{port}][/{path}]/{project_id}".
// The DSN carries the project's key, so a refused DSN is described by what is
// wrong with it; no error text ever quotes the DSN.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvo::crash {

inline constexpr std::size_t kMaxDsnBytes = 2048;

struct Dsn {
  std::string scheme;  // "https", or "http" when the DSN says so
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;  // an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "/prefix" before the project id
  std::string project_id;

  // "{scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/"
  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header for `client` ("name/version").
  std::string auth_header_value(std::string_view client) const;
};

struct DsnResult {
  std::optional<Dsn> dsn;
  std::string error;  // what is wrong; empty on success
  bool ok() const { return dsn.has_value(); }
};

DsnResult parse_dsn(std::string_view text);

}  // namespace quilvo::crash
