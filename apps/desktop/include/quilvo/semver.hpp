#pragma once
// Semantic versions (SemVer 2.0.0): the running build's version, the update
// manifest's and the release gate's minimum are parsed and ordered here.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvo {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by "."; empty when none
  std::string build;  // build metadata joined by "."; empty when none

  // "1.0.2", "1.0.0-rc.1+exp.sha.5114f85"; parsing the result gives back the
  // same version.
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  // A total order that agrees with ==: precedence first, then the build
  // metadata in the same manner (none being lowest) as the tie-break.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

struct VersionParse {
  std::optional<Version> version;
  std::string error;  // why the text is not a version; empty on success
  explicit operator bool() const { return version.has_value(); }
};

// Strict SemVer 2.0.0: no leading "v", no surrounding spaces, exactly three
// numeric parts without leading zeros, each fitting in 64 bits.
VersionParse parse_version(std::string_view text);

// SemVer 2.0.0 precedence: build metadata is ignored, so 1.0.0+a and 1.0.0+b
// are equivalent here although they are not ==.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace quilvo
