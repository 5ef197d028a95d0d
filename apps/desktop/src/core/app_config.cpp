/*
 * Builds the program's built-in configuration, draws its icons as PNG and ICNS bytes in code, and
 * picks the settings folder. Icon bytes come from sampling artwork() per pixel, packing rows with
 * zlib_stored() and wrapping them in CRC-checked PNG chunks through put_chunk().
 * FolderEnv::from_process() gathers the environment and user id, and resolve_settings_dir() uses
 * it to choose between a lasting per-user data folder and a private folder in a checked temporary
 * place. Each reason a place was refused is carried in the result for the log.
 */
#include "quilvo/app_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/private_dir.hpp"

namespace quilvo {
namespace {

// ---- icons ---------------------------------------------------------------

void put_u32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Writes most significant byte first, as PNG and ICNS lengths need: 0x00000020 becomes 00 00 00
  // 20.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The CRC-32 that PNG chunks carry (reflected polynomial 0xEDB88320, inverted before and after).
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1) is all ones only when the low bit is set, so the polynomial is XORed in just
    // then, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::vector<std::uint8_t>& body) {
  put_u32be(out, static_cast<std::uint32_t>(body.size()));
  // The CRC covers the chunk type and body but not the length just written, so it starts here.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put_u32be(out, crc32(out.data() + start, out.size() - start));
}

// zlib stream of stored (uncompressed) deflate blocks: the icons are made
// only when the bundle is made, so size does not matter and no zlib is needed.
std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& raw) {
  // zlib header: deflate with a 32 KB window; 0x7801 is a multiple of 31, as the header check
  // requires.
  std::vector<std::uint8_t> out{0x78, 0x01};
  std::size_t pos = 0;
  // A do-while, so an empty input still gets one final block of length 0. A 70000-byte input
  // becomes a 65535-byte block and then a final 4465-byte one.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool final = pos + n == raw.size();
    out.push_back(final ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    // NLEN, the one's complement of LEN; both are little-endian, unlike the rest of the file.
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
               raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed bytes, stored big-endian with b in the high half, as zlib's
  // trailer requires.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_u32be(out, (b << 16) | a);
  return out;
}

struct Rgba {
  float r, g, b, a;
};

// The artwork, in units of the icon's side: a rounded indigo tile with three
// mixer faders. Returns the colour at (x, y).
Rgba artwork(float x, float y) {
  Rgba c{0, 0, 0, 0};
  // Rounded tile with a small margin.
  const float m = 0.06f;
  const float r = 0.2f;
  // Clamping gives the nearest point of the inner rectangle. At a corner, x = y = 0.1 clamps to
  // 0.26, which is about 0.226 away, more than r, so that point is transparent.
  const float cx = std::clamp(x, m + r, 1 - m - r);
  const float cy = std::clamp(y, m + r, 1 - m - r);
  if (x < m || x > 1 - m || y < m || y > 1 - m || std::hypot(x - cx, y - cy) > r) return c;
  c = {0.25f, 0.24f, 0.62f, 1};
  const float tracks[3] = {0.32f, 0.5f, 0.68f};
  const float knobs[3] = {0.60f, 0.36f, 0.50f};
  // Later tests overwrite earlier ones: a knob covers its track.
  for (int i = 0; i < 3; ++i) {
    if (std::abs(x - tracks[i]) < 0.025f && y > 0.24f && y < 0.76f) c = {0.72f, 0.72f, 0.9f, 1};
    if (std::hypot(x - tracks[i], y - knobs[i]) < 0.075f) c = {1, 1, 1, 1};
  }
  return c;
}

std::vector<std::uint8_t> render_png(std::uint32_t side) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> raw;
  // Each row is one filter byte plus four bytes per pixel.
  raw.reserve(static_cast<std::size_t>(side) * (side * 4 + 1));
  for (std::uint32_t py = 0; py < side; ++py) {
    raw.push_back(0);  // filter: none
    for (std::uint32_t px = 0; px < side; ++px) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Rgba c = artwork((static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples) /
                                     static_cast<float>(side),
                                 (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples) /
                                     static_cast<float>(side));
          // Colours are weighted by alpha and later divided by the summed alpha, so a half-covered
          // edge pixel keeps the tile's colour. Only its alpha drops: 8 of 16 samples gives
          // lround(127.5) = 128.
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      const auto to_byte = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
      // A pixel with no covered sample would divide by zero; it is written as 0, 0, 0, 0 instead.
      const float inv = a > 0 ? 1 / a : 0;
      raw.push_back(to_byte(r * inv));
      raw.push_back(to_byte(g * inv));
      raw.push_back(to_byte(b * inv));
      raw.push_back(to_byte(a / (kSamples * kSamples)));
    }
  }
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_u32be(ihdr, side);
  put_u32be(ihdr, side);
  // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace methods all 0.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", {});
  return png;
}

