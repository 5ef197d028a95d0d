// A bundle's Info.plist as arbitrary bytes (XML, binary or neither): the
// identity reader must never crash, every text it gives must be valid UTF-8,
// and the name falls back to the bundle's stem rather than going empty. It
// reads on a thread with the engine's stack, so input nested deep enough to
// overflow that stack is found here. Whatever the nesting check lets through,
// libplist must build no deeper, with no dictionary fuller (and, from a binary
// list, no larger) than the check's bounds: a check that misreads the input
// shows here long before a crash or a long wait would.
#include <plist/plist.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/plist_limits.hpp"
#include "sound_core/apps/apps.hpp"
#include "sound_core/engine/engine.hpp"

namespace {

// Written independently of the reader's own decoder, so a fault there shows.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool valid_utf8_opt(const std::optional<std::string>& s) { return !s || valid_utf8(std::string_view(*s)); }

// One bundle folder for the whole run, removed when the run ends normally.
struct Bundle {
  std::filesystem::path dir;
  std::filesystem::path root;
  std::filesystem::path plist;
  Bundle() {
    dir = std::filesystem::temp_directory_path() / ("quilvo-fuzz-info-plist-" + std::to_string(::getpid()));
    root = dir / "Fuzz.app";
    plist = root / "Contents" / "Info.plist";
    std::filesystem::create_directories(plist.parent_path());
  }
  ~Bundle() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void check(const sound_core::AppIdentity& id) {
  if (!valid_utf8(id.key) || !valid_utf8(id.name) || !valid_utf8_opt(id.bundle_path) || !valid_utf8_opt(id.bundle_id))
    __builtin_trap();
}

// Walks libplist's tree with a stack of our own (our recursion would meet
// what it is looking for) and traps past a bound the check promised.
void check_bounds(const std::string& bytes) {
  if (!platform::plist_nesting_error(bytes).empty()) return;
  plist_t top = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &top);
  if (top == nullptr) return;
  std::size_t nodes = 0;
  std::size_t copied = 0;
  std::vector<std::pair<plist_t, std::size_t>> stack = {{top, 1}};  // a node, and the containers down to it
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    ++nodes;
    const plist_type type = plist_get_node_type(node);
    std::uint64_t length = 0;
    if (type == PLIST_STRING) {
      plist_get_string_ptr(node, &length);
      copied += length + 1;
    } else if (type == PLIST_DATA) {
      plist_get_data_ptr(node, &length);
      copied += length;
    } else if (type == PLIST_ARRAY || type == PLIST_DICT) {
      if (depth > platform::kMaxPlistDepth) __builtin_trap();
      if (type == PLIST_ARRAY) {
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        for (plist_t item = nullptr; plist_array_next_item(node, it, &item), item != nullptr;)
          stack.emplace_back(item, depth + 1);
        std::free(it);
      } else {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // Keys are not asked for: libplist asserts on a key holding a NUL
        // (a binary list's UTF-16 key can) when it hands one out. Their
        // bytes go uncounted, which only makes the bound easier to meet.
        std::size_t keys = 0;
        for (plist_t item = nullptr; plist_dict_next_item(node, it, nullptr, &item), item != nullptr;) {
          ++nodes;  // the key is a node of its own
          ++keys;
          stack.emplace_back(item, depth + 1);
        }
        std::free(it);
        if (keys > platform::kMaxPlistKeys) __builtin_trap();
      }
    }
  }
  if (bytes.starts_with("bplist") && (nodes > platform::kMaxPlistNodes || copied > platform::kMaxPlistBytes))
    __builtin_trap();
  plist_free(top);
}

void read_all_ways(const std::string& root) {
  using namespace sound_core;

  // Fresh resolvers: each caches bundles by path.
  AppResolver resolver;
  const BundleInfo info = read_bundle_info(resolver, root);
  if (!valid_utf8(info.name) || !valid_utf8_opt(info.bundle_id) || info.name.empty()) __builtin_trap();

  // The same file through the paths that use it: a process inside the bundle,
  // and a bundle the user chose.
  const std::string exe = root + "/Contents/MacOS/Fuzz";
  AppResolver by_process;
  if (const auto id = app_from_path(by_process, exe)) {
    check(*id);
    if (id->name != info.name || id->bundle_id != info.bundle_id) __builtin_trap();
  }
  AppResolver chosen;
  if (const auto id = resolve_app(chosen, exe)) {
    check(*id);
    if (!id->bundle_id || id->bundle_id != info.bundle_id) __builtin_trap();
  } else if (info.bundle_id) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bundle bundle;
  {
    std::ofstream out(bundle.plist, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) __builtin_trap();  // the harness itself failed, not the reader
  }
  const std::string root = bundle.root.string();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  sound_core::start_engine_thread([&root, &bytes] {
    read_all_ways(root);
    check_bounds(bytes);
  }).join();
  return 0;
}
