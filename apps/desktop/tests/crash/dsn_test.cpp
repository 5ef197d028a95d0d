#include <gtest/gtest.h>

#include "quilvo/crash/dsn.hpp"

namespace quilvo::crash {
namespace {

TEST(DsnTest, ValidDsnsGiveTheirEnvelopeEndpointAndKeys) {
  struct Case {
    std::string dsn;
    std::string url;
    std::string key;
    std::optional<std::string> secret;
  };
  const std::vector<Case> cases = {
      {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/", "abc123", {}},
      {"http://abc123@127.0.0.1:8000/7", "http://127.0.0.1:8000/api/7/envelope/", "abc123", {}},
      {"https://abc:def@example.com/bugs/sub/3", "https://example.com/bugs/sub/api/3/envelope/", "abc", "def"},
      {"HTTPS://abc:@[::1]:9000/5", "https://[::1]:9000/api/5/envelope/", "abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const DsnResult r = parse_dsn(c.dsn);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.dsn->envelope_url(), c.url);
    EXPECT_EQ(r.dsn->public_key, c.key);
    EXPECT_EQ(r.dsn->secret_key, c.secret);
  }
  EXPECT_EQ(parse_dsn("https://abc:def@example.com/3").dsn->auth_header_value("quilvo-crash/1.0.0"),
            "Sentry sentry_version=7, sentry_client=quilvo-crash/1.0.0, sentry_key=abc, sentry_secret=def");
}

TEST(DsnTest, BadDsnsSayWhatIsWrongWithoutQuotingTheKey) {
  struct Case {
    std::string dsn;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not a URL"},
      {"k3yk3y@example.com/1", "not a URL"},
      {"ftp://k3yk3y@example.com/1", "scheme is not https or http"},
      {"https://example.com/1", "has no public key"},
      {"https://:k3yk3y@example.com/1", "has no public key"},
      {"https://k3yk3y@/1", "has no host"},
      {"https://k3yk3y@example.com", "has no project id"},
      {"https://k3yk3y@example.com/", "has no project id"},
      {"https://k3yk3y@example.com:0/1", "port is not a number from 1 to 65535"},
      {"https://k3yk3y@example.com:65536/1", "port is not a number from 1 to 65535"},
      {"https://k3yk3y@example.com:80a/1", "port is not a number from 1 to 65535"},
      {"https://k3yk3y@example.com/1?sentry_key=x", "has a query or fragment"},
      {"https://k3yk3y@exa mple.com/1", "contains spaces, control characters or non-ASCII characters"},
      {"https://k3yk3y\r\nX-Evil: 1@example.com/1", "contains spaces, control characters or non-ASCII characters"},
      {"https://k3y,k3y@example.com/1", "public key has characters other than letters, digits and -._~"},
      {"https://k3yk3y@[::1/1", "host is not a valid bracketed IPv6 address"},
      {"https://k3yk3y@ex%41mple.com/1", "host has characters other than letters, digits and -._"},
      {"https://k3yk3y@example.com/1/..", "has no project id"},
      {"https://k3yk3y@example.com/" + std::string(2100, '1'), "longer than 2048 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const DsnResult r = parse_dsn(c.dsn);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.error.find("k3y"), std::string::npos);
  }
}

}  // namespace
}  // namespace quilvo::crash
