// The readers of outside input: minisign keys and signatures, the manifest,
// and update archives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <thread>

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

// An install's private folder beside the program's, its random part shown
// as "*".
std::string shown(const std::string& path) {
  static const std::regex staging(R"(\.quilvo\.update-[A-Za-z0-9]{6})");
  return std::regex_replace(path, staging, ".quilvo.update-*");
}

// Seams that note each flush and rename an install makes, as paths in the
// prefix, and check after each rename that the executable is there. The
// exchange is refused with `refuse` when set; the step named `fail` fails
// with EIO.
struct Recorder {
  fs::path root;
  fs::path exe;
  int refuse = 0;
  std::string fail;
  std::vector<std::string> steps;

  Recorder(const fs::path& prefix, int refuse_exchange = 0, std::string failing = {})
      : root(fs::canonical(prefix)), exe(root / "lib" / "quilvo" / "quilvo"), refuse(refuse_exchange),
        fail(std::move(failing)) {}

  std::string at(int dir, const char* name) const {
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(dir));
    if (name != nullptr) p /= name;
    return shown(p.lexically_relative(root).string());
  }
  // Notes `step`; false (errno set) when it is to fail.
  bool note(std::string step, int refused = 0) {
    steps.push_back(step);
    if (refused != 0 || step == fail) {
      errno = refused != 0 ? refused : EIO;
      return false;
    }
    return true;
  }
  InstallSeams seams() {
    InstallSeams s;
    s.rename = [this](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
      const bool exchange = (flags & RENAME_EXCHANGE) != 0;
      if (!note((exchange ? "exchange " : "rename ") + at(from_dir, from) + " " + at(to_dir, to),
                exchange ? refuse : 0)) {
        return -1;
      }
      const int rc = ::renameat2(from_dir, from, to_dir, to, flags);
      if (rc == 0 && ::access(exe.c_str(), X_OK) != 0) steps.push_back("the executable is missing");
      return rc;
    };
    s.flush = [this](int fd) { return note("flush " + at(fd, nullptr)) ? ::fsync(fd) : -1; };
    return s;
  }
};

