// The readers of outside input: minisign keys and signatures, the manifest,
// and update archives.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "quilvo/modules/manifest.hpp"
#include "quilvo/modules/minisign.hpp"
#include "update_fixture.hpp"

namespace quilvo::modules::test {
namespace {

MinisignPublicKey good_key() {
  auto k = parse_public_key_base64(material().good.pub_base64);
  EXPECT_TRUE(k) << k.error;
  return k.key.value_or(MinisignPublicKey{});
}

TEST(Minisign, VerifiesLegacyAndPrehashedSignatures) {
  const Bytes data = bytes_of("the archive");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string file = sign_file_text(material().good, data, legacy);
    auto sig = parse_signature_file(file);
    ASSERT_TRUE(sig) << sig.error;
    EXPECT_EQ(sig.signature->prehashed, !legacy);
    EXPECT_EQ(verify_minisign(good_key(), *sig.signature, data), std::nullopt);
    EXPECT_EQ(verify_minisign(good_key(), *sig.signature, bytes_of("the archivf")),
              std::optional<std::string>("signature verification failed"));

    auto altered = *sig.signature;
    altered.trusted_comment += "x";
    EXPECT_EQ(verify_minisign(good_key(), altered, data),
              std::optional<std::string>("trusted comment signature verification failed"));

    // CRLF line ends are read too.
    std::string crlf;
    for (char ch : file) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_TRUE(parse_signature_file(crlf));
  }
  auto other = parse_signature_file(sign_file_text(material().other, data));
  ASSERT_TRUE(other);
  const auto err = verify_minisign(good_key(), *other.signature, data);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("does not match the public key " + key_id_text(good_key().key_id)), std::string::npos);
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
  const std::string good = sign_file_text(material().good, bytes_of("x"));
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < good.size();) {
    const auto nl = good.find('\n', pos);
    lines.push_back(good.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  const auto join = [](std::initializer_list<std::string> l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
  };
  for (const std::string& bad : {
           std::string(), std::string("garbage"), join({lines[0], lines[1], lines[2]}),
           join({lines[0], lines[1], lines[2], lines[3], lines[3]}),
           join({"comment: x", lines[1], lines[2], lines[3]}),     // no "untrusted comment: "
           join({lines[0], lines[1], "comment: x", lines[3]}),     // no "trusted comment: "
           join({lines[0], "RUQ!!!!", lines[2], lines[3]}),        // not base64
           join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}),
           join({lines[0], "RXg" + lines[1].substr(3), lines[2], lines[3]}),  // unknown algorithm
           join({lines[0], lines[1], lines[2], lines[3].substr(0, 20)}),
           std::string(20000, 'A'),
       }) {
    EXPECT_FALSE(parse_signature_file(bad)) << bad;
  }
  EXPECT_FALSE(parse_signature_base64("not base64!"));
  for (const char* bad : {"", "AAAA", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo=", "!!"}) {
    EXPECT_FALSE(parse_public_key_base64(bad)) << bad;
  }
  EXPECT_TRUE(parse_public_key_file(text_of(material().good.pub)));
}

TEST(Manifest, ReadsOurFormAndRefusesTheRest) {
  const std::string sig = sign(material().good, bytes_of("x"));
  const std::string p = current_platform();
  const auto doc = [&](const std::string& version_part, const std::string& entry) {
    return "{" + version_part + R"(,"platforms":{")" + p + "\":" + entry + "}}";
  };
  const std::string entry = R"({"url":"https://h/q.tar.gz","signature":")" + sig + "\"}";

  auto ok = parse_manifest(doc(R"("version":"1.0.3","notes":"ignored")", entry), p);
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_EQ(ok.manifest->version_text, "1.0.3");
  ASSERT_TRUE(ok.manifest->entry);
  EXPECT_EQ(ok.manifest->entry->url, "https://h/q.tar.gz");
  EXPECT_FALSE(parse_manifest(doc(R"("version":"1.0.3")", entry), "linux-other").manifest->entry);

  for (const std::string& bad : {
           doc(R"("version":"v1.0.3")", entry), doc(R"("version":1)", entry), doc(R"("x":1)", entry),
           doc(R"("version":"1.0.3","version":"1.0.4")", entry),
           doc(R"("version":"1.0.3")", R"({"url":"http://h/q.tar.gz","signature":")" + sig + "\"}"),
           doc(R"("version":"1.0.3")", R"({"url":"https://h/q.tar.gz"})"),
           doc(R"("version":"1.0.3")", R"({"url":"https://h/q.tar.gz","signature":"AAAA"})"),
           doc(R"("version":"1.0.3")", "[]"), std::string(R"({"version":"1.0.3"})"), std::string("[1]"),
           std::string(""), doc(R"("version":"1.0.3")", entry) + "x", std::string(70000, ' ') + "{}",
       }) {
    EXPECT_FALSE(parse_manifest(bad, p)) << bad.substr(0, 200);
  }
}

// Everything under `root`: a file with what it holds, a link with its
// target, a folder as "/".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
               : e.is_regular_file() ? text_of(e.path())
                                     : "/";
  }
  return out;
}

