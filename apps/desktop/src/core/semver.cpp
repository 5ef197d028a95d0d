#include "quilvo/semver.hpp"

#include <algorithm>
#include <limits>

namespace quilvo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// One of major, minor, patch: "0" or digits without a leading zero.
std::optional<std::uint64_t> parse_core_number(std::string_view s, std::string& error,
                                               std::string_view what) {
  if (!all_digits(s)) {
    error = std::string(what) + " is not a number";
    return std::nullopt;
  }
  if (s.size() > 1 && s.front() == '0') {
    error = std::string(what) + " has a leading zero";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      error = std::string(what) + " is too large";
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Numeric pre-release
// identifiers may not have leading zeros; build metadata ones may.
bool valid_identifiers(std::string_view s, bool pre_release, std::string& error) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) {
      error = std::string(what) + " has an empty identifier";
      return false;
    }
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      error = std::string(what) + " has an invalid character";
      return false;
    }
    if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id)) {
      error = "pre-release has a numeric identifier with a leading zero";
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Numeric identifiers compare by value. Without leading zeros that is length,
// then digits; build metadata may carry leading zeros, which are skipped for
// the value and then decide by raw text so that the order stays total.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
  return a.size() <=> b.size();
}

// Identifier lists compared in turn: numeric below alphanumeric, alphanumeric
// in ASCII order, a shorter list lower when all shared identifiers are equal.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (ia <= a.size() && ib <= b.size()) {
    const std::size_t da = std::min(a.find('.', ia), a.size());
    const std::size_t db = std::min(b.find('.', ib), b.size());
    const std::string_view xa = a.substr(ia, da - ia);
    const std::string_view xb = b.substr(ib, db - ib);
    const bool na = all_digits(xa);
    const bool nb = all_digits(xb);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(xa, xb);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = xa.compare(xb) <=> 0;
    }
    if (c != 0) return c;
    ia = da + 1;
    ib = db + 1;
  }
  // Past the end of one list (its index stepped beyond size()).
  const bool a_done = ia > a.size();
  const bool b_done = ib > b.size();
  return a_done == b_done ? std::strong_ordering::equal
                          : (a_done ? std::strong_ordering::less : std::strong_ordering::greater);
}

// A missing pre-release ranks above any pre-release; missing build metadata
// below any.
std::strong_ordering compare_optional(std::string_view a, std::string_view b, bool empty_is_highest) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    const bool a_high = a.empty() == empty_is_highest;
    return a_high ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a, b);
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + pre;
  if (!build.empty()) out += '+' + build;
  return out;
}

VersionParse parse_version(std::string_view text) {
  VersionParse result;
  std::string_view rest = text;
  std::string_view build;
  std::string_view pre;
  bool has_build = false;
  bool has_pre = false;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  // The first "-" after the core starts the pre-release; identifiers may hold
  // further hyphens.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const std::string_view names[] = {"major version", "minor version", "patch version"};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      result.error = "expected three parts major.minor.patch";
      return result;
    }
    const auto n = parse_core_number(rest.substr(start, last ? rest.npos : dot - start), result.error, names[i]);
    if (!n) return result;
    *parts[i] = *n;
    start = dot + 1;
  }
  if (has_pre && !valid_identifiers(pre, true, result.error)) return result;
  if (has_build && !valid_identifiers(build, false, result.error)) return result;
  v.pre = std::string(pre);
  v.build = std::string(build);
  result.version = std::move(v);
  return result;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_optional(a.pre, b.pre, /*empty_is_highest=*/true);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = compare_precedence(a, b); c != 0) return c;
  return compare_optional(a.build, b.build, /*empty_is_highest=*/false);
}

}  // namespace quilvo
