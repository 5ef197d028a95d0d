/*
 * Turns audio-capable processes into application identities and groups. scan_processes lists the
 * process objects through CoreAudio, then identify_process maps each PID to an identity by trying
 * its responsible process, its own executable path and its ancestors, with app_from_path choosing
 * a bundle root and read_bundle_info reading that bundle's Info.plist. An AppResolver carries two
 * caches that these calls share: bundle info keyed by root path, and identities keyed by PID,
 * which scan_processes prunes to the live PIDs on each tick. init_resolver empties both caches and
 * looks up the responsibility function, and set_group_helpers drops the PID cache because cached
 * identities depend on the grouping mode. utf8_lossy makes every path and plist string valid UTF-8
 * before it is stored.
 */
#include "sound_core/apps/apps.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/core_audio.hpp"
#include "platform/plist_limits.hpp"
#include "platform/read_file.hpp"
#include "sound_core/log.hpp"

namespace sound_core {
namespace {

using platform::AudioObjectID;

// The replacement text that utf8_lossy writes for each broken or invalid byte sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// substr clamps to the string's length, so a prefix longer than s compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path's last normal component, as a path library would name it; nothing
// for "/", "", "." or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  // Examples: "/Apps/Foo.app/." drops the "." and yields "Foo.app"; "/a/b//" yields "b"; "/"
  // strips down to empty, which ends the loop with nothing.
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A "." is skipped by cutting it off and looking at the component before it; a lone "." leaves
    // an empty path, which ends the loop.
    if (comp == ".") {
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      continue;
    }
    if (comp.empty() || comp == "..") return std::nullopt;
    return comp;
  }
  return std::nullopt;
}

// The component without its last extension; a leading dot alone is no extension.
std::string_view file_stem(std::string_view name) {
  // Examples: "Foo.app" gives "Foo" and "a.b.c" gives "a.b", while ".hidden" stays whole because
  // its only dot is at position 0.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Decodes one code point of valid UTF-8 at `i`.
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return s[i++] & 0x7F;
  // The length comes from the lead byte alone, so s must already be valid UTF-8; utf8_lossy output
  // meets this.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // The k bound stops at the end of the string, but i still advances by the full length, so a
  // caller's loop must test i < size, as has_non_white_space does.
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

// These are the code points with the Unicode White_Space property: tab through carriage return,
// space, next line, no-break space and the Unicode space separators.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True if any code point is not white space. read_bundle_info uses it so that a bundle name made
// only of spaces falls back to the file name.
bool has_non_white_space(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    if (!is_unicode_white_space(decode_at(utf8, i))) return true;
  }
  return false;
}

// Reads a regular file of at most `cap` bytes; a larger one, anything else
// (a folder, a pipe that would block) or one that changed while read is
// unreadable.
std::optional<std::string> read_capped(const std::string& path, std::size_t cap) {
  platform::ReadFile file = platform::read_regular_file(path, cap);
  // A text longer than the size seen at open means the file grew during the read, so the text is
  // refused.
  if (file.status != platform::ReadFile::Status::ok || file.text.size() > file.size_at_open) return std::nullopt;
  return std::move(file.text);
}

// Gives nothing for a missing key or a non-string value, and an empty string when libplist returns
// no pointer. Otherwise it gives the value made valid UTF-8, using the length libplist reports.
std::optional<std::string> plist_string(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* ptr = plist_get_string_ptr(node, &length);
  if (ptr == nullptr) return std::string();
  return utf8_lossy(std::string_view(ptr, static_cast<std::size_t>(length)));
}

// Innermost bundle: up to and including the last ".app" followed by "/".
std::optional<std::string> innermost_root(std::string_view path) {
  // rfind takes the last ".app/": "/Applications/A.app/Contents/Helpers/B.app/Contents/MacOS/B"
  // gives "/Applications/A.app/Contents/Helpers/B.app". p + 4 keeps ".app" but not the slash.
  std::size_t p = path.rfind(".app/");
  if (p != std::string_view::npos) return std::string(path.substr(0, p + 4));
  if (ends_with(path, ".app")) return std::string(path);
  return std::nullopt;
}

// The identity for system processes; scan_processes leaves processes of this kind out of every
// group.
AppIdentity system_identity() { return AppIdentity{"system", "macOS", std::nullopt, std::nullopt, AppKind::System}; }

