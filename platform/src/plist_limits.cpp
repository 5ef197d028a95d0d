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

std::string too_big() {
  return "property list would take more than " + std::to_string(kMaxPlistBytes) + " bytes to read";
}

std::string too_many_keys() {
  return "property list has a dictionary of more than " + std::to_string(kMaxPlistKeys) + " keys";
}

// ---- XML ----

// libplist's XML reader builds its tree without recursion but frees it
// recursively, also when it gives up halfway, so the depth that counts is the
// one it reaches before it stops. This cursor moves through the text the way
// that reader does: its searches step over double-quoted text where it does
// and not where it does not, and it gives up where the reader gives up.
struct XmlCursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char here() const { return text[pos]; }
  bool at(std::string_view s) const { return text.size() - pos >= s.size() && text.compare(pos, s.size(), s) == 0; }

  void skip_ws() {
    while (!at_end() && (here() == ' ' || here() == '\t' || here() == '\r' || here() == '\n')) ++pos;
  }
  // From just past an opening quote to the closing one (or the end).
  void to_closing_quote() {
    while (!at_end() && here() != '"') ++pos;
  }
  void find_char(char c) {
    while (!at_end() && here() != c) ++pos;
  }
  // The first `s` at or after `pos`, or where the search ran out; a quoted
  // stretch is passed over whole.
  void find_str(std::string_view s, bool skip_quotes) {
    while (pos + s.size() < text.size()) {
      if (at(s)) return;
      if (skip_quotes && here() == '"') {
        ++pos;
        to_closing_quote();
        if (at_end()) return;
      }
      ++pos;
    }
  }
  // The first of `chars`; a quoted stretch's closing quote is looked at, the
  // rest of it is not.
  void find_next(std::string_view chars, bool skip_quotes) {
    while (!at_end()) {
      if (skip_quotes && here() == '"') {
        ++pos;
        to_closing_quote();
        if (at_end()) return;
      }
      if (chars.find(here()) != std::string_view::npos) return;
      ++pos;
    }
  }
  // libplist compares with strncmp, so a NUL ends both texts early.
  bool at_c_string(std::string_view name, std::size_t n) const {
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[pos + k];
      if (c != (k < name.size() ? name[k] : '\0')) return false;
      if (c == '\0') return true;
    }
    return true;
  }

  // Past the text of a <string>, <key>, <integer>, ... element and its closing
  // tag, with comments and CDATA inside; false where libplist gives up.
  bool skip_text(std::string_view tag, std::size_t tag_len) {
    for (;;) {
      find_char('<');
      if (at_end()) return false;
      if (++pos >= text.size()) return false;
      if (here() == '/') break;
      if (here() != '!') return false;
      if (++pos + 1 >= text.size()) return false;
      if (at("--")) {
        pos += 2;
        find_str("-->", false);
        if (!at("-->")) return false;
        pos += 3;
      } else if (here() == '[') {
        if (++pos + 8 >= text.size() || !at("CDATA[")) return false;
        pos += 6;
        find_str("]]>", false);
        if (!at("]]>")) return false;
        pos += 3;
      } else {
        return false;
      }
    }
    if (++pos + tag_len >= text.size() || !at_c_string(tag, tag_len)) return false;
    pos += tag_len;
    skip_ws();
    if (at_end() || here() != '>') return false;
    ++pos;
    return true;
  }
};

bool is_text_tag(std::string_view name) {
  for (std::string_view t : {"key", "string", "integer", "real", "true", "false", "data", "date"}) {
    if (name == t) return true;
  }
  return false;
}

