// The readers of outside input: minisign keys and signatures, the manifest,
// and update archives.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

TEST(BundleInstall, RefusesUnsafeOrIncompleteArchivesAndLeavesTheBundleAlone) {
  using E = TarEntry;
  const E exe{"bin/quilvo", E::File, "#!/bin/sh\n", 0755};
  struct Case {
    const char* name;
    Bytes archive;
    const char* error;
  };
  Bytes truncated = bundle_archive("1.0.3");
  truncated.resize(truncated.size() / 2);
  const std::vector<Case> cases = {
      {"absolute path", make_tar_gz({exe, {"/tmp/quilvo-evil", E::File, "x"}}), "leaves the bundle"},
      {"dot-dot", make_tar_gz({exe, {"../evil", E::File, "x"}}), "leaves the bundle"},
      {"inner dot-dot", make_tar_gz({exe, {"bin/../../evil", E::File, "x"}}), "leaves the bundle"},
      {"absolute link", make_tar_gz({exe, {"lib/passwd", E::Symlink, "/etc/passwd"}}), "leaves its folder"},
      {"climbing link", make_tar_gz({exe, {"lib/up", E::Symlink, "../../x"}}), "leaves its folder"},
      {"hard link out", make_tar_gz({exe, {"lib/h", E::Hardlink, "../x"}}), "leaves the bundle"},
      {"device", make_tar_gz({exe, {"dev/null", E::CharDevice, ""}}), "is not a file, folder or link"},
      {"fifo", make_tar_gz({exe, {"pipe", E::Fifo, ""}}), "is not a file, folder or link"},
      {"no executable", make_tar_gz({{"share/x", E::File, "x"}}), "holds no executable bin/quilvo"},
      {"executable not executable", make_tar_gz({{"bin/quilvo", E::File, "x", 0644}}), "holds no executable"},
      {"not an archive", bytes_of("plain text, not gzip"), "update archive"},
      {"truncated", truncated, "truncated gzip input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const auto bundle = d.path() / "quilvo";
    write_file(bundle / "bin" / "quilvo", bytes_of("old"), fs::perms(0755));
    const auto err = install_bundle(c.archive, bundle, "bin/quilvo");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    EXPECT_EQ(text_of(bundle / "bin" / "quilvo"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists("/tmp/quilvo-evil"));
  }
}

TEST(BundleInstall, SwapsInAnArchiveWithInnerLinks) {
  using E = TarEntry;
  TempDir d;
  const auto bundle = d.path() / "quilvo";
  write_file(bundle / "bin" / "quilvo", bytes_of("old"), fs::perms(0755));
  write_file(bundle / "old-only", bytes_of("x"));
  fs::permissions(bundle, fs::perms(0755));
  const auto archive = make_tar_gz({
      {"bin/quilvo", E::File, "new", 04777},
      {"lib/libq.so.1", E::File, "lib"},
      {"lib/libq.so", E::Symlink, "libq.so.1"},
      {"lib/libq.copy", E::Hardlink, "lib/libq.so.1"},
  });
  ASSERT_EQ(install_bundle(archive, bundle, "bin/quilvo"), std::nullopt);
  EXPECT_EQ(text_of(bundle / "bin" / "quilvo"), "new");
  EXPECT_EQ(text_of(bundle / "lib" / "libq.so"), "lib");
  EXPECT_EQ(text_of(bundle / "lib" / "libq.copy"), "lib");
  EXPECT_FALSE(fs::exists(bundle / "old-only"));
  EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(bundle / "bin" / "quilvo").permissions(), fs::perms(0755));  // no set-id, no world write
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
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
  const Bytes read_only_no_exe = make_tar_gz({{"ro", E::Dir, "", 0555}, {"ro/x", E::File, "x"}});
  const std::string report = run_unprivileged([&]() -> std::string {
    TempDir d;
    std::string out;
    const struct {
      const char* name;
      const char* locked;  // relative to the case's folder
      const Bytes* archive;
      const char* error;
    } cases[] = {
        {"parent folder read-only", ".", &good, "cannot write the installation folder"},
        {"bundle folder read-only", "quilvo", &good, "cannot write the installation folder"},
        {"inner folder read-only", "quilvo/bin", &good, "cannot write the installation folder"},
        {"archive with a read-only folder fails", nullptr, &read_only_no_exe, "holds no executable"},
    };
    for (const auto& c : cases) {
      const auto root = d.path() / c.name;
      const auto bundle = root / "quilvo";
      write_file(bundle / "bin" / "quilvo", bytes_of("old"), fs::perms(0755));
      if (c.locked) fs::permissions(root / c.locked, fs::perms(0555));
      const auto err = install_bundle(*c.archive, bundle, "bin/quilvo");
      if (c.locked) fs::permissions(root / c.locked, fs::perms(0755));
      const std::string what = std::string(c.name) + ": ";
      if (!err || err->find(c.error) == std::string::npos) out += what + "error " + err.value_or("none") + "\n";
      if (text_of(bundle / "bin" / "quilvo") != "old") out += what + "the bundle changed\n";
      if (names_in(root) != std::vector<std::string>{"quilvo"}) out += what + "a copy was left behind\n";
    }
    // A read-only folder that an update brings in does not stop the next
    // one, and neither leaves a copy.
    const auto root = d.path() / "two updates";
    const auto bundle = root / "quilvo";
    write_file(bundle / "bin" / "quilvo", bytes_of("old"), fs::perms(0755));
    const Bytes with_read_only = make_tar_gz({{"bin/quilvo", E::File, "new", 0755}, {"doc", E::Dir, "", 0555},
                                              {"doc/readme", E::File, "r"}});
    for (int round = 0; round < 2; ++round) {
      if (auto err = install_bundle(with_read_only, bundle, "bin/quilvo")) out += "update " + *err + "\n";
      if (names_in(root) != std::vector<std::string>{"quilvo"}) out += "an update left a copy behind\n";
    }
    if (text_of(bundle / "doc" / "readme") != "r") out += "the update is not in place\n";
    return out;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace quilvo::modules::test