// Reads one 32-bit global-scope property of a CoreAudio object. It returns false on an error
// status or on a size other than four bytes, and leaves out unchanged in that case.
bool read_u32(platform::CoreAudio& audio, AudioObjectID object, platform::AudioObjectPropertySelector selector,
              std::uint32_t& out) {
  const platform::AudioObjectPropertyAddress address{selector, platform::kAudioObjectPropertyScopeGlobal,
                                                     platform::kAudioObjectPropertyElementMain};
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != platform::kAudioHardwareNoError ||
      size != sizeof(value))
    return false;
  out = value;
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  // Most texts are plain ASCII: copied whole.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lo and hi bounds on the second byte tighten after E0, ED, F0 and F4. This rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Bytes 0x80–0xC1 and 0xF5–0xFF can never start a sequence, so each one becomes a replacement
    // on its own.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the maximal valid prefix of a broken sequence with one U+FFFD.
    std::size_t k = i + 1;
    bool ok = k < s.size() && b(k) >= lo && b(k) <= hi;
    if (ok) {
      for (++k; k < i + static_cast<std::size_t>(len); ++k) {
        if (k >= s.size() || b(k) < 0x80 || b(k) > 0xBF) {
          ok = false;
          break;
        }
      }
    }
    // k stops at the first byte that does not fit, and that byte is not consumed, so it starts the
    // next sequence. Example: E2 82 41 gives one replacement, then "A". E0 80 gives a replacement
    // for E0 (0x80 is below its lo of 0xA0) and another for the lone 0x80.
    if (!ok) {
      out += kReplacement;
      i = k;
      continue;
    }
    out.append(s.substr(i, static_cast<std::size_t>(len)));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

void init_resolver(AppResolver& resolver, const platform::System& system, bool group_helpers) {
  resolver.bundles.clear();
  resolver.by_pid.clear();
  // A lookup that yields a null pointer counts as absent, so identify_process then skips the
  // responsible-process step.
  resolver.responsible_for_pid = system.dlsym_default(platform::kResponsibilitySymbol);
  if (resolver.responsible_for_pid && !*resolver.responsible_for_pid) resolver.responsible_for_pid.reset();
  resolver.group_helpers = group_helpers;
}

// The list is read in two steps: first the size in bytes, then the data, with io as the in-out
// byte count. The list is cut to the bytes actually written, and any error or a zero size gives an
// empty list.
std::vector<AudioObjectID> process_object_list(platform::CoreAudio& audio) {
  const platform::AudioObjectPropertyAddress address{platform::kAudioHardwarePropertyProcessObjectList,
                                                     platform::kAudioObjectPropertyScopeGlobal,
                                                     platform::kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(platform::kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
          platform::kAudioHardwareNoError ||
      size == 0)
    return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  std::uint32_t io = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  if (ids.empty() || audio.AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &address, 0, nullptr, &io,
                                                      ids.data()) != platform::kAudioHardwareNoError)
    return {};
  ids.resize(std::min<std::size_t>(ids.size(), io / sizeof(AudioObjectID)));
  return ids;
}

// Objects are skipped when their PID can't be read, when the PID is zero or less, or when it is
// this process. An unreadable running flag counts as not running.
std::vector<AudioProcess> process_objects(platform::CoreAudio& audio, const std::vector<AudioObjectID>& object_ids,
                                          std::int32_t own_pid) {
  std::vector<AudioProcess> out;
  out.reserve(object_ids.size());
  for (AudioObjectID object : object_ids) {
    std::uint32_t raw = 0;
    if (!read_u32(audio, object, platform::kAudioProcessPropertyPID, raw)) continue;
    const auto pid = static_cast<std::int32_t>(raw);
    if (pid <= 0 || pid == own_pid) continue;
    std::uint32_t flag = 0;
    AudioProcess p{object, pid, false, false};
    p.runs_output = read_u32(audio, object, platform::kAudioProcessPropertyIsRunningOutput, flag) && flag != 0;
    flag = 0;
    p.runs_input = read_u32(audio, object, platform::kAudioProcessPropertyIsRunningInput, flag) && flag != 0;
    out.push_back(p);
  }
  return out;
}

std::optional<std::string> pid_path(const platform::System& system, std::int32_t pid) {
  // Left unfilled: only the bytes the call reports are read, and clearing
  // 4 KiB for every process on every tick showed in profiles.
  std::array<char, platform::PROC_PIDPATHINFO_MAXSIZE> buffer;
  int n = system.proc_pidpath(pid, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  if (n <= 0) return std::nullopt;
  // The min guards against a reported count larger than the buffer.
  return utf8_lossy(std::string_view(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size())));
}

// Any failed lookup returns 1. That ends the ancestor walk in identify_process, which only
// continues while the PID is at least 2.
std::int32_t parent_pid(const platform::System& system, std::int32_t pid) {
  platform::ProcBsdShortInfo info{};
  if (system.proc_pidinfo(pid, platform::PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof(info)) != sizeof(info)) return 1;
  return static_cast<std::int32_t>(info.pbsi_ppid);
}

// find takes the first ".app/", which is the outermost bundle: the helper path above gives
// "/Applications/A.app". This is how helpers join their host app when group_helpers is on.
std::optional<std::string> bundle_root(std::string_view path) {
  std::size_t p = path.find(".app/");
  if (p != std::string_view::npos) return std::string(path.substr(0, p + 4));
  if (ends_with(path, ".app")) return std::string(path);
  return std::nullopt;
}

