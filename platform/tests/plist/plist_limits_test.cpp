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

struct Case {
  const char* name;
  std::string bytes;
  std::string error;  // a part of the reason; empty: let through
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = plist_nesting_error(c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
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

// The bytes libplist copied out of a list's strings, each with its NUL.
std::size_t libplist_copied(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  std::size_t copied = 0;
  for (std::uint32_t k = 0; k < plist_array_get_size(root); ++k) {
    std::uint64_t length = 0;
    if (plist_get_string_ptr(plist_array_get_item(root, k), &length) != nullptr) copied += length + 1;
  }
  if (root != nullptr) plist_free(root);
  return copied;
}

// The entries of the dictionary libplist read at the root.
std::size_t libplist_dict_size(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  const std::size_t size = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_size(root) : 0;
  if (root != nullptr) plist_free(root);
  return size;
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

  // Binary: one string copied out at each of its references, to exactly the
  // byte bound, then with one byte more.
  std::vector<BinaryObject> at_byte_bound(3);
  at_byte_bound[0].refs.assign(platform::kMaxPlistBytes / 8192, 1);
  at_byte_bound[1].kind = BinaryObject::string;
  at_byte_bound[1].text.assign(8191, 'x');  // and its NUL
  at_byte_bound[2].kind = BinaryObject::string;
  std::vector<BinaryObject> past_byte_bound = at_byte_bound;
  past_byte_bound[0].refs.push_back(2);  // an empty string: its NUL

  // XML: quoted text libplist steps over, holding what a scan that does not
  // would take for markup, which would hide the nesting behind it. The last
  // two follow a DOCTYPE's internal subset: the reader goes on past one, so
  // the check must too, stepping over a quoted "]>" in it.
  const std::string closers = repeat("</array>", 200);
  const std::string levels = repeat("<array>", 200) + closers + "</plist>";
  const std::vector<std::string> hidden = {
      "<!DOCTYPE plist PUBLIC \"[\" \"x\"><plist>" + repeat("<array>", 200) + "<string>]></string>" + closers +
          "</plist>",
      "<plist><array a=\"<!--\">" + repeat("<array>", 199) + "<string>--></string>" + closers + "</plist>",
      "<plist>" + repeat("<array a=\"/>\">", 200) + closers + "</plist>",
      "<!DOCTYPE plist [ <!ENTITY n \"name\"> ]><plist>" + levels,
      "<!DOCTYPE plist [ <!ENTITY n \"]>\"> ]><plist>" + levels,
  };

  const std::string deep = "nested deeper than 128 levels";
  const std::string big = "more than 16777216 bytes";
  expect_cases({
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
      {"XML DOCTYPE with an internal subset", hidden[3], deep},
      {"XML DOCTYPE whose internal subset quotes ]>", hidden[4], deep},
      {"XML empty array one past the bound",
       "<plist>" + repeat("<array>", 128) + "<array/>" + repeat("</array>", 128) + "</plist>", deep},
      {"binary at the bound", binary_nested_arrays(128), ""},
      {"binary past the bound", binary_nested_arrays(129), deep},
      {"binary object reached again from deeper down", binary_plist(shared), deep},
      {"binary copies of one object multiply", binary_plist(doubling), "more than 262144 objects"},
      {"binary copies of one long string add up", binary_plist(long_copies), big},
      {"binary copies at the byte bound", binary_plist(at_byte_bound), ""},
      {"binary copies one byte past the byte bound", binary_plist(past_byte_bound), big},
      {"binary array holding itself", binary_plist({{BinaryObject::array, {0}, ""}}), "refers back to itself"},
      {"binary reference past the objects", binary_plist({{BinaryObject::array, {7}, ""}}), "malformed"},
      {"binary trailer cut off", binary_nested_arrays(3).substr(0, 30), "malformed"},
      {"too short to be read at all", "bplist0", ""},
  });
  // The fixtures are lists libplist reads: the bounds are real.
  EXPECT_EQ(libplist_depth(xml_nested_arrays(128)), 128u);
  EXPECT_EQ(libplist_depth(binary_nested_arrays(128)), 128u);
  for (const std::string& form : hidden) EXPECT_EQ(libplist_depth(form), 200u) << form.substr(0, 40);
  EXPECT_EQ(libplist_copied(binary_plist(at_byte_bound)), platform::kMaxPlistBytes);
}

// libplist's XML reader looks each key up before adding it, in a table keys
// can be chosen to collide in: the check counts a dictionary's entries as
// that reader adds them, each dictionary on its own.
TEST(PlistLimits, RefusesADictionaryOfMoreKeysThanARealInfoPlistHas) {
  const std::size_t bound = platform::kMaxPlistKeys;
  auto entries = [](std::size_t from, std::size_t n) {
    std::string out;
    for (std::size_t k = from; k < from + n; ++k) out += "<key>k" + std::to_string(k) + "</key><true/>";
    return out;
  };
  auto xml_dict = [](const std::string& body) { return "<plist><dict>" + body + "</dict></plist>"; };

  // A <key> while one is pending is the value, a string, as is an empty
  // <key/>; a key the dictionary's end follows adds nothing.
  std::string keys_as_values;
  for (std::size_t k = 0; k < bound; ++k)
    keys_as_values += "<key>k" + std::to_string(k) + "</key>" + (k % 2 ? "<key>v</key>" : "<key/>");
  keys_as_values = xml_dict(keys_as_values + "<key>dropped</key>");

  // Half the parent's entries on either side of a full dictionary and of an
  // array of many nodes.
  const std::string nested = xml_dict(entries(0, bound / 2 - 1) + "<key>inner</key><dict>" + entries(0, bound) +
                                      "</dict><key>list</key><array>" + repeat("<key>s</key><true/>", bound) +
                                      "</array>" + entries(bound, bound / 2 - 1));
  // A nested dictionary's entries do not stand in for its parent's.
  const std::string parent_past = xml_dict(entries(0, bound / 2) + "<key>inner</key><dict>" + entries(0, 10) +
                                           "</dict>" + entries(bound, bound / 2));

  auto binary_dict = [](std::size_t n) {
    std::vector<BinaryObject> objects(2 + n);
    objects[1].kind = BinaryObject::string;
    for (std::uint32_t k = 0; k < n; ++k) {
      objects[2 + k].kind = BinaryObject::string;
      objects[2 + k].text = "k" + std::to_string(k);
      objects[0].refs.push_back(2 + k);
    }
    objects[0].kind = BinaryObject::dict;
    objects[0].refs.insert(objects[0].refs.end(), n, 1);
    return binary_plist(objects);
  };

  const std::string many = "more than 1024 keys";
  expect_cases({
      {"XML dictionary at the bound", xml_dict(entries(0, bound)), ""},
      {"XML dictionary one key past the bound", xml_dict(entries(0, bound + 1)), many},
      {"XML key repeated past the bound", xml_dict(repeat("<key>k</key><true/>", bound + 1)), many},
      // The reader adds a <true> or <false> before it finds the closing tag
      // bad; a bad closing tag elsewhere stops it before the value is added.
      {"XML key past the bound, its <true> badly closed", xml_dict(entries(0, bound) + "<key>k</key><true></true<x>"),
       many},
      {"XML key past the bound, its <false> badly closed",
       xml_dict(entries(0, bound) + "<key>k</key><false></fals>"), many},
      {"XML key past the bound, its <string> badly closed",
       xml_dict(entries(0, bound) + "<key>k</key><string></string<x>"), ""},
      {"XML badly closed <true> at the bound", xml_dict(entries(0, bound - 1) + "<key>k</key><true></true<x>"), ""},
      {"XML keys that are values or dropped", keys_as_values, ""},
      {"XML bound per dictionary", nested, ""},
      {"XML parent past the bound around a nested dictionary", parent_past, many},
      {"XML bound in a dictionary deep down",
       "<plist><array><array><dict>" + entries(0, bound + 1) + "</dict></array></array></plist>", many},
      {"binary dictionary at the bound", binary_dict(bound), ""},
      {"binary dictionary one key past the bound", binary_dict(bound + 1), many},
  });
  // libplist reads the fixtures let through as full dictionaries.
  EXPECT_EQ(libplist_dict_size(xml_dict(entries(0, bound))), bound);
  EXPECT_EQ(libplist_dict_size(keys_as_values), bound);
  EXPECT_EQ(libplist_dict_size(nested), bound);
  EXPECT_EQ(libplist_dict_size(binary_dict(bound)), bound);
}

}  // namespace
