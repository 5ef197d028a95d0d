// The nesting check that stands before libplist: what it lets through
// libplist reads, and what would overflow a stack never gets there.
#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bundles.hpp"
#include "platform/plist_limits.hpp"
#include "quilvo_test/nested_plist.hpp"

namespace {

using platform::plist_nesting_error;
using quilvo_test::binary_nested_arrays;
using quilvo_test::binary_plist;
using quilvo_test::BinaryObject;
using quilvo_test::xml_nested_arrays;

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

// How many arrays deep libplist read the list, following first elements.
std::size_t libplist_depth(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  std::size_t depth = 0;
  for (plist_t node = root; node != nullptr && plist_get_node_type(node) == PLIST_ARRAY; ++depth)
    node = plist_array_get_size(node) > 0 ? plist_array_get_item(node, 0) : nullptr;
  if (root != nullptr) plist_free(root);
  return depth;
}

TEST(PlistLimits, RefusesWhatLibplistWouldRecurseTooDeeplyIn) {
  const std::vector<std::pair<std::string, platform::InfoValue>> info = {
      {"CFBundleIdentifier", std::string("com.example.player")}, {"CFBundleName", std::string("Player")}};

  // Binary: a shared object first reached near the top, then again from deep
  // down, where its own depth counts on top of the path to it.
  std::vector<BinaryObject> shared(2 + 50 + 100);
  shared[0].refs = {2 + 50, 2};  // the root: the shared chain, then the long way to it
  for (std::uint32_t k = 2; k < 2 + 50; ++k) shared[k].refs = {k + 1};
  for (std::uint32_t k = 2 + 50; k + 1 < 2 + 50 + 100; ++k) shared[k].refs = {k + 1};
  shared[1].kind = BinaryObject::string;  // unused filler, never reached

  // Binary: each array holds its successor twice, so libplist would copy out
  // 2^40 nodes from 41 objects.
  std::vector<BinaryObject> doubling(41);
  for (std::uint32_t k = 0; k < 40; ++k) doubling[k].refs = {k + 1, k + 1};
  doubling[40].kind = BinaryObject::string;
  doubling[40].text = "x";

  // Binary: one long string referred to from many places is copied out at
  // each, though the objects stay few.
  std::vector<BinaryObject> long_copies(2);
  long_copies[0].refs.assign(2100, 1);
  long_copies[1].kind = BinaryObject::string;
  long_copies[1].text.assign(8192, 'x');

  // XML: quoted text libplist steps over, holding what a scan that does not
  // would take for markup, which would hide the nesting behind it.
  const std::string closers = repeat("</array>", 200);
  const std::vector<std::string> hidden = {
      "<!DOCTYPE plist PUBLIC \"[\" \"x\"><plist>" + repeat("<array>", 200) + "<string>]></string>" + closers +
          "</plist>",
      "<plist><array a=\"<!--\">" + repeat("<array>", 199) + "<string>--></string>" + closers + "</plist>",
      "<plist>" + repeat("<array a=\"/>\">", 200) + closers + "</plist>",
  };

  const std::string deep = "nested deeper than 128 levels";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // a part of the reason; empty: let through
  };
  const std::vector<Case> cases = {
      {"an Info.plist as written, XML", platform::encode_info_plist(info, platform::PlistFormat::Xml), ""},
      {"an Info.plist as written, binary", platform::encode_info_plist(info, platform::PlistFormat::Binary), ""},
      {"XML at the bound", xml_nested_arrays(128), ""},
      {"XML past the bound", xml_nested_arrays(129), deep},
      {"XML, dictionaries and arrays alike",
       "<plist>" + repeat("<dict><key>k</key><array>", 65) + "</plist>", deep},
      {"XML empty arrays open nothing",
       "<plist><array>" + repeat("<array/><dict/><array />", 300) + "</array></plist>", ""},
      {"XML tags inside a comment, CDATA or the DOCTYPE open nothing",
       "<!DOCTYPE plist [ <!ENTITY a \"" + repeat("<array>", 200) + "\"> ]><plist><array><!--" +
           repeat("<array>", 200) + "--><string><![CDATA[" + repeat("<dict>", 200) + "]]></string></array></plist>",
       ""},
      // 130 deep; either set of closers, if counted, brings it within the bound.
      {"XML closing tags inside a comment or CDATA close nothing",
       "<plist>" + repeat("<array>", 80) + "<!--" + repeat("</array>", 50) + "--><string><![CDATA[]>" +
           repeat("</array>", 50) + "]]></string>" + repeat("<array>", 50) + "</plist>",
       deep},
      {"XML DOCTYPE whose quoted identifier holds [", hidden[0], deep},
      {"XML attribute holding <!--", hidden[1], deep},
      {"XML attribute holding />", hidden[2], deep},
      {"XML empty array one past the bound",
       "<plist>" + repeat("<array>", 128) + "<array/>" + repeat("</array>", 128) + "</plist>", deep},
      {"binary at the bound", binary_nested_arrays(128), ""},
      {"binary past the bound", binary_nested_arrays(129), deep},
      {"binary object reached again from deeper down", binary_plist(shared), deep},
      {"binary copies of one object multiply", binary_plist(doubling), "more than 262144 objects"},
      {"binary copies of one long string add up", binary_plist(long_copies), "more than 16777216 bytes"},
      {"binary array holding itself", binary_plist({{BinaryObject::array, {0}, ""}}), "refers back to itself"},
      {"binary reference past the objects", binary_plist({{BinaryObject::array, {7}, ""}}), "malformed"},
      {"binary trailer cut off", binary_nested_arrays(3).substr(0, 30), "malformed"},
      {"too short to be read at all", "bplist0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = plist_nesting_error(c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // The fixtures are lists libplist reads: the bound is a real depth.
  EXPECT_EQ(libplist_depth(xml_nested_arrays(128)), 128u);
  EXPECT_EQ(libplist_depth(binary_nested_arrays(128)), 128u);
  for (const std::string& form : hidden) EXPECT_EQ(libplist_depth(form), 200u) << form.substr(0, 40);
}

}  // namespace