// Follows libplist's reader tag by tag and measures the tree it builds: the
// most dictionaries and arrays on a path down from the root, an empty
// "<array/>" included, and the entries it adds to each dictionary. Where the
// reader gives up the walk ends too, and where it would give up for a reason
// this walk does not model (a dictionary entry without a key, a bad entity)
// the walk carries on, which can only refuse more.
std::string xml_error(std::string_view text, std::size_t max_depth) {
  enum class Open : std::uint8_t { plist, dict, array };
  struct Container {
    bool dict;
    std::size_t entries = 0;
  };
  XmlCursor c{text};
  std::vector<Open> open;       // the reader's open elements: <plist>, <dict>, <array>
  std::vector<Container> path;  // the containers down to the one new nodes go into; none before the root
  bool has_root = false;
  bool has_content = false;  // a node since the last <plist>; "</plist>" needs one
  // The reader holds one key name at a time: a <key> in a dictionary that has
  // none pending. The next node is added under it (looked up first, so a
  // repeated key costs as much as a new one); a closing tag drops it.
  bool has_key = false;
  // False when a node takes its dictionary past the key bound.
  auto add_node = [&]() {
    if (path.back().dict && has_key && ++path.back().entries > kMaxPlistKeys) return false;
    has_key = false;
    return true;
  };
  while (!c.at_end()) {
    c.skip_ws();
    if (c.at_end()) break;
    if (c.here() != '<' || ++c.pos >= text.size()) return {};
    if (c.here() == '?') {
      c.find_str("?>", true);
      if (!c.at("?>")) return {};
      c.pos += 2;
      continue;
    }
    if (c.here() == '!') {
      if (text.size() - c.pos > 3 && c.at("!--")) {
        c.pos += 3;
        c.find_str("-->", false);
        if (!c.at("-->")) return {};
        c.pos += 3;
      } else if (text.size() - c.pos > 8 && c.at("!DOCTYPE")) {
        c.pos += 8;
        bool subset = false;
        while (!c.at_end()) {
          c.find_next(" \t\r\n[>", true);
          if (c.at_end()) return {};
          if (c.here() == '[') {
            subset = true;
            break;
          }
          if (c.here() == '>') {
            ++c.pos;
            break;
          }
          c.skip_ws();
        }
        if (subset) {
          c.find_str("]>", true);
          if (!c.at("]>")) return {};
          c.pos += 2;
        }
      } else {
        return {};
      }
      continue;
    }

    const std::size_t start = c.pos;
    c.find_next(" \r\n\t<>", false);
    if (c.at_end()) return {};
    const std::size_t tag_len = c.pos - start;
    // The reader copies the name with strncpy: it ends at a NUL.
    std::string_view name = text.substr(start, tag_len);
    name = name.substr(0, name.find('\0'));
    if (c.here() != '>') c.find_next("<>", true);
    if (c.at_end() || c.here() != '>') return {};
    const bool empty = text[c.pos - 1] == '/';
    if (empty) name = name.substr(0, std::min(name.size(), c.pos - start - 1));
    ++c.pos;

    if (name == "plist") {
      has_content = false;
      if ((open.empty() && has_root) || empty) return {};
      open.push_back(Open::plist);
      continue;
    }
    if (name == "/plist") {
      if (!has_content || open.empty() || open.back() != Open::plist) return {};
      open.pop_back();
      continue;
    }
    has_content = true;
    if (name == "dict" || name == "array") {
      const bool dict = name == "dict";
      if (path.size() + 1 > max_depth) return too_deep(max_depth);
      if (!has_root) {
        // An empty root still takes the nodes that follow it.
        has_root = true;
        path.push_back({dict});
        if (!empty) open.push_back(dict ? Open::dict : Open::array);
        continue;
      }
      if (!add_node()) return too_many_keys();
      if (!empty) {
        open.push_back(dict ? Open::dict : Open::array);
        path.push_back({dict});
      }
    } else if (is_text_tag(name)) {
      // The reader reads past a <true> or <false> without looking at how
      // that went: it adds the value even when its closing tag is bad, and
      // only then gives up.
      const bool read = empty || c.skip_text(name, tag_len);
      if (!read && name != "true" && name != "false") return {};
      if (!has_root) return {};  // a lone value: nothing nests
      if (name == "key" && !empty && !has_key && path.back().dict) {
        has_key = true;
        continue;
      }
      if (!add_node()) return too_many_keys();  // a value; a <key> here is a string
      if (!read) return {};
    } else if (name.starts_with('/')) {
      const Open closing = name == "/dict" ? Open::dict : Open::array;
      if (open.empty() || open.back() == Open::plist || (name != "/dict" && name != "/array") ||
          open.back() != closing)
        return {};
      open.pop_back();
      path.pop_back();
      if (path.empty()) return {};  // the root is closed: the reader is done
      has_key = false;
    } else {
      return {};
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

  // An object's children: `count` references of `ref_size` bytes at `refs`;
  // for a string or data, the bytes libplist allocates to copy it out.
  struct Object {
    bool container = false;
    std::size_t refs = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t keys = 0;  // a dictionary's entries
  };

  // False when the object cannot be found, or its reference list or its text
  // runs out of the object area (libplist then reads nothing at all).
  bool object(std::uint64_t index, Object& out) const {
    const std::uint64_t at = read_be(bytes, table + index * offset_size, offset_size);
    if (at < 8 || at >= table) return false;
    const auto marker = static_cast<unsigned char>(bytes[at]);
    const unsigned type = marker >> 4;
    out = {};
    const bool container = type == 0xA || type == 0xC || type == 0xD;  // arrays, sets, dictionaries
    const bool text = type == 0x4 || type == 0x5 || type == 0x6;        // data, ASCII, UTF-16
    if (!container && !text) return true;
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
    const std::uint64_t room = table - pos;
    if (text) {
      // Data as is, ASCII with a NUL, UTF-16 into a buffer of 4 bytes a unit.
      if (count > (type == 0x6 ? room / 2 : room)) return false;
      out.bytes = type == 0x4 ? count : type == 0x5 ? count + 1 : 4 * (count + 1);
      return true;
    }
    const std::uint64_t per = type == 0xD ? 2 : 1;  // a dictionary's keys, then its values
    if (count > room / ref_size / per) return false;
    out.container = true;
    out.refs = pos;
    out.count = count * per;
    if (type == 0xD) out.keys = count;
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
  // most containers on a path down from them) and the nodes and bytes libplist
  // builds for them, so an object reached again is not walked again.
  enum : std::uint8_t { unseen, open, done };
  std::vector<std::uint8_t> state(b.objects, unseen);
  std::vector<std::uint32_t> height(b.objects, 0);
  std::vector<std::uint32_t> nodes(b.objects, 0);
  std::vector<std::uint64_t> sizes(b.objects, 0);
  struct Frame {
    std::uint64_t index;
    Binary::Object children;
    std::uint64_t next = 0;
    std::uint32_t height = 0;
    std::uint64_t nodes = 1;
    std::uint64_t bytes = 0;
  };
  std::vector<Frame> stack;

  // Leaves end at once; containers are pushed. False ends the walk with `error`.
  std::string error;
  auto enter = [&](std::uint64_t index) {
    Binary::Object c;
    if (!b.object(index, c)) {
      error = malformed;
      return false;
    }
    if (!c.container) {
      state[index] = done;
      nodes[index] = 1;
      sizes[index] = c.bytes;
      return true;
    }
    if (stack.size() + 1 > max_depth) {
      error = too_deep(max_depth);
      return false;
    }
    if (c.keys > kMaxPlistKeys) {
      error = too_many_keys();
      return false;
    }
    state[index] = open;
    stack.push_back({index, c});
    return true;
  };

  // Adds a finished child to the container it is (again) reached from. Each
  // sum stays within its bound, so adding two cannot overflow.
  auto add = [&](Frame& parent, std::uint32_t child_height, std::uint64_t child_nodes, std::uint64_t child_bytes) {
    parent.height = std::max(parent.height, child_height);
    parent.nodes += child_nodes;
    parent.bytes += child_bytes;
    if (parent.nodes > kMaxPlistNodes) return too_many();
    if (parent.bytes > kMaxPlistBytes) return too_big();
    return std::string();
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
      if (std::string e = add(stack.back(), height[child], nodes[child], sizes[child]); !e.empty()) return e;
      continue;
    }
    const Frame finished = f;
    stack.pop_back();
    state[finished.index] = done;
    height[finished.index] = finished.height + 1;
    nodes[finished.index] = static_cast<std::uint32_t>(finished.nodes);
    sizes[finished.index] = finished.bytes;
    if (!stack.empty()) {
      if (std::string e = add(stack.back(), finished.height + 1, finished.nodes, finished.bytes); !e.empty()) return e;
    }
  }
  return {};
}

}  // namespace

std::string plist_nesting_error(std::string_view bytes, std::size_t max_depth) {
  // libplist's own choice of reader: "bplist00" leads a binary list, anything
  // else goes to the XML reader; fewer than 8 bytes are no list at all. Other
  // "bplist" versions are refused here (the XML reader would give up on them).
  if (bytes.size() < 8) return {};
  if (bytes.starts_with("bplist")) return binary_error(bytes, max_depth);
  return xml_error(bytes, max_depth);
}

}  // namespace platform