// A prefix as cmake --install lays it out, beside another program's files:
// the installed executable says "old".
struct Prefix {
  fs::path root;
  fs::path bundle;
  explicit Prefix(const fs::path& at) : root(at), bundle(at / "lib" / "quilvo") {
    write_file(bundle / "quilvo", bytes_of("old"), fs::perms(0755));
    fs::create_directories(root / "bin");
    fs::create_symlink("../lib/quilvo/quilvo", root / "bin" / "quilvo");
    write_file(root / "bin" / "other-tool", bytes_of("other"), fs::perms(0755));
    write_file(root / "lib" / "other" / "libother.so", bytes_of("other"));
    write_file(root / "share" / "other" / "data", bytes_of("other"));
  }
  std::map<std::string, std::string> tree() const { return test::tree(root); }
};

TEST(BundleInstall, RefusesUnsafeOrIncompleteArchivesAndLeavesTheInstallationAlone) {
  using E = TarEntry;
  const E exe{"lib/quilvo/quilvo", E::File, "#!/bin/sh\n", 0755};
  struct Case {
    const char* name;
    Bytes archive;
    const char* error;
    std::vector<std::string> entries = {"quilvo"};  // what the program puts in its folder
  };
  Bytes truncated = bundle_archive("1.0.3");
  truncated.resize(truncated.size() / 2);
  const std::vector<Case> cases = {
      {"absolute path", make_tar_gz({exe, {"/tmp/quilvo-evil", E::File, "x"}}), "leaves the bundle"},
      {"dot-dot", make_tar_gz({exe, {"../evil", E::File, "x"}}), "leaves the bundle"},
      {"inner dot-dot", make_tar_gz({exe, {"lib/quilvo/../../../evil", E::File, "x"}}), "leaves the bundle"},
      {"absolute link", make_tar_gz({exe, {"lib/quilvo/passwd", E::Symlink, "/etc/passwd"}}), "leaves its folder"},
      {"climbing link", make_tar_gz({exe, {"lib/quilvo/up", E::Symlink, "../../x"}}), "leaves its folder"},
      {"hard link out", make_tar_gz({exe, {"lib/quilvo/h", E::Hardlink, "../x"}}), "leaves the bundle"},
      {"hard link to the rest of the archive",
       make_tar_gz({exe, {"share/x", E::File, "x"}, {"lib/quilvo/h", E::Hardlink, "share/x"}}), "leaves the bundle"},
      {"device", make_tar_gz({exe, {"dev/null", E::CharDevice, ""}}), "is not a file, folder or link"},
      {"fifo", make_tar_gz({exe, {"pipe", E::Fifo, ""}}), "is not a file, folder or link"},
      {"no folder of the program's", make_tar_gz({{"bin/quilvo", E::File, "x", 0755}}), "holds no folder lib/quilvo"},
      {"the folder a link", make_tar_gz({{"lib/real/quilvo", E::File, "x", 0755}, {"lib/quilvo", E::Symlink, "real"}}),
       "holds no folder lib/quilvo"},
      {"a folder above it a link",
       make_tar_gz({{"real/quilvo/quilvo", E::File, "x", 0755}, {"lib", E::Symlink, "real"}}),
       "holds no folder lib/quilvo"},
      {"no executable", make_tar_gz({{"lib/quilvo/x", E::File, "x"}}), "holds no executable lib/quilvo/quilvo"},
      {"executable not executable", make_tar_gz({{"lib/quilvo/quilvo", E::File, "x", 0644}}), "holds no executable"},
      {"not an archive", bytes_of("plain text, not gzip"), "update archive"},
      {"truncated", truncated, "truncated gzip input"},
      // The folder must hold what the program puts there and nothing else,
      // or the next update would refuse it.
      {"a file the program does not put there", make_tar_gz({exe, {"lib/quilvo/README.txt", E::File, "x"}}),
       "the update archive's lib/quilvo holds \"README.txt\", which the program does not put there"},
      {"a hard link to the executable",
       make_tar_gz({exe, {"lib/quilvo/quilvo-copy", E::Hardlink, "lib/quilvo/quilvo"}}), "holds \"quilvo-copy\""},
      {"a deep folder", make_tar_gz({exe, {"lib/quilvo/a/b/c/d/e", E::File, "x"}}), "holds \"a\""},
      {"one of the program's files a link", make_tar_gz({exe, {"lib/quilvo/libq.so", E::Symlink, "quilvo"}}),
       "the update archive's lib/quilvo/libq.so is not a regular file", {"quilvo", "libq.so"}},
      {"one of the program's files a folder", make_tar_gz({exe, {"lib/quilvo/libq.so/x", E::File, "x"}}),
       "lib/quilvo/libq.so is not a regular file", {"quilvo", "libq.so"}},
      {"one of the program's files missing", make_tar_gz({exe}), "the update archive holds no lib/quilvo/libq.so",
       {"quilvo", "libq.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const Prefix prefix(d.path());
    const auto before = prefix.tree();
    BundleLayout layout;
    layout.entries = c.entries;
    const auto err = install_bundle(c.archive, prefix.bundle, layout);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    EXPECT_EQ(prefix.tree(), before);  // no private folder left behind either
    EXPECT_FALSE(fs::exists("/tmp/quilvo-evil"));
  }
}

// Only a folder of the program's own is replaced: the executable's folder
// in an older layout, a build tree or a folder holding what others put there
// are refused, in one line, and left as they are.
TEST(BundleInstall, RefusesAFolderThatIsNotTheProgramsOwn) {
  const Bytes archive = bundle_archive("1.0.3");
  const struct {
    const char* name;
    const char* folder;                 // relative to the prefix
    std::vector<std::string> beside;    // what else lies in it
    const char* error;
  } cases[] = {
      {"installed under bin", "bin", {"other-tool"}, "is not one of its own (<prefix>/lib/quilvo, as cmake --install"},
      {"alone under bin", "bin", {}, "is not one of its own"},
      {"a build tree", "build/apps/desktop", {"CMakeFiles/x", "quilvo_probe"}, "is not one of its own"},
      {"its folder with a file of someone else's", "lib/quilvo", {"notes.txt"},
       "holds \"notes.txt\", which the program did not put there: it is not replaced"},
      {"its folder with a folder of someone else's", "lib/quilvo", {"plugins/x.so"}, "holds \"plugins\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const auto folder = d.path() / c.folder;
    write_file(folder / "quilvo", bytes_of("old"), fs::perms(0755));
    for (const auto& other : c.beside) write_file(folder / other, bytes_of("not the program's"));
    write_file(d.path() / "share" / "other" / "data", bytes_of("other"));
    const auto before = tree(d.path());
    const auto err = install_bundle(archive, bundle_dir_for_executable(folder / "quilvo"));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    EXPECT_EQ(err->find('\n'), std::string::npos) << *err;
    EXPECT_EQ(tree(d.path()), before);
  }
}

TEST(BundleInstall, SwapsInTheArchivesFolderOfTheProgramAndLeavesTheRestOfThePrefix) {
  using E = TarEntry;
  TempDir d;
  const Prefix prefix(d.path());
  fs::permissions(prefix.bundle, fs::perms(0755));
  auto expected = prefix.tree();
  const auto archive = make_tar_gz({
      {"./", E::Dir, "", 0755},
      {"bin/quilvo", E::Symlink, "../lib/quilvo/quilvo"},  // as cmake --install lays it out
      {"share/other/data", E::File, "the archive's"},      // not the program's: never taken
      {"lib/quilvo/quilvo", E::File, "new", 04777},
      {"lib/quilvo/libq.so.1", E::File, "lib"},
      {"lib/quilvo/libq.copy", E::Hardlink, "lib/quilvo/libq.so.1"},
  });
  BundleLayout layout;
  layout.entries = {"quilvo", "libq.so.1", "libq.copy"};
  // Installed through the link, as bin/quilvo starts it.
  ASSERT_EQ(install_bundle(archive, bundle_dir_for_executable(prefix.root / "bin" / "quilvo"), layout), std::nullopt);
  expected["lib/quilvo/quilvo"] = "new";
  expected["lib/quilvo/libq.so.1"] = "lib";
  expected["lib/quilvo/libq.copy"] = "lib";
  EXPECT_EQ(prefix.tree(), expected);  // nothing else changed, no copy left behind
  EXPECT_EQ(text_of(prefix.root / "bin" / "quilvo"), "new");
  EXPECT_EQ(fs::status(prefix.bundle).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(prefix.bundle / "quilvo").permissions(), fs::perms(0755));  // no set-id, no world write
}

// Runs `body` in a forked child as an ordinary user (nobody, when the tests
// run as root, who could write everywhere) and returns what it reported:
// empty when every check held.
std::string run_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      report = "cannot drop to uid 65534";
    } else {
      report = body();
    }
    if (report.empty() && ::geteuid() == 0) report = "still root";
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child did not end normally)";
  return report;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

TEST(BundleInstall, AFolderTheUserCannotWriteFailsAndLeavesNoCopy) {
  using E = TarEntry;
  const Bytes good = bundle_archive("1.0.3");
  // A read-only folder in the archive, and no executable: the failed
  // install must still clear its private folder.
  const Bytes read_only_no_exe = make_tar_gz({{"lib/quilvo/ro", E::Dir, "", 0555}, {"lib/quilvo/ro/x", E::File, "x"}});
  // A build whose folder holds a folder of its own beside the executable.
  BundleLayout with_doc;
  with_doc.entries = {"quilvo", "doc"};
  const std::string report = run_unprivileged([&]() -> std::string {
    TempDir d;
    std::string out;
    const struct {
      const char* name;
      const char* locked;  // relative to the case's prefix
      const Bytes* archive;
      const char* error;
    } cases[] = {
        {"parent folder read-only", "lib", &good, "cannot write the installation folder"},
        {"bundle folder read-only", "lib/quilvo", &good, "cannot write the installation folder"},
        {"inner folder read-only", "lib/quilvo/doc", &good, "cannot write the installation folder"},
        {"archive with a read-only folder fails", nullptr, &read_only_no_exe, "holds no executable"},
    };
    for (const auto& c : cases) {
      const auto root = d.path() / c.name;
      const auto bundle = root / "lib" / "quilvo";
      write_file(bundle / "quilvo", bytes_of("old"), fs::perms(0755));
      fs::create_directories(bundle / "doc");
      if (c.locked) fs::permissions(root / c.locked, fs::perms(0555));
      const auto err = install_bundle(*c.archive, bundle, with_doc);
      if (c.locked) fs::permissions(root / c.locked, fs::perms(0755));
      const std::string what = std::string(c.name) + ": ";
      if (!err || err->find(c.error) == std::string::npos) out += what + "error " + err.value_or("none") + "\n";
      if (text_of(bundle / "quilvo") != "old") out += what + "the bundle changed\n";
      if (names_in(root / "lib") != std::vector<std::string>{"quilvo"}) out += what + "a copy was left behind\n";
    }
    // A read-only folder an update would bring in is refused without a
    // copy left; read-only files it brings in do not stop the next update,
    // and neither leaves a copy.
    const auto root = d.path() / "two updates";
    const auto bundle = root / "lib" / "quilvo";
    write_file(bundle / "quilvo", bytes_of("old"), fs::perms(0755));
    const Bytes with_read_only_folder = make_tar_gz({{"lib/quilvo/quilvo", E::File, "new", 0755},
                                                     {"lib/quilvo/doc", E::Dir, "", 0555},
                                                     {"lib/quilvo/doc/readme", E::File, "r"}});
    const auto refused = install_bundle(with_read_only_folder, bundle, with_doc);
    if (!refused || refused->find("lib/quilvo/doc is not a regular file") == std::string::npos) {
      out += "read-only folder: error " + refused.value_or("none") + "\n";
    }
    if (names_in(root / "lib") != std::vector<std::string>{"quilvo"}) out += "a refused update left a copy behind\n";
    BundleLayout with_readme;
    with_readme.entries = {"quilvo", "readme"};
    const Bytes with_read_only =
        make_tar_gz({{"lib/quilvo/quilvo", E::File, "new", 0555}, {"lib/quilvo/readme", E::File, "r", 0444}});
    for (int round = 0; round < 2; ++round) {
      if (auto err = install_bundle(with_read_only, bundle, with_readme)) out += "update " + *err + "\n";
      if (names_in(root / "lib") != std::vector<std::string>{"quilvo"}) out += "an update left a copy behind\n";
    }
    if (text_of(bundle / "readme") != "r") out += "the update is not in place\n";
    return out;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace quilvo::modules::test
