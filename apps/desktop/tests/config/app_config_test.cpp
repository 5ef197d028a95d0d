#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quilvo/app_config.hpp"

namespace quilvo {
namespace {

namespace fs = std::filesystem;

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

std::string decode_base64(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(AppConfig, BuiltInValues) {
  const AppConfig c = make_app_config();
  EXPECT_EQ(c.product_name, "Quilvo");
  EXPECT_EQ(c.executable_name, "quilvo");
  EXPECT_EQ(c.identifier, "com.morrant.quilvo");
  EXPECT_EQ(c.package_name, "quilvo");
  EXPECT_EQ(c.authors, "Morrant");
  EXPECT_TRUE(c.description.starts_with("Quilvo "));
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns"}));
  // The version every reader shows, and it is the parse of its own text.
  EXPECT_EQ(c.version.to_string(), "1.0.2");
  EXPECT_EQ(parse_version("1.0.2").version, c.version);
  EXPECT_EQ(package_info(c).version.to_string(), "1.0.2");
  EXPECT_EQ(package_info(c).product_name, "Quilvo");

  // The updater entry has exactly two keys of the expected JSON types.
  ASSERT_TRUE(c.plugins.is_object());
  ASSERT_EQ(c.plugins.size(), 1u);
  const auto& updater = c.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_TRUE(updater.at("endpoints")[0].is_string());
  EXPECT_TRUE(updater.at("pubkey").is_string());
}

// The two build settings have the form the update client needs; an empty
// one never gets this far.
TEST(AppConfig, UpdateBuildSettings) {
  const AppConfig c = make_app_config();
  const std::string endpoint = c.plugins["updater"]["endpoints"][0];
  const std::string pubkey = c.plugins["updater"]["pubkey"];
  EXPECT_GT(endpoint.size(), std::string_view("https:///quilvo/latest.json").size()) << endpoint;
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/quilvo/latest.json")) << endpoint;

  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = decode_base64(pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string key_line = file.substr(nl + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  const std::string key = decode_base64(key_line);
  ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfig, IconDataMatchesTheListedFiles) {
  const AppConfig c = make_app_config();
  const std::uint32_t sides[] = {32, 128, 256};
  for (int i = 0; i < 3; ++i) {
    const auto png = icon_data(c.icons[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(png) << c.icons[static_cast<std::size_t>(i)];
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
    EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
    EXPECT_EQ(be32(*png, 16), sides[i]);
    EXPECT_EQ(be32(*png, 20), sides[i]);
  }
  const auto icns = icon_data("icons/icon.icns");
  ASSERT_TRUE(icns);
  EXPECT_EQ(std::string(icns->begin(), icns->begin() + 4), "icns");
  EXPECT_EQ(be32(*icns, 4), icns->size());
  // The entries tile the file exactly.
  std::size_t at = 8;
  int entries = 0;
  while (at + 8 <= icns->size()) {
    const std::uint32_t len = be32(*icns, at + 4);
    ASSERT_GE(len, 8u);
    at += len;
    ++entries;
  }
  EXPECT_EQ(at, icns->size());
  EXPECT_EQ(entries, 3);
  EXPECT_FALSE(icon_data("icons/other.png"));
}

// The group database saying that the test's own group, and only it, is the
// user's alone (the user's private group, umask 002's usual company).
bool own_group_alone(gid_t gid, uid_t uid) { return gid == ::getegid() && uid == ::geteuid(); }

// An entry of a POSIX access ACL, as the kernel keeps it.
struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id = 0xFFFFFFFFu;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// Sets `p`'s access ACL in its binary form (little-endian: version 2, then
// {tag, perm, id} each); false where the filesystem keeps none.
bool set_acl(const fs::path& p, std::initializer_list<AclEntry> entries) {
  std::string value;
  const auto put = [&value](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::setxattr(p.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quilvo-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.tmpdir = root_.string();
    env_.uid = ::geteuid();
    // The group database as a case says; by default no group is the user's
    // alone, so a group's write bit counts as another user's.
    env_.rules.group_is_users_alone = [](gid_t, uid_t) { return false; };
  }

  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path fallback() const { return root_ / ("com.morrant.quilvo-" + std::to_string(env_.uid)); }

  fs::path root_;
  FolderEnv env_;
  const AppConfig config_ = make_app_config();
};

TEST_F(SettingsDir, StandardPlaces) {
  const std::string r = root_.string();
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {std::nullopt, r + "/home/ann", r + "/home/ann/.local/share/com.morrant.quilvo"},
      {r + "/data/ann", r + "/home/ann", r + "/data/ann/com.morrant.quilvo"},
      {r + "/data/ann", std::nullopt, r + "/data/ann/com.morrant.quilvo"},
      {"", r + "/home/bob", r + "/home/bob/.local/share/com.morrant.quilvo"},
      {"relative/data", r + "/home/cy", r + "/home/cy/.local/share/com.morrant.quilvo"},  // relative: ignored
  };
  for (const auto& c : cases) {
    env_.xdg_data_home = c.xdg;
    env_.home = c.home;
    const FolderResult got = resolve_settings_dir(config_, env_);
    ASSERT_TRUE(got) << got.error;
    EXPECT_EQ(got.path->string(), c.want);
    EXPECT_FALSE(got.temporary);
    // Made now, as the instance's lock goes there before any save.
    struct stat st {};
    ASSERT_EQ(::lstat(c.want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(fallback()));  // nothing created for the standard places
}

// A settings folder another user could change is not used: it falls back to
// the temporary folder, saying why; one only we can change is used as it is,
// also by way of the user's own links and through folders only the user's
// private group can write.
TEST_F(SettingsDir, RefusesAUserFolderOthersCanChange) {
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  const auto folder = [](const fs::path& home) { return home / ".local/share/com.morrant.quilvo"; };
  const auto own_dir = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
  };
  // A folder of the user's with the access ACL given; a case whose ACL the
  // filesystem refuses is passed over.
  bool no_acls = false;
  const auto acl_dir = [&](const fs::path& p, std::initializer_list<AclEntry> acl) {
    own_dir(p, 0755);
    if (!set_acl(p, acl)) no_acls = true;
  };
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> plant;
    const char* blamed;  // the part of the path named in the refusal; none: used
    bool needs_root = false;
    const char* written = "";  // HOME as written, below the case's folder
    const char* used = ".local/share/com.morrant.quilvo";  // the folder used, below the case's folder
    bool group_alone = false;  // the test's own group is the user's alone
  } cases[] = {
      {"our own folder open to reading", [&](const fs::path& h) { own_dir(folder(h), 0755); }, nullptr},
      {"a home shared with everyone, sticky like /tmp", [&](const fs::path& h) { own_dir(h, 01777); }, nullptr},
      {"the folder writable by all", [&](const fs::path& h) { own_dir(folder(h), 0777); }, "com.morrant.quilvo"},
      {"the folder writable by its group, which has others in it",
       [&](const fs::path& h) { own_dir(folder(h), 0775); }, "com.morrant.quilvo"},
      {"a parent writable by all, not sticky",
       [&](const fs::path& h) { own_dir(h / ".local", 0777); }, ".local"},
      // Under umask 002 the user's tools make every folder writable by the
      // user's private group: no one else's.
      {"a parent writable by the user's private group",
       [&](const fs::path& h) { own_dir(h / ".local", 0775); }, nullptr, false, "",
       ".local/share/com.morrant.quilvo", true},
      {"the folder and its parents writable by the user's private group",
       [&](const fs::path& h) {
         for (const fs::path& p : {h / ".local", h / ".local/share", folder(h)}) own_dir(p, 0775);
       },
       nullptr, false, "", ".local/share/com.morrant.quilvo", true},
      {"a parent writable by its group, which has others in it",
       [&](const fs::path& h) { own_dir(h / ".local", 0775); }, ".local"},
      {"a parent writable by all, the group the user's alone",
       [&](const fs::path& h) { own_dir(h / ".local", 0777); }, ".local", false, "",
       ".local/share/com.morrant.quilvo", true},
      {"a parent writable by its group, another user's primary group",
       [&](const fs::path& h) {
         own_dir(h / ".local", 0775);
         (void)::chown((h / ".local").c_str(), ::geteuid(), nobody);
       },
       ".local", true, "", ".local/share/com.morrant.quilvo", true},
      // The user's own link to their folder elsewhere (another disk, a
      // dotfile manager's layout): the folder it leads to is held to the same
      // rules, and is the one used.
      {"a link of the user's own as the folder, to their folder elsewhere",
       [&](const fs::path& h) {
         own_dir(h / "disk/quilvo", 0700);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "disk/quilvo", folder(h));
       },
       nullptr, false, "", "disk/quilvo"},
      {"a link of the user's own as the folder, to a folder writable by all",
       [&](const fs::path& h) {
         own_dir(h / "disk/quilvo", 0777);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "disk/quilvo", folder(h));
       },
       "quilvo"},
      {"a link of the user's own as the folder, below a folder writable by all",
       [&](const fs::path& h) {
         own_dir(h / "disk/quilvo", 0700);
         ::chmod((h / "disk").c_str(), 0777);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "disk/quilvo", folder(h));
       },
       "disk"},
      {"a link of the user's own as the folder, to nothing",
       [&](const fs::path& h) {
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "nowhere", folder(h));
       },
       "com.morrant.quilvo"},
      {"a link of the user's own as the folder, to a file",
       [&](const fs::path& h) {
         own_dir(h / ".local/share", 0700);
         std::ofstream(h / "file") << "x";
         fs::create_symlink(h / "file", folder(h));
       },
       "file"},
      {"a link of another user's as the folder, to the user's folder",
       [&](const fs::path& h) {
         own_dir(h / "disk/quilvo", 0700);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "disk/quilvo", folder(h));
         (void)::lchown(folder(h).c_str(), nobody, nobody);
       },
       "com.morrant.quilvo", true},
      {"a link of the user's own as the folder, to another user's folder",
       [&](const fs::path& h) {
         own_dir(h / "disk/quilvo", 0700);
         (void)::chown((h / "disk/quilvo").c_str(), nobody, nobody);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "disk/quilvo", folder(h));
       },
       "quilvo", true},
      {"a link of the user's own as the folder, into another user's folder",
       [&](const fs::path& h) {
         own_dir(h / "theirs/quilvo", 0700);
         ::chmod((h / "theirs").c_str(), 0755);
         (void)::chown((h / "theirs").c_str(), nobody, nobody);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "theirs/quilvo", folder(h));
       },
       "theirs", true},
      {"the folder made first by another user",
       [&](const fs::path& h) {
         own_dir(folder(h), 0700);
         (void)::chown(folder(h).c_str(), nobody, nobody);
       },
       "com.morrant.quilvo", true},
      {"a parent made first by another user in a shared home",
       [&](const fs::path& h) {
         own_dir(h, 01777);
         own_dir(h / ".local", 0755);
         (void)::chown((h / ".local").c_str(), nobody, nobody);
       },
       ".local", true},
      {"a link of another user's on the way, to a folder of ours",
       [&](const fs::path& h) {
         own_dir(h, 01777);
         own_dir(h / "mine", 0700);
         fs::create_directory_symlink(h / "mine", h / ".local");
         (void)::lchown((h / ".local").c_str(), nobody, nobody);
       },
       ".local", true},
      // The folder used is the one checked: the path as written could lead
      // elsewhere once its owner swaps a part of it for a link.
      {"`..` past another user's folder in a shared home",
       [&](const fs::path& h) {
         own_dir(h, 01777);
         own_dir(h / "theirs", 0700);
         (void)::chown((h / "theirs").c_str(), nobody, nobody);
       },
       nullptr, true, "theirs/..", ".local/share/com.morrant.quilvo"},
      {"a link of the user's own as the home",
       [&](const fs::path& h) {
         own_dir(h / "real", 0700);
         fs::create_directory_symlink(h / "real", h / "link");
       },
       nullptr, false, "link", "real/.local/share/com.morrant.quilvo"},
      // An access ACL's named entries write through the group bits (the
      // ACL's mask): the entries, after the mask, say who writes.
      {"a parent whose access ACL lets another user write",
       [&](const fs::path& h) {
         acl_dir(h / ".local", {{kUserObj, 7}, {kUser, 7, nobody}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}});
       },
       ".local", false, "", ".local/share/com.morrant.quilvo", true},
      {"the folder, its access ACL letting another user write",
       [&](const fs::path& h) {
         acl_dir(folder(h), {{kUserObj, 7}, {kUser, 7, nobody}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}});
       },
       "com.morrant.quilvo", false, "", ".local/share/com.morrant.quilvo", true},
      {"the folder, its access ACL giving another user write the mask takes away",
       [&](const fs::path& h) {
         acl_dir(folder(h), {{kUserObj, 7}, {kUser, 7, nobody}, {kGroupObj, 5}, {kMask, 5}, {kOther, 5}});
       },
       nullptr},
      {"the folder, its access ACL letting the user's own entry write",
       [&](const fs::path& h) {
         acl_dir(folder(h), {{kUserObj, 7}, {kUser, 7, me}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}});
       },
       nullptr},
      {"a parent whose access ACL lets a group of the user's alone write",
       [&](const fs::path& h) {
         acl_dir(h / ".local", {{kUserObj, 7}, {kGroupObj, 5}, {kGroup, 7, my_group}, {kMask, 7}, {kOther, 5}});
       },
       nullptr, false, "", ".local/share/com.morrant.quilvo", true},
      {"a parent whose access ACL lets a group with others in it write",
       [&](const fs::path& h) {
         acl_dir(h / ".local", {{kUserObj, 7}, {kGroupObj, 5}, {kGroup, 7, nobody}, {kMask, 7}, {kOther, 5}});
       },
       ".local", false, "", ".local/share/com.morrant.quilvo", true},
      {"the folder, its access ACL letting its group, the user's alone, write",
       [&](const fs::path& h) {
         acl_dir(folder(h), {{kUserObj, 7}, {kUser, 5, nobody}, {kGroupObj, 7}, {kMask, 7}, {kOther, 5}});
       },
       nullptr, false, "", ".local/share/com.morrant.quilvo", true},
      {"the folder, its access ACL letting its group, with others in it, write",
       [&](const fs::path& h) {
         acl_dir(folder(h), {{kUserObj, 7}, {kUser, 5, nobody}, {kGroupObj, 7}, {kMask, 7}, {kOther, 5}});
       },
       "com.morrant.quilvo"},
      // Every link met while resolving is held to the first one's rule:
      // another user's link anywhere in the chain could be pointed at any of
      // the user's folders.
      {"a link of the user's own as the folder, through another user's link",
       [&](const fs::path& h) {
         own_dir(h / "disk/quilvo", 0700);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "disk", h / "theirs");
         (void)::lchown((h / "theirs").c_str(), nobody, nobody);
         fs::create_directory_symlink(h / "theirs/quilvo", folder(h));
       },
       "theirs", true},
      {"a link of the user's own as the folder, to a link of the user's, to another user's link",
       [&](const fs::path& h) {
         own_dir(h / "disk/quilvo", 0700);
         own_dir(h / ".local/share", 0700);
         fs::create_directory_symlink(h / "disk/quilvo", h / "theirs");
         (void)::lchown((h / "theirs").c_str(), nobody, nobody);
         fs::create_directory_symlink("theirs", h / "mine");
         fs::create_directory_symlink(h / "mine", folder(h));
       },
       "theirs", true},
  };
  const auto below = [](const fs::path& p, const char* name) { return *name ? p / name : p; };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    const fs::path home = root_ / ("home" + std::to_string(n++));
    no_acls = false;
    c.plant(home);
    if (no_acls) continue;
    env_.home = below(home, c.written).string();
    env_.rules.group_is_users_alone = [](gid_t, uid_t) { return false; };
    if (c.group_alone) env_.rules.group_is_users_alone = own_group_alone;
    const FolderResult got = resolve_settings_dir(config_, env_);
    ASSERT_TRUE(got) << got.error;
    EXPECT_FALSE(fs::exists(home / "nowhere"));  // nothing made through a link
    if (!c.blamed) {
      EXPECT_EQ(*got.path, home / c.used);
      EXPECT_FALSE(got.temporary);
      EXPECT_EQ(got.refused, "");
      continue;
    }
    EXPECT_EQ(*got.path, fallback());
    EXPECT_TRUE(got.temporary);
    EXPECT_NE(got.refused.find(std::string("/") + c.blamed + " "), std::string::npos) << got.refused;
  }
}

