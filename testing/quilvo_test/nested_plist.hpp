#pragma once
// Property lists nested as deep as asked, in both formats libplist reads,
// written by hand so a test can go far past any sane depth.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilvo_test {

// One object of a binary list: an array or dictionary (keys' references,
// then values') of references, or an ASCII string.
struct BinaryObject {
  enum Kind { array, dict, string } kind = array;
  std::vector<std::uint32_t> refs;
  std::string text;
};

// "bplist00" with 4-byte offsets and references; `top` is the root.
inline std::string binary_plist(const std::vector<BinaryObject>& objects, std::uint64_t top = 0) {
  std::string out = "bplist00";
  auto be = [&out](std::uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  auto marker = [&](unsigned type, std::uint64_t count) {
    if (count < 15) {
      out.push_back(static_cast<char>(type << 4 | count));
    } else {
      out.push_back(static_cast<char>(type << 4 | 0xF));
      out.push_back(static_cast<char>(0x12));  // a 4-byte count follows
      be(count, 4);
    }
  };
  std::vector<std::uint64_t> offsets;
  for (const BinaryObject& o : objects) {
    offsets.push_back(out.size());
    if (o.kind == BinaryObject::string) {
      marker(0x5, o.text.size());
      out += o.text;
      continue;
    }
    marker(o.kind == BinaryObject::array ? 0xA : 0xD, o.kind == BinaryObject::array ? o.refs.size() : o.refs.size() / 2);
    for (std::uint32_t r : o.refs) be(r, 4);
  }
  const std::uint64_t table = out.size();
  for (std::uint64_t off : offsets) be(off, 4);
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  be(objects.size(), 8);
  be(top, 8);
  be(table, 8);
  return out;
}

// `depth` arrays, each the only element of the one around it.
inline std::string binary_nested_arrays(std::size_t depth) {
  std::vector<BinaryObject> objects(depth);
  for (std::size_t k = 0; k + 1 < depth; ++k) objects[k].refs = {static_cast<std::uint32_t>(k + 1)};
  return binary_plist(objects);
}

inline std::string xml_nested_arrays(std::size_t depth) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  out.reserve(out.size() + depth * 15 + 8);
  for (std::size_t k = 0; k < depth; ++k) out += "<array>";
  for (std::size_t k = 0; k < depth; ++k) out += "</array>";
  return out + "</plist>\n";
}

}  // namespace quilvo_test