// These are prefixes of OS-owned locations; any simulator runtime root counts as well, wherever it
// is installed.
bool is_system_path(std::string_view path) {
  static constexpr std::string_view kPrefixes[] = {"/System/",       "/usr/",
                                                   "/sbin/",         "/bin/",
                                                   "/Library/Apple/", "/private/var/",
                                                   "/Library/Developer/CommandLineTools/",
                                                   "/Library/Developer/CoreSimulator/"};
  for (std::string_view prefix : kPrefixes) {
    if (starts_with(path, prefix)) return true;
  }
  return path.find(".simruntime/Contents/Resources/RuntimeRoot/") != std::string_view::npos;
}

// Results are cached by root, including fallbacks after an unreadable, oversized or refused plist,
// so each bundle is read once until init_resolver clears the map.
BundleInfo read_bundle_info(AppResolver& resolver, const std::string& root) {
  if (auto it = resolver.bundles.find(root); it != resolver.bundles.end()) return it->second;

  auto component = last_component(root);
  // The fallback name is the root's file stem, for example "Foo" for "/Applications/Foo.app", or
  // the whole root when it has no usable last component.
  BundleInfo info{component ? utf8_lossy(file_stem(*component)) : utf8_lossy(root), std::nullopt};
  const std::string fallback_name = info.name;

  std::optional<std::string> bytes;
  // An exception from building the path or from reading counts as an unreadable file.
  try {
    bytes = read_capped((std::filesystem::path(root) / "Contents/Info.plist").string(), kMaxInfoPlistBytes);
  } catch (const std::exception&) {
    bytes.reset();
  }
  if (bytes && !bytes->empty()) {
    // Checked before libplist reads it: its recursion would overflow the
    // engine thread's stack on a deeply nested file.
    if (std::string refused = platform::plist_nesting_error(*bytes); !refused.empty()) {
      log::get("sound_core::apps")->warn("Info.plist of {} ignored: {}", log::outside(root), refused);
      resolver.bundles.emplace(root, info);
      return info;
    }
    plist_t top = nullptr;
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &top);
    // Only a dictionary at the top level is read. Any other parse result keeps the fallback name
    // and no bundle id, but it is still freed.
    if (top != nullptr && plist_get_node_type(top) == PLIST_DICT) {
      std::optional<std::string> name = plist_string(top, "CFBundleDisplayName");
      if (!name) name = plist_string(top, "CFBundleName");
      // CFBundleDisplayName wins over CFBundleName. A missing, empty or white-space-only name
      // falls back to the stem.
      info.name = name && has_non_white_space(*name) ? *name : fallback_name;
      info.bundle_id = plist_string(top, "CFBundleIdentifier");
    }
    if (top != nullptr) plist_free(top);
  }
  resolver.bundles.emplace(root, info);
  return info;
}

std::optional<AppIdentity> app_from_path(AppResolver& resolver, std::string_view path) {
  // The identity root follows the grouping mode: the outermost bundle when helpers are grouped,
  // else the innermost. The system-path check below uses the outermost bundle in both modes.
  std::optional<std::string> chosen = resolver.group_helpers ? bundle_root(path) : innermost_root(path);
  if (!chosen) return std::nullopt;
  std::optional<std::string> outer = bundle_root(path);
  if (!outer) return std::nullopt;
  // System bundles are refused except for apps under /System/Applications (or its cryptex copy),
  // Finder and Siri.
  const bool accepted = !is_system_path(*outer) || starts_with(*outer, "/System/Applications/") ||
                        starts_with(*outer, "/System/Cryptexes/App/System/Applications/") ||
                        *outer == "/System/Library/CoreServices/Finder.app" ||
                        *outer == "/System/Library/CoreServices/Siri.app";
  if (!accepted) return std::nullopt;
  BundleInfo info = read_bundle_info(resolver, *chosen);
  // The key is the bundle id when the plist has one, else the chosen root path.
  return AppIdentity{info.bundle_id.value_or(*chosen), info.name, *chosen, info.bundle_id, AppKind::App};
}

// Unlike app_from_path, this makes no system-path check and uses a path without ".app" whole as
// the root. Only bundles that have an identifier resolve.
std::optional<AppIdentity> resolve_app(AppResolver& resolver, std::string_view path) {
  std::string root = bundle_root(path).value_or(std::string(path));
  BundleInfo info = read_bundle_info(resolver, root);
  if (!info.bundle_id) return std::nullopt;
  return AppIdentity{*info.bundle_id, info.name, root, info.bundle_id, AppKind::App};
}