// Where two folders cannot be exchanged in one step (NFS, SMB/CIFS, most
// FUSE filesystems refuse renameat2's exchange with these errors), each of
// the program's files is renamed over the installed one. Either way the
// new files and their folder are flushed before they take the program's
// place and the folder they went into after; the executable is there after
// every rename; the folder keeps its mode; and a file the NFS client keeps
// for an old image still in use is left alone, by this update and the next.
TEST(BundleInstall, ReplacesTheProgramWholeAtEveryStepWithOrWithoutAFolderExchange) {
  using E = TarEntry;
  BundleLayout layout;
  layout.entries = {"quilvo", "libq.so.1"};
  const auto archive = [](const std::string& v) {
    return make_tar_gz(
        {{"lib/quilvo/quilvo", E::File, "new " + v, 0755}, {"lib/quilvo/libq.so.1", E::File, "lib " + v}});
  };
  const std::string nfs = ".nfs0000000000abcdef00000001";
  const std::string copy = "lib/.quilvo.update-*/lib/quilvo";
  const std::vector<std::string> flushed = {"flush " + copy + "/quilvo", "flush " + copy + "/libq.so.1",
                                            "flush " + copy};
  const auto then = [&](std::vector<std::string> rest) {
    auto all = flushed;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::string exchange = "exchange " + copy + " lib/quilvo";
  const auto exchanged = then({exchange, "flush lib"});
  const auto moved = then({exchange, "rename " + copy + "/libq.so.1 lib/quilvo/libq.so.1",
                           "rename " + copy + "/quilvo lib/quilvo/quilvo", "flush lib/quilvo"});
  const struct {
    const char* name;
    int refuse;
    bool nfs_file;
    std::vector<std::string> steps;
  } cases[] = {
      {"folders exchanged", 0, false, exchanged},
      {"exchange refused: EINVAL", EINVAL, false, moved},
      {"exchange refused: ENOSYS", ENOSYS, false, moved},
      {"exchange refused: EOPNOTSUPP", EOPNOTSUPP, false, moved},
      {"exchange refused, a file the NFS client keeps", EINVAL, true, moved},
      {"folders exchanged, a file the NFS client keeps", 0, true, exchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const Prefix prefix(d.path());
    write_file(prefix.bundle / "libq.so.1", bytes_of("old lib"));
    if (c.nfs_file) write_file(prefix.bundle / nfs, bytes_of("in use"));
    fs::permissions(prefix.bundle, fs::perms(0751));
    std::map<std::string, std::string> expected;
    for (const auto& [path, what] : prefix.tree()) expected[shown(path)] = what;
    expected["lib/quilvo/quilvo"] = "new 1";
    expected["lib/quilvo/libq.so.1"] = "lib 1";
    if (c.nfs_file && c.refuse == 0) {
      // It went with the old folder, which stays for a later update to
      // remove once the file is gone.
      expected.erase("lib/quilvo/" + nfs);
      for (const char* kept : {"", "/lib", "/lib/quilvo"}) expected["lib/.quilvo.update-*" + std::string(kept)] = "/";
      expected["lib/.quilvo.update-*/lock"] = "";
      expected[copy + "/" + nfs] = "in use";
    }
    Recorder rec(prefix.root, c.refuse);
    ASSERT_EQ(install_bundle(archive("1"), prefix.bundle, layout, {}, {}, rec.seams()), std::nullopt);
    EXPECT_EQ(rec.steps, c.steps);
    std::map<std::string, std::string> now;
    for (const auto& [path, what] : prefix.tree()) now[shown(path)] = what;
    EXPECT_EQ(now, expected);
    EXPECT_EQ(fs::status(prefix.bundle).permissions(), fs::perms(0751));
    // The next update finds nothing in the folder it did not put there.
    Recorder next(prefix.root, c.refuse);
    EXPECT_EQ(install_bundle(archive("2"), prefix.bundle, layout, {}, {}, next.seams()), std::nullopt);
    EXPECT_EQ(text_of(prefix.bundle / "quilvo"), "new 2");
    if (c.nfs_file) {
      std::map<std::string, std::string> after;
      for (const auto& [path, what] : prefix.tree()) after[shown(path)] = what;
      EXPECT_EQ(after[(c.refuse ? "lib/quilvo/" : copy + "/") + nfs], "in use");
    }
  }
}

// A flush of the new files that fails fails the install before anything
// changes; so does a failed exchange or a failed first rename. A failed
// flush once the new files are in place is no failure.
TEST(BundleInstall, AFailedFlushOrRenameBeforeTheNewFilesAreInPlaceLeavesTheInstallation) {
  const Bytes archive = bundle_archive("1.0.3");
  const std::string copy = "lib/.quilvo.update-*/lib/quilvo";
  const struct {
    const char* name;
    int refuse;
    std::string fail;
    const char* error;  // none: installed
  } cases[] = {
      {"the new executable not flushed", 0, "flush " + copy + "/quilvo", "cannot flush the new bundle in"},
      {"its folder not flushed", 0, "flush " + copy, "cannot flush the new bundle in"},
      {"the exchange fails", 0, "exchange " + copy + " lib/quilvo", "cannot swap in the new bundle at"},
      {"no exchange, the executable not moved", EINVAL, "rename " + copy + "/quilvo lib/quilvo/quilvo",
       "cannot swap in the new bundle at"},
      {"the folder above not flushed after the exchange", 0, "flush lib", nullptr},
      {"the folder not flushed after the move", EINVAL, "flush lib/quilvo", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const Prefix prefix(d.path());
    const auto before = prefix.tree();
    Recorder rec(prefix.root, c.refuse, c.fail);
    const auto err = install_bundle(archive, prefix.bundle, {}, {}, {}, rec.seams());
    EXPECT_NE(std::find(rec.steps.begin(), rec.steps.end(), c.fail), rec.steps.end());  // the step was made
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err->find(c.error), std::string::npos) << *err;
      EXPECT_EQ(prefix.tree(), before);
    } else {
      EXPECT_EQ(err, std::nullopt);
      EXPECT_EQ(text_of(prefix.bundle / "quilvo"), "#!/bin/sh\necho quilvo 1.0.3\n");
      EXPECT_EQ(names_in(prefix.root / "lib").size(), 2u);  // quilvo and other: no copy left
    }
  }
}

// Looks at the executable from a second thread, as a start of the program
// would, in a tight loop, and counts the looks that do not find it.
class Watcher {
 public:
  explicit Watcher(fs::path exe)
      : exe_(std::move(exe)), thread_([this] {
          while (!stop_) {
            struct stat st {};
            if (::lstat(exe_.c_str(), &st) != 0 || ::access(exe_.c_str(), X_OK) != 0) ++missed;
            ++looks;
          }
        }) {}
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<long> looks{0};
  std::atomic<long> missed{0};

 private:
  fs::path exe_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Installs a few builds in a row: empty when each went through and was in
// place after, and none left a copy.
std::string install_in_a_row(const Prefix& prefix, const InstallSeams& seams = {}) {
  std::string out;
  for (int i = 0; i < 40; ++i) {
    const std::string version = "1.0." + std::to_string(i);
    if (auto err = install_bundle(bundle_archive(version), prefix.bundle, {}, {}, {}, seams)) out += *err + "\n";
    if (text_of(prefix.bundle / "quilvo") != "#!/bin/sh\necho quilvo " + version + "\n") {
      out += version + " not in place\n";
    }
  }
  if (names_in(prefix.root / "lib").size() != 2) out += "a copy was left behind\n";  // beside quilvo and other
  return out;
}

TEST(BundleInstall, ASecondThreadFindsTheExecutableThroughoutInstallsInARow) {
  InstallSeams refused;
  refused.rename = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if ((flags & RENAME_EXCHANGE) != 0) {
      errno = EINVAL;
      return -1;
    }
    return ::renameat2(from_dir, from, to_dir, to, flags);
  };
  for (const auto& [name, seams] : {std::pair{"folders exchanged", InstallSeams{}}, {"exchange refused", refused}}) {
    SCOPED_TRACE(name);
    TempDir d;
    const Prefix prefix(d.path());
    Watcher watcher(prefix.bundle / "quilvo");
    ASSERT_TRUE(eventually([&] { return watcher.looks > 0; }));
    EXPECT_EQ(install_in_a_row(prefix, seams), "");
    EXPECT_EQ(watcher.missed, 0);
  }
}

// A FUSE mount that refuses the exchange itself, as sshfs and bindfs do:
// the install goes through there all the same. (No watcher here: through
// bindfs even a single rename of a file over another is seen, now and then,
// as the name missing for a moment.)
TEST(BundleInstall, InstallsOnAFuseMountThatCannotExchangeFolders) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v bindfs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no FUSE here (bindfs and /dev/fuse are needed)";
  }
  TempDir d;
  const fs::path under = d.path() / "under";
  const fs::path mount = d.path() / "mount";
  fs::create_directories(under);
  fs::create_directories(mount);
  if (std::system(("bindfs '" + under.string() + "' '" + mount.string() + "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "bindfs cannot mount here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() {
      const std::string quoted = "'" + at.string() + "'";
      (void)!std::system(("fusermount -u " + quoted + " 2>/dev/null || umount -l " + quoted).c_str());
    }
  } unmount{mount};
  fs::create_directories(mount / "a");
  fs::create_directories(mount / "b");
  if (::renameat2(AT_FDCWD, (mount / "a").c_str(), AT_FDCWD, (mount / "b").c_str(), RENAME_EXCHANGE) == 0) {
    GTEST_SKIP() << "this FUSE mount exchanges folders";
  }
  EXPECT_EQ(install_in_a_row(Prefix(mount / "prefix")), "");
}

// What installs cut short (killed, a power cut) left beside the program's
// folder goes with the next install: only a real folder of this user named
// as an install's private folder whose lock no install holds (one without
// a lock only when old), never what a link there leads to, nor a file the
// NFS client keeps.
TEST(BundleInstall, RemovesWhatInstallsCutShortLeftAndNothingElse) {
  TempDir d;
  const Prefix prefix(d.path());
  const fs::path lib = prefix.root / "lib";
  const fs::path outside = d.path() / "outside";
  write_file(outside / "lock", {});
  write_file(outside / "data", bytes_of("not the install's"));
  const auto outside_before = tree(outside);
  const std::string nfs = ".nfs0000000000abcdef00000001";
  enum Lock { none, free_lock, held_lock };
  struct Leftover {
    const char* name;
    Lock lock;
    bool old;
    bool goes;
    std::function<void(const fs::path&)> fill;
  };
  const auto build = [](const fs::path& at) {
    write_file(at / "lib" / "quilvo" / "quilvo", bytes_of("cut short"), fs::perms(0755));
  };
  std::vector<Leftover> leftovers = {
      {".quilvo.update-aB3dE9", free_lock, false, true,
       [&](const fs::path& at) {
         build(at);
         write_file(at / "lib" / "quilvo" / "a" / "b" / "c" / "d" / "e" / "f", bytes_of("deep"));
         fs::create_directory_symlink(outside, at / "lib" / "quilvo" / "out");
       }},
      {".quilvo.update-000000", none, true, true, build},
      {".quilvo.update-Young1", none, false, false, build},  // its install may be about to lock it
      {".quilvo.update-Held22", held_lock, true, false, build},
      {".quilvo.update-LockLk", none, true, true,
       [&](const fs::path& at) { fs::create_symlink(outside / "lock", at / "lock"); }},
      {".quilvo.update-Nfs666", free_lock, false, false,
       [&](const fs::path& at) { write_file(at / "lib" / "quilvo" / nfs, bytes_of("in use")); }},
      {".quilvo.update-1234567", none, true, false, build},
      {".quilvo.update-12345", none, true, false, build},
      {".quilvo.update-ab_de9", none, true, false, build},
      {".other.update-abcdef", none, true, false, build},
      {"quilvo.update-abcdef", none, true, false, build},
  };
  if (::geteuid() == 0) leftovers.push_back({".quilvo.update-Other3", free_lock, true, false, build});
  struct Held {
    std::vector<int> fds;
    ~Held() {
      for (const int fd : fds) ::close(fd);
    }
  } held;
  for (const auto& l : leftovers) {
    const fs::path at = lib / l.name;
    fs::create_directories(at);
    l.fill(at);
    if (l.lock != none) write_file(at / "lock", {}, fs::perms(0600));
    if (l.lock == held_lock) {
      held.fds.push_back(::open((at / "lock").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(::flock(held.fds.back(), LOCK_EX | LOCK_NB), 0);
    }
    if (std::string_view(l.name).ends_with("Other3")) {
      ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
    }
    if (l.old) {
      const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  // Named as one, but a link to a folder with a free lock, and a file.
  fs::create_directory_symlink(outside, lib / ".quilvo.update-Link44");
  write_file(lib / ".quilvo.update-File55", bytes_of("a file"));

  ASSERT_EQ(install_bundle(bundle_archive("1.0.3"), prefix.bundle), std::nullopt);
  for (const auto& l : leftovers) {
    EXPECT_EQ(fs::exists(fs::symlink_status(lib / l.name)), !l.goes) << l.name;
  }
  EXPECT_TRUE(fs::is_symlink(lib / ".quilvo.update-Link44"));
  EXPECT_EQ(text_of(lib / ".quilvo.update-File55"), "a file");
  EXPECT_EQ(tree(outside), outside_before);
  EXPECT_EQ(text_of(lib / ".quilvo.update-Nfs666" / "lib" / "quilvo" / nfs), "in use");
  // The install's own went too: beside what stays, only quilvo, other, the
  // link and the file.
  const auto stays = std::count_if(leftovers.begin(), leftovers.end(), [](const auto& l) { return !l.goes; });
  EXPECT_EQ(names_in(lib).size(), 4 + static_cast<std::size_t>(stays));
}

// Two installs of one installation at once (two instances, or two machines
// sharing the home): the one that starts second, here in the middle of the
// first, passes the first one's private folder by, and both go through.
TEST(BundleInstall, AnInstallBesideAnotherLeavesItsFolderAlone) {
  TempDir d;
  const Prefix prefix(d.path());
  std::optional<std::optional<std::string>> beside;
  InstallSeams seams;
  seams.flush = [&](int fd) {
    if (!beside) beside = install_bundle(bundle_archive("1.0.4"), prefix.bundle);
    return ::fsync(fd);
  };
  EXPECT_EQ(install_bundle(bundle_archive("1.0.3"), prefix.bundle, {}, {}, {}, seams), std::nullopt);
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, std::nullopt);
  EXPECT_EQ(text_of(prefix.bundle / "quilvo"), "#!/bin/sh\necho quilvo 1.0.3\n");  // the first swapped in last
  EXPECT_EQ(names_in(prefix.root / "lib").size(), 2u);                              // quilvo, other
}

}  // namespace
}  // namespace quilvo::modules::test
