#include "platform/plist_limits.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace {

std::string too_deep(std::size_t max_depth) {
  return "property list nested deeper than " + std::to_string(max_depth) + " levels";
}

std::string too_many() { return "property list has more than " + std::to_string(kMaxPlistNodes) + " objects"; }

// ---- XML ----

bool is_tag_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>'; }

// Skips past `end` searched from `from`; the end of the text when missing.
std::size_t skip_past(std::string_view text, std::size_t from, std::string_view end) {
  const std::size_t at = text.find(end, from);
  return at == std::string_view::npos ? text.size() : at + end.size();
}

// Counts open dictionaries and arrays the way libplist's reader opens them:
// comments, CDATA, processing instructions and the DOCTYPE hide what they
// contain; "<array/>" opens nothing. Text that libplist would reject counts
// all the same, which can only refuse more.
std::string xml_error(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_past(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_past(text, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_past(text, i + 1, "?>");
    } else if (rest.starts_with("<!")) {
      // A DOCTYPE with an internal subset ends at "]>".
      const std::size_t stop = text.find_first_of("[>", i + 2);
      if (stop == std::string_view::npos) break;
      i = text[stop] == '[' ? skip_past(text, stop, "]>") : stop + 1;
    } else {
      std::size_t end = i + 1;
      while (end < text.size() && !is_tag_end(text[end])) ++end;
      std::string_view name = text.substr(i + 1, end - i - 1);
      if (name.ends_with('/')) name.remove_suffix(1);
      const std::size_t close = text.find_first_of("<>", end);
      const bool empty = close != std::string_view::npos && text[close] == '>' && text[close - 1] == '/';
      if (name == "dict" || name == "array") {
        if (!empty && ++depth > max_depth) return too_deep(max_depth);
      } else if (name == "/dict" || name == "/array") {
        if (depth > 0) --depth;
      }
      if (close == std::string_view::npos) break;
      i = text[close] == '>' ? close + 1 : close;
    }
  }
  return {};
}

// ---- binary ----

constexpr std::size_t kTrailerSize = 32;

std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < size; ++k) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

bool valid_int_size(std::uint64_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

struct Binary {
  std::string_view bytes;
  std::size_t offset_size = 0;
  std::size_t ref_size = 0;
  std::uint64_t objects = 0;
  std::uint64_t top = 0;
  std::size_t table = 0;  // where the offset table starts; objects lie before it

  // An object's children: `count` references of `ref_size` bytes at `refs`.
  struct Children {
    bool container = false;
    std::size_t refs = 0;
    std::uint64_t count = 0;
  };

  // False when the object cannot be found or its reference list runs out of
  // the object area.
  bool children(std::uint64_t index, Children& out) const {
    const std::uint64_t at = read_be(bytes, table + index * offset_size, offset_size);
    if (at < 8 || at >= table) return false;
    const auto marker = static_cast<unsigned char>(bytes[at]);
    const unsigned type = marker >> 4;
    out = {};
    // Arrays, sets and dictionaries; everything else holds no references.
    if (type != 0xA && type != 0xC && type != 0xD) return true;
    std::uint64_t count = marker & 0x0F;
    std::size_t pos = at + 1;
    if (count == 0x0F) {
      if (pos >= table) return false;
      const auto size_marker = static_cast<unsigned char>(bytes[pos]);
      const std::uint64_t size = std::uint64_t(1) << (size_marker & 0x0F);
      if ((size_marker >> 4) != 0x1 || size > 8 || pos + 1 + size > table) return false;
      count = read_be(bytes, pos + 1, size);
      pos += 1 + size;
    }
    const std::uint64_t room = (table - pos) / ref_size;
    const std::uint64_t per = type == 0xD ? 2 : 1;  // a dictionary's keys, then its values
    if (count > room / per) return false;
    out = {true, pos, count * per};
    return true;
  }
};

std::string binary_error(std::string_view bytes, std::size_t max_depth) {
  const std::string malformed = "binary property list is malformed";
  if (!bytes.starts_with("bplist00")) return "binary property list of an unknown version";
  if (bytes.size() < 8 + kTrailerSize) return malformed;
  const std::size_t trailer = bytes.size() - kTrailerSize;
  Binary b;
  b.bytes = bytes;
  b.offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
  b.ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
  b.objects = read_be(bytes, trailer + 8, 8);
  b.top = read_be(bytes, trailer + 16, 8);
  const std::uint64_t table = read_be(bytes, trailer + 24, 8);
  if (!valid_int_size(b.offset_size) || !valid_int_size(b.ref_size) || b.objects == 0 || b.top >= b.objects ||
      table < 8 || table > trailer || b.objects > (trailer - table) / b.offset_size)
    return malformed;
  b.table = static_cast<std::size_t>(table);

  // Depth-first without recursion. Finished objects keep their height (the
  // most containers on a path down from them) and the nodes libplist builds
  // for them, so an object reached again is not walked again.
  enum : std::uint8_t { unseen, open, done };
  std::vector<std::uint8_t> state(b.objects, unseen);
  std::vector<std::uint32_t> height(b.objects, 0);
  std::vector<std::uint32_t> nodes(b.objects, 0);
  struct Frame {
    std::uint64_t index;
    Binary::Children children;
    std::uint64_t next = 0;
    std::uint32_t height = 0;
    std::uint64_t nodes = 1;
  };
  std::vector<Frame> stack;

  // Leaves end at once; containers are pushed. False ends the walk with `error`.
  std::string error;
  auto enter = [&](std::uint64_t index) {
    Binary::Children c;
    if (!b.children(index, c)) {
      error = malformed;
      return false;
    }
    if (!c.container) {
      state[index] = done;
      nodes[index] = 1;
      return true;
    }
    if (stack.size() + 1 > max_depth) {
      error = too_deep(max_depth);
      return false;
    }
    state[index] = open;
    stack.push_back({index, c});
    return true;
  };

  if (!enter(b.top)) return error;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.children.count) {
      const std::uint64_t child = read_be(bytes, f.children.refs + f.next * b.ref_size, b.ref_size);
      ++f.next;
      if (child >= b.objects) return malformed;
      if (state[child] == open) return "binary property list refers back to itself";
      if (state[child] == unseen) {
        if (!enter(child)) return error;
        if (state[child] == open) continue;
      }
      // A finished child: its height and nodes count where it is reached again.
      if (stack.size() + height[child] > max_depth) return too_deep(max_depth);
      Frame& parent = stack.back();
      parent.height = std::max(parent.height, height[child]);
      parent.nodes += nodes[child];
      if (parent.nodes > kMaxPlistNodes) return too_many();
      continue;
    }
    const Frame finished = f;
    stack.pop_back();
    state[finished.index] = done;
    height[finished.index] = finished.height + 1;
    nodes[finished.index] = static_cast<std::uint32_t>(finished.nodes);
    if (!stack.empty()) {
      Frame& parent = stack.back();
      parent.height = std::max(parent.height, finished.height + 1);
      parent.nodes += finished.nodes;
      if (parent.nodes > kMaxPlistNodes) return too_many();
    }
  }
  return {};
}

}  // namespace

std::string plist_nesting_error(std::string_view bytes, std::size_t max_depth) {
  // libplist's own choice of reader: "bplist" leads a binary list, anything
  // else goes to the XML reader; fewer than 8 bytes are no list at all.
  if (bytes.size() < 8) return {};
  if (bytes.starts_with("bplist")) return binary_error(bytes, max_depth);
  return xml_error(bytes, max_depth);
}

}  // namespace platform