// An ICNS file holding the PNG renditions macOS looks for.
std::vector<std::uint8_t> render_icns() {
  // Each entry is a four-byte type and a length that counts its own 8-byte header, as does the
  // file's length.
  const struct {
    const char* type;
    std::uint32_t side;
  } entries[] = {{"icp5", 32}, {"ic07", 128}, {"ic08", 256}};
  std::vector<std::uint8_t> body;
  for (const auto& e : entries) {
    const std::vector<std::uint8_t> png = render_png(e.side);
    body.insert(body.end(), e.type, e.type + 4);
    put_u32be(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  std::vector<std::uint8_t> out{'i', 'c', 'n', 's'};
  put_u32be(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- folders -------------------------------------------------------------

bool usable_dir_text(const std::optional<std::string>& s) {
  // Only absolute paths count; unset, empty or relative values are treated as absent.
  return s && !s->empty() && s->front() == '/';
}

// Turns make_private_dir's optional-plus-error result into a FolderResult.
FolderResult private_dir(const std::filesystem::path& dir, uid_t uid, const platform::WayRules& rules) {
  std::string error;
  auto made = platform::make_private_dir(dir, uid, error, rules);
  if (!made) return {std::nullopt, std::move(error)};
  return {std::move(*made), {}};
}

}  // namespace

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = "Quilvo";
  c.executable_name = "quilvo";
  // 1.0.2 with no pre-release or build metadata.
  c.version = Version{1, 0, 2, {}, {}};
  c.identifier = "com.morrant.quilvo";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};
  c.plugins = nlohmann::json::object();
  const UpdateSettings updates = built_in_update_settings();
  // A one-element endpoints array, read by update_endpoint() as the first entry, plus the public
  // key text.
  c.plugins["updater"] = {{"endpoints", nlohmann::json::array({updates.endpoint})}, {"pubkey", updates.pubkey}};
  c.package_name = "quilvo";
  c.authors = "Morrant";
  c.description = "Quilvo - a per-application volume mixer for the menu bar";
  return c;
}

PackageInfo package_info(const AppConfig& config) {
  return {config.product_name, config.version, config.authors, config.description, config.package_name};
}

// The names match c.icons; "128x128@2x" is the 256-pixel rendition. Any other name gives none.
std::optional<std::vector<std::uint8_t>> icon_data(std::string_view icon) {
  if (icon == "icons/32x32.png") return render_png(32);
  if (icon == "icons/128x128.png") return render_png(128);
  if (icon == "icons/128x128@2x.png") return render_png(256);
  if (icon == "icons/icon.icns") return render_icns();
  return std::nullopt;
}

std::vector<std::vector<std::uint8_t>> window_icon_images() {
  std::vector<std::vector<std::uint8_t>> images;
  // Only the 32- and 128-pixel PNGs go to the window.
  for (const char* name : {"icons/32x32.png", "icons/128x128.png"})
    if (auto png = icon_data(name)) images.push_back(std::move(*png));
  return images;
}

FolderEnv FolderEnv::from_process() {
  FolderEnv env;
  const auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  env.xdg_data_home = get("XDG_DATA_HOME");
  env.home = get("HOME");
  env.tmpdir = get("TMPDIR");
  // The effective uid, the one that owns whatever this process creates.
  env.uid = ::geteuid();
  // When HOME is missing or not absolute, the password database is asked instead. sysconf may
  // return -1, hence the 16384-byte fallback buffer.
  if (!usable_dir_text(env.home)) {
    env.home.reset();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(env.uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      env.home = std::string(found->pw_dir);
  }
  return env;
}

// The lasting folder is tried first: XDG_DATA_HOME/<identifier>, else
// HOME/.local/share/<identifier>. If make_user_dir refuses it, its reason is kept, and the
// temporary places are tried in order.
FolderResult resolve_settings_dir(const AppConfig& config, const FolderEnv& env) {
  // Relative values are ignored, as the XDG base-directory rules ask.
  std::optional<std::filesystem::path> lasting;
  if (usable_dir_text(env.xdg_data_home))
    lasting = std::filesystem::path(*env.xdg_data_home) / config.identifier;
  else if (usable_dir_text(env.home))
    lasting = std::filesystem::path(*env.home) / ".local" / "share" / config.identifier;
  std::string refused;
  if (lasting) {
    // A folder another user owns or can write would let them hold the
    // instance's lock, or plant links where settings and lock are written.
    if (auto made = platform::make_user_dir(*lasting, env.uid, refused, env.rules)) return {std::move(*made), {}};
  }
  // Another user who can rename entries in the temporary folder could swap
  // ours for theirs mid-run and read every later save: such a place is
  // passed over, however private the folder in it.
  std::vector<std::pair<std::filesystem::path, std::string>> places;  // each with its name in the log
  if (usable_dir_text(env.tmpdir)) places.emplace_back(*env.tmpdir, "TMPDIR");
  // The system temporary folder is skipped only when TMPDIR names exactly the same path, so one
  // place is not checked twice.
  if (places.empty() || places.front().first != env.system_tmp)
    places.emplace_back(env.system_tmp, env.system_tmp.string());
  // Joins with "; ", leaving out an empty side, so no stray separators appear.
  const auto join = [](const std::string& a, const std::string& b) {
    return a.empty() ? b : b.empty() ? a : a + "; " + b;
  };
  std::string passed_over;
  for (const auto& [place, name] : places) {
    std::string why;
    const auto checked = platform::check_shared_place(place, env.uid, why, env.rules);
    if (!checked) {
      passed_over = join(passed_over, name + " refused: " + why);
      continue;
    }
    // A per-user name, e.g. "<identifier>-1000" for uid 1000.
    FolderResult dir = private_dir(*checked / (config.identifier + "-" + std::to_string(env.uid)), env.uid, env.rules);
    dir.temporary = true;
    dir.refused = refused;
    dir.temp_place = *checked;
    dir.passed_over = passed_over;
    // The first place that passes the check decides the result, even when the folder cannot be
    // made there; a later place is not tried.
    if (!dir) dir.error = join(join(refused, passed_over), dir.error);
    return dir;
  }
  // Neither the lasting folder nor any temporary place could be used.
  FolderResult none{std::nullopt, join(refused, passed_over)};
  none.temporary = true;
  none.refused = refused;
  none.passed_over = passed_over;
  return none;
}

}  // namespace quilvo