// The parts of the resolved path are read as they are when checked, links
// not followed: a part swapped for a link after resolving (by whoever could
// swap it) is refused, never used by way of the link, even when the link
// leads to a folder that would pass.
TEST_F(SettingsDir, APartSwappedForALinkAfterResolvingIsNotUsed) {
  const auto folder = [](const fs::path& home) { return home / ".local/share/com.morrant.quilvo"; };
  struct Case {
    const char* what;
    const char* swapped;  // below the case's home
    bool linked = false;  // the settings folder a link of the user's own to <home>/disk/quilvo
  } cases[] = {
      {"the home", ""},
      {"a parent", ".local"},
      {"the folder's own parent", ".local/share"},
      {"a folder above a linked folder's target", "disk", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path case_dir = root_ / ("case" + std::to_string(n++));
    const fs::path home = case_dir / "home";
    fs::create_directories(home / ".local/share");
    if (c.linked) {
      fs::create_directories(home / "disk/quilvo");
      ::chmod((home / "disk/quilvo").c_str(), 0700);
      fs::create_directory_symlink(home / "disk/quilvo", folder(home));
    }
    const fs::path part = *c.swapped ? home / c.swapped : home;
    bool swapped = false;
    env_.home = home.string();
    env_.rules.after_resolve = [&](const fs::path& resolved) {
      const auto rest = resolved.lexically_relative(part);
      if (swapped || rest.empty() || *rest.begin() == "..") return;
      // The same folder, now by way of a link in its place.
      fs::rename(part, case_dir / "moved");
      fs::create_directory_symlink(case_dir / "moved", part);
      swapped = true;
    };
    const FolderResult got = resolve_settings_dir(config_, env_);
    env_.rules.after_resolve = nullptr;
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(got) << got.error;
    EXPECT_EQ(*got.path, fallback());
    EXPECT_NE(got.refused.find(part.string() + " is not a directory"), std::string::npos) << got.refused;
    fs::remove_all(fallback());
  }
}

TEST_F(SettingsDir, NoHomeFallsBackToAPrivateFolderOfThisUser) {
  for (const auto& home : {std::optional<std::string>{}, std::optional<std::string>{""},
                           std::optional<std::string>{"not/absolute"}}) {
    env_.home = home;
    const FolderResult r = resolve_settings_dir(config_, env_);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(*r.path, fallback());
    struct stat st {};
    ASSERT_EQ(::lstat(fallback().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, env_.uid);
  }
}

TEST_F(SettingsDir, ExactModeDespiteUmask) {
  const mode_t old = ::umask(0777);
  const FolderResult r = resolve_settings_dir(config_, env_);
  ::umask(old);
  ASSERT_TRUE(r) << r.error;
  struct stat st {};
  ASSERT_EQ(::stat(fallback().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsDir, RefusesAFallbackFolderThatIsNotSafelyOurs) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  const std::function<void()> traps[] = {
      [&] { fs::create_directory_symlink(elsewhere, fallback()); },
      [&] { std::ofstream(fallback()) << "x"; },
      [&] {
        fs::create_directory(fallback());
        fs::permissions(fallback(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                        fs::perms::others_exec);
      },
      [&] {
        fs::create_directory(fallback());
        fs::permissions(fallback(), fs::perms::owner_all | fs::perms::others_write);
      },
  };
  for (const auto& trap : traps) {
    fs::remove_all(fallback());
    trap();
    const FolderResult r = resolve_settings_dir(config_, env_);
    EXPECT_FALSE(r) << r.path->string();
    EXPECT_FALSE(r.error.empty());
  }

  // Owned by another user: the same folder checked for a different uid.
  fs::remove_all(fallback());
  ASSERT_TRUE(resolve_settings_dir(config_, env_));
  FolderEnv other = env_;
  other.uid = env_.uid + 1;
  fs::rename(fallback(), root_ / ("com.morrant.quilvo-" + std::to_string(other.uid)));
  const FolderResult r = resolve_settings_dir(config_, other);
  EXPECT_FALSE(r);
  EXPECT_NE(r.error.find("owned by another user"), std::string::npos) << r.error;

  // Our own private folder from an earlier run is reused.
  ASSERT_TRUE(resolve_settings_dir(config_, env_));
  EXPECT_TRUE(resolve_settings_dir(config_, env_));
}

// The fall-back folder is no safer than the temporary folder it lies in:
// another user who can rename entries there could swap it for one of theirs
// mid-run. $TMPDIR is used only when no one but the user and root can change
// it or anything above it; else the system's temporary folder, and the
// result says why $TMPDIR was passed over. The planted "other user" is
// 65534: the tests run as root, which counts as safe like the user.
TEST_F(SettingsDir, TheFallBackGoesOnlyToATemporaryFolderNoOtherUserCanChange) {
  const bool root = ::geteuid() == 0;
  const uid_t other = 65534;
  const fs::path system_tmp = root_ / "system-tmp";
  fs::create_directory(system_tmp);
  ASSERT_EQ(::chmod(system_tmp.c_str(), 01777), 0);
  const auto dir = [](const fs::path& p, mode_t mode, std::optional<uid_t> owner = std::nullopt) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    if (owner) (void)::chown(p.c_str(), *owner, *owner);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmpdir)> plant;  // TMPDIR is <case folder>/tmp
    const char* blamed;  // what the refusal names ("tmp", "above"), and why; none: TMPDIR serves
    bool needs_root = false;
    uid_t uid = 0;  // the user, when not the test's own
    const char* written = "tmp";  // TMPDIR as written, below the case's folder
    const char* used = "tmp";     // the folder that serves, below the case's folder
    bool group_alone = false;     // the test's own group is the user's alone
  } cases[] = {
      {"private, the user's own", [&](const fs::path& t) { dir(t, 0700); }, nullptr},
      {"shared and sticky, root's own", [&](const fs::path& t) { dir(t, 01777); }, nullptr},
      {"open to reading only", [&](const fs::path& t) { dir(t, 0755); }, nullptr},
      {"writable by all, not sticky", [&](const fs::path& t) { dir(t, 0777); }, "/tmp can be written by other users"},
      {"writable by its group, not sticky", [&](const fs::path& t) { dir(t, 0770); },
       "/tmp can be written by other users"},
      {"writable by its group, the user's alone", [&](const fs::path& t) { dir(t, 0770); }, nullptr, false, 0, "tmp",
       "tmp", true},
      {"a folder above writable by all, not sticky",
       [&](const fs::path& t) {
         dir(t, 0700);
         ::chmod(t.parent_path().c_str(), 0777);
       },
       " can be written by other users"},
      {"missing", [](const fs::path&) {}, "/tmp: No such file or directory"},
      {"a file", [](const fs::path& t) { std::ofstream(t) << "x"; }, "/tmp is not a directory"},
      {"sticky, but another user's", [&](const fs::path& t) { dir(t, 01777, other); },
       "/tmp is owned by another user", true},
      {"private, but another user's", [&](const fs::path& t) { dir(t, 0700, other); },
       "/tmp is owned by another user", true},
      {"a link of another user's to a private folder",
       [&](const fs::path& t) {
         dir(t.parent_path() / "real", 0700);
         fs::create_directory_symlink(t.parent_path() / "real", t);
         (void)::lchown(t.c_str(), other, other);
       },
       "/tmp is a link of another user", true},
      {"sticky and shared, the user's own (the user not root)",
       [&](const fs::path& t) {
         dir(t, 01777, other);
         dir(t / ("com.morrant.quilvo-" + std::to_string(other)), 0700, other);
       },
       nullptr, true, other},
      // What serves is the folder checked, never the path as written, which
      // could lead elsewhere once another user swaps a part of it for a link.
      {"sticky, root's own, reached by `..` past another user's folder",
       [&](const fs::path& t) {
         dir(t, 01777);
         dir(t / "theirs", 0700, other);
       },
       nullptr, true, 0, "tmp/theirs/.."},
      {"reached through a link of the user's own",
       [&](const fs::path& t) {
         dir(t.parent_path() / "real", 0700);
         fs::create_directory_symlink(t.parent_path() / "real", t);
       },
       nullptr, false, 0, "tmp", "real"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    const fs::path folder = root_ / ("case" + std::to_string(n++));
    const fs::path tmpdir = folder / "tmp";
    fs::create_directories(folder);
    c.plant(tmpdir);
    FolderEnv env = env_;
    env.tmpdir = (folder / c.written).string();
    env.system_tmp = system_tmp;
    if (c.uid != 0) env.uid = c.uid;
    if (c.group_alone) env.rules.group_is_users_alone = own_group_alone;
    const std::string name = "com.morrant.quilvo-" + std::to_string(env.uid);
    const FolderResult got = resolve_settings_dir(config_, env);
    ASSERT_TRUE(got) << got.error;
    EXPECT_TRUE(got.temporary);
    if (!c.blamed) {
      EXPECT_EQ(*got.path, folder / c.used / name);
      EXPECT_EQ(got.temp_place, folder / c.used);
      EXPECT_EQ(got.passed_over, "");
      continue;
    }
    EXPECT_EQ(*got.path, system_tmp / name);
    EXPECT_EQ(got.temp_place, system_tmp);
    EXPECT_TRUE(got.passed_over.starts_with("TMPDIR refused: ")) << got.passed_over;
    EXPECT_NE(got.passed_over.find(c.blamed), std::string::npos) << got.passed_over;
    fs::remove_all(system_tmp / name);
  }
}

// When the per-user folder cannot be had, the fresh folder goes to the place
// that was found safe; with no safe place there is none, and both refusals
// are said.
TEST_F(SettingsDir, WhereTheFallBackFailsTheSafePlaceIsStillNamed) {
  const fs::path system_tmp = root_ / "system-tmp";
  const fs::path tmpdir = root_ / "tmp";
  for (const fs::path& p : {system_tmp, tmpdir}) fs::create_directory(p);
  const std::string name = "com.morrant.quilvo-" + std::to_string(env_.uid);
  env_.tmpdir = tmpdir.string();
  env_.system_tmp = system_tmp;
  const struct {
    const char* what;
    mode_t tmpdir_mode, system_mode;
    std::optional<fs::path> place;  // where the fresh folder is to go
  } cases[] = {
      {"TMPDIR safe, its per-user name taken", 0700, 01777, tmpdir},
      {"TMPDIR passed over, the system's per-user name taken", 0777, 01777, system_tmp},
      {"neither safe", 0777, 0777, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(tmpdir.c_str(), c.tmpdir_mode);
    ::chmod(system_tmp.c_str(), c.system_mode);
    for (const fs::path& p : {tmpdir, system_tmp}) std::ofstream(p / name) << "taken\n";
    const FolderResult got = resolve_settings_dir(config_, env_);
    EXPECT_FALSE(got);
    EXPECT_EQ(got.temp_place, c.place);
    if (!c.place) {
      EXPECT_EQ(got.error, "TMPDIR refused: " + tmpdir.string() + " can be written by other users; " +
                               system_tmp.string() + " refused: " + system_tmp.string() +
                               " can be written by other users");
    } else {
      EXPECT_NE(got.error.find(*c.place / name), std::string::npos) << got.error;
    }
  }
}

TEST(FolderEnv, FromProcessPrefersHomeVariable) {
  const char* home = std::getenv("HOME");
  const FolderEnv env = FolderEnv::from_process();
  EXPECT_EQ(env.uid, ::geteuid());
  if (home && home[0] == '/') EXPECT_EQ(env.home, std::string(home));
  else EXPECT_TRUE(!env.home || env.home->starts_with("/"));
}

}  // namespace
}  // namespace quilvo
