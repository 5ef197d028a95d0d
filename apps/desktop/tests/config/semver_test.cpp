#include <gtest/gtest.h>

#include <vector>

#include "quilvo/semver.hpp"

namespace quilvo {
namespace {

Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error;
  return parsed.version.value_or(Version{});
}

TEST(Semver, ParsesPartsAndFormatsBackExactly) {
  const Version plain = v("1.0.2");
  EXPECT_EQ(plain, (Version{1, 0, 2, "", ""}));
  EXPECT_EQ(plain.to_string(), "1.0.2");

  const Version full = v("1.0.0-alpha-1.0.x-y+build.007.sha-5114f85");
  EXPECT_EQ(full.pre, "alpha-1.0.x-y");
  EXPECT_EQ(full.build, "build.007.sha-5114f85");  // leading zeros allowed in build metadata
  EXPECT_EQ(full.to_string(), "1.0.0-alpha-1.0.x-y+build.007.sha-5114f85");

  EXPECT_EQ(v("0.0.0+b").build, "b");
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(Semver, RefusesMalformedText) {
  for (const char* bad : {
           "", "v1.0.2", "1.0", "1", "1.0.2.3", " 1.0.2", "1.0.2 ", "1.0.2\n",
           "01.0.2", "1.00.2", "1.0.02",                        // leading zeros in the core
           "1.0.2-", "1.0.2+", "1.0.2-+b", "1.0.2-a..b", "1.0.2-a.", "1.0.2+.b",
           "1.0.2-01", "1.0.2-rc.01",                            // numeric pre-release with a leading zero
           "1.0.2-a_b", "1.0.2+a+b", "1.0.2-é", "1..2", "1.0.-2", "a.b.c", "-1.0.2", "+1.0.0",
           "18446744073709551616.0.0",                           // one past 64 bits
       }) {
    const auto parsed = parse_version(bad);
    EXPECT_FALSE(parsed) << '"' << bad << '"';
    EXPECT_FALSE(parsed.error.empty()) << bad;
  }
}

// Each version is lower than the next, by precedence and by the total order.
TEST(Semver, PrecedenceChain) {
  const std::vector<const char*> chain = {
      "0.9.99",      "1.0.0-0",      "1.0.0-2",        "1.0.0-10",      "1.0.0-99999999999999999999",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",   "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",          "1.0.2-rc.1",    "1.0.2",
      "1.9.0",       "1.10.0",       "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const Version lo = v(chain[i]);
    const Version hi = v(chain[i + 1]);
    EXPECT_EQ(compare_precedence(lo, hi), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_precedence(hi, lo), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
    EXPECT_LT(lo, hi) << chain[i] << " < " << chain[i + 1];
  }
  // Alphanumeric identifiers order by ASCII, so upper case sorts first.
  EXPECT_LT(v("1.0.0-Beta"), v("1.0.0-alpha"));
}

TEST(Semver, BuildMetadataIsIgnoredByPrecedenceButBreaksTies) {
  EXPECT_EQ(compare_precedence(v("1.0.2+a"), v("1.0.2+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.2"), v("1.0.2+a")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.2+zzz"), v("1.0.3")), std::strong_ordering::less);

  EXPECT_LT(v("1.0.2"), v("1.0.2+0"));   // none is lowest
  EXPECT_LT(v("1.0.2+9"), v("1.0.2+10"));
  EXPECT_LT(v("1.0.2+1"), v("1.0.2+01"));  // same value: the raw text keeps the order total
  EXPECT_LT(v("1.0.2+a"), v("1.0.2+a.1"));
  EXPECT_NE(v("1.0.2+1"), v("1.0.2+01"));
  EXPECT_EQ(v("1.0.2+exp") <=> v("1.0.2+exp"), std::strong_ordering::equal);
}

}  // namespace
}  // namespace quilvo