const AppIdentity& identify_process(AppResolver& resolver, const platform::System& system, std::int32_t pid,
                                    std::uint32_t object) {
  // The path is read even on a cache hit. The cached identity stays valid only while both the
  // process object and the executable path are unchanged, which catches a reused PID or a new
  // image.
  const std::optional<std::string> own = pid_path(system, pid);
  if (auto it = resolver.by_pid.find(pid); it != resolver.by_pid.end()) {
    if (it->second.object == object && it->second.path == own) return it->second.identity;
  }

  // The attempts go in order: the responsible process (when grouping and the function exists), the
  // process's own path, then up to 32 ancestors. The first app found wins.
  auto identify = [&]() -> AppIdentity {
    if (resolver.group_helpers && resolver.responsible_for_pid) {
      const std::int32_t r = (*resolver.responsible_for_pid)(pid);
      if (r > 0 && r != pid) {
        if (auto path = pid_path(system, r)) {
          if (auto id = app_from_path(resolver, *path)) return *id;
        }
      }
    }
    if (own) {
      if (auto id = app_from_path(resolver, *own)) return *id;
    }
    if (resolver.group_helpers) {
      std::int32_t a = parent_pid(system, pid);
      for (int step = 0; step < 32 && a >= 2; ++step) {
        if (auto path = pid_path(system, a)) {
          if (auto id = app_from_path(resolver, *path)) return *id;
        }
        a = parent_pid(system, a);
      }
    }
    // No path, or a system path, gives the shared system identity. Any other bare executable
    // becomes a process identity keyed "proc:" plus its file name, for example "proc:sox" for
    // "/opt/bin/sox".
    if (!own || is_system_path(*own)) return system_identity();
    auto component = last_component(*own);
    std::string name = component ? std::string(*component) : *own;
    return AppIdentity{"proc:" + name, name, std::nullopt, std::nullopt, AppKind::Process};
  };

  // The returned reference points into by_pid. It survives later insertions, but not the erasure
  // of this PID.
  CachedIdentity& entry = resolver.by_pid[pid];
  entry = CachedIdentity{identify(), object, own};
  return entry.identity;
}

// Cached identities depend on the grouping mode, so the PID cache is dropped. Bundle info is kept,
// since it depends only on the root.
void set_group_helpers(AppResolver& resolver, bool on) {
  resolver.group_helpers = on;
  resolver.by_pid.clear();
}

void scan_processes(ProcessState& state, platform::CoreAudio& audio, const platform::System& system,
                    platform::Instant now) {
  try {
    const std::int32_t own_pid = system.getpid();
    state.processes = process_objects(audio, process_object_list(audio), own_pid);

    // PIDs that no longer have an audio object leave the identity cache, which keeps the cache
    // bounded by the live process list.
    std::unordered_set<std::int32_t> live;
    live.reserve(state.processes.size());
    for (const AudioProcess& p : state.processes) live.insert(p.pid);
    std::erase_if(state.resolver.by_pid, [&](const auto& entry) { return !live.contains(entry.first); });

    // Groups keep the order of their first process; the index finds a key's
    // group without a pass over the others. Its keys view the groups' own
    // keys, which stay put: the vector never grows past its reservation.
    std::vector<AppGroup> groups;
    groups.reserve(state.processes.size());
    std::unordered_map<std::string_view, std::size_t> group_of;
    group_of.reserve(state.processes.size());
    for (const AudioProcess& p : state.processes) {
      const AppIdentity& id = identify_process(state.resolver, system, p.pid, p.object);
      // System processes take part in no group.
      if (id.kind == AppKind::System) continue;
      if (const auto at = group_of.find(id.key); at != group_of.end()) {
        AppGroup& group = groups[at->second];
        group.objects.push_back(p.object);
        group.pids.push_back(p.pid);
        group.runs_output = group.runs_output || p.runs_output;
        group.runs_input = group.runs_input || p.runs_input;
      } else {
        // The key lives in groups before the index views it, and the reservation means no later
        // push_back reallocates it.
        groups.push_back(AppGroup{id, {p.object}, {p.pid}, p.runs_output, p.runs_input});
        group_of.emplace(groups.back().identity.key, groups.size() - 1);
      }
    }
    state.groups = std::move(groups);
  } catch (const std::exception&) {
    // Treated like an unreadable process list: nothing takes part this tick.
    state.processes.clear();
    state.groups.clear();
    state.resolver.by_pid.clear();
  }

  // Groups that are playing are stamped with now. An entry is dropped once it is at least 120 s
  // old: one stamped at 10 s goes on the first scan at 130 s or later. A stamp later than now is
  // kept.
  for (const AppGroup& g : state.groups) {
    if (g.runs_output) state.recently_playing[g.identity.key] = now;
  }
  std::erase_if(state.recently_playing, [&](const auto& entry) {
    return entry.second <= now &&
           std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= std::chrono::seconds(120);
  });
}

}  // namespace sound_core
