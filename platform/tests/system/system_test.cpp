#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "platform/bundles.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/private_dir.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using namespace platform;

namespace {

std::string path_of(const System& sys, Pid pid, std::uint32_t size = PROC_PIDPATHINFO_MAXSIZE) {
  std::string buf(size, '\0');
  int n = sys.proc_pidpath(pid, buf.data(), size);
  return n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : std::string("<none>");
}

Pid parent_of(const System& sys, Pid pid) {
  ProcBsdShortInfo info{};
  return sys.proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof(info)) == 64 ? Pid(info.pbsi_ppid) : -1;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quilvo-system-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(SimProcessTable, PathsParentsAndResponsibility) {
  sim::SimProcessTable table(500);
  table.add({600, 500, "/Applications/A.app/Contents/MacOS/A", std::nullopt});
  table.add({601, 600, "/usr/bin/afplay", 600});
  table.add({602, 1, std::nullopt, std::nullopt});

  EXPECT_EQ(table.getpid(), 500);
  EXPECT_EQ(path_of(table, 600), "/Applications/A.app/Contents/MacOS/A");
  EXPECT_EQ(path_of(table, 602), "<none>");
  EXPECT_EQ(path_of(table, 999), "<none>");
  EXPECT_EQ(path_of(table, 600, 10), "<none>") << "a path that does not fit fails";
  EXPECT_EQ(parent_of(table, 601), 600);
  EXPECT_EQ(parent_of(table, 999), -1);

  auto responsible = table.dlsym_default(kResponsibilitySymbol);
  ASSERT_TRUE(responsible.has_value());
  EXPECT_EQ((*responsible)(601), 600);
  EXPECT_EQ((*responsible)(600), 600) << "a process without another is its own";
  EXPECT_FALSE(table.dlsym_default("other_symbol").has_value());
  table.set_responsibility_present(false);
  EXPECT_FALSE(table.dlsym_default(kResponsibilitySymbol).has_value());

  // A reused pid replaces the old process.
  table.add({600, 1, "/opt/new", std::nullopt});
  EXPECT_EQ(path_of(table, 600), "/opt/new");
  EXPECT_TRUE(table.remove(600));
  EXPECT_FALSE(table.remove(600));
  EXPECT_EQ(path_of(table, 600), "<none>");
}

TEST(LinuxSystem, ReadsOwnProcess) {
  LinuxSystem sys;
  EXPECT_EQ(sys.getpid(), ::getpid());
  EXPECT_EQ(path_of(sys, sys.getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(parent_of(sys, sys.getpid()), ::getppid());
  EXPECT_EQ(path_of(sys, -5), "<none>");
  EXPECT_FALSE(sys.dlsym_default(kResponsibilitySymbol).has_value());
}

TEST(SimPermissions, FrameworkSymbolsAndRequests) {
  sim::SimPermissions perms;
  perms.set_preflight_result(1);
  perms.set_request_outcome(0);

  auto pre = perms.tcc_dlsym(kTCCFrameworkPath, "TCCAccessPreflight");
  auto req = perms.tcc_dlsym(kTCCFrameworkPath, "TCCAccessRequest");
  ASSERT_TRUE(pre && req);
  auto preflight = std::get<TCCAccessPreflightFn>(*pre);
  EXPECT_EQ(preflight(std::string(kTCCServiceAudioCapture), nullptr), 1);
  bool answer = false;
  std::get<TCCAccessRequestFn>(*req)(std::string(kTCCServiceAudioCapture), nullptr, [&](bool g) { answer = g; });
  EXPECT_TRUE(answer);
  EXPECT_EQ(preflight(std::string(kTCCServiceAudioCapture), nullptr), 0);

  EXPECT_FALSE(perms.tcc_dlsym("/elsewhere/TCC", "TCCAccessPreflight"));
  perms.set_symbol_present("TCCAccessRequest", false);
  EXPECT_FALSE(perms.tcc_dlsym(kTCCFrameworkPath, "TCCAccessRequest"));
  perms.set_framework_present(false);
  EXPECT_FALSE(perms.tcc_dlsym(kTCCFrameworkPath, "TCCAccessPreflight"));

  EXPECT_FALSE(perms.AXIsProcessTrusted());
  EXPECT_FALSE(perms.AXIsProcessTrustedWithOptions({{"AXTrustedCheckOptionPrompt", true}}));
  EXPECT_EQ(perms.prompts(), 1);
  perms.set_prompt_grants(true);
  EXPECT_FALSE(perms.AXIsProcessTrustedWithOptions({}));
  EXPECT_TRUE(perms.AXIsProcessTrustedWithOptions({{"AXTrustedCheckOptionPrompt", true}}));
  EXPECT_TRUE(perms.AXIsProcessTrusted());
}

TEST(ProgramOpener, PassesTargetAsOneArgumentWithoutShell) {
  TempDir dir;
  const std::string target = (dir.path / "a b;$(echo x)|&'\"").string();
  ProgramOpener opener("touch");
  SpawnResult r = opener.spawn(target);
  ASSERT_TRUE(r.child) << r.error;
  r.child->wait();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  ProgramOpener missing("quilvo-no-such-opener");
  SpawnResult bad = missing.spawn("x");
  EXPECT_FALSE(bad.child);
  EXPECT_FALSE(bad.error.empty());
}

TEST(RecordingOpener, RecordsFailsAndCountsReaped) {
  RecordingOpener opener;
  auto r = opener.spawn("https://example.com");
  ASSERT_TRUE(r.child);
  r.child->wait();
  EXPECT_EQ(opener.reaped(), 1);
  opener.set_failure("No such file or directory");
  auto f = opener.spawn("x");
  EXPECT_FALSE(f.child);
  EXPECT_EQ(f.error, "No such file or directory");
  EXPECT_EQ(opener.targets(), std::vector<std::string>{"https://example.com"});
}

TEST(Bundles, WritesReadableInfoPlistInBothForms) {
  TempDir dir;
  for (PlistFormat format : {PlistFormat::Xml, PlistFormat::Binary}) {
    BundleSpec spec{"Applications/Foo.app/Contents/Frameworks/Foo Helper.app", "", {}, format, false};
    spec.info = {{"CFBundleIdentifier", std::string("com.foo.helper")}, {"CFBundleName", std::string("Foo Helper")},
                 {"Count", std::int64_t(3)}};
    BundleResult r = write_bundle(dir.path, spec);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.executable, dir.path / "Applications/Foo.app/Contents/Frameworks/Foo Helper.app/Contents/MacOS/Foo Helper");
    EXPECT_TRUE(fs::is_regular_file(r.executable));

    std::ifstream in(r.bundle / "Contents/Info.plist", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.rfind("bplist00", 0) == 0, format == PlistFormat::Binary);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    ASSERT_NE(root, nullptr);
    plist_t id = plist_dict_get_item(root, "CFBundleIdentifier");
    ASSERT_NE(id, nullptr);
    char* value = nullptr;
    plist_get_string_val(id, &value);
    EXPECT_STREQ(value, "com.foo.helper");
    std::free(value);
    plist_free(root);
  }
}

TEST(Bundles, ALinkPlantedAtAFileIsRefusedNotWrittenThrough) {
  // Info.plist and the executable: a link at either name must leave its
  // target as it was.
  for (const char* planted : {"Contents/Info.plist", "Contents/MacOS/Foo"}) {
    SCOPED_TRACE(planted);
    TempDir dir;
    const fs::path victim = dir.path / "notes.txt";
    std::ofstream(victim) << "the user's notes";
    const fs::path bundle = dir.path / "Applications/Foo.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_symlink(victim, bundle / planted);
    BundleSpec spec{"Applications/Foo.app", "", {{"CFBundleIdentifier", std::string("com.foo")}}, PlistFormat::Xml,
                    false};
    EXPECT_FALSE(write_bundle(dir.path, spec).ok());
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "the user's notes");
  }
}

// A fresh folder's name cannot be guessed, yet another user who can rename
// entries in its folder can still swap it for theirs: it is made only where
// no one but this user and root can change anything, else in /tmp. (The
// tests run as root; 65534 plays the other user.)
TEST(TempDirs, AFreshFolderIsMadeOnlyInAPlaceNoOtherUserCanChange) {
  const bool root = ::geteuid() == 0;
  const struct Case {
    const char* what;
    mode_t mode;
    bool others_own = false;
    bool used = false;  // made in the given folder, else in /tmp
    // How the folder is named: as it is, by `..` past a folder of another
    // user's in it, or by a link of the user's own. It is made in the folder
    // checked, never by way of the path as written, which could lead
    // elsewhere once another user swaps a part of it for a link.
    enum { Plain, PastTheirs, OwnLink } named = Plain;
    bool group_alone = false;  // the test's own group is the user's alone
  } cases[] = {
      {"private", 0700, false, true},
      {"sticky, root's own", 01777, false, true},
      {"writable by all, not sticky", 0777},
      {"writable by its group, not sticky", 0770},
      {"writable by its group, the user's alone", 0770, false, true, Case::Plain, true},
      {"sticky, another user's", 01777, true},
      {"sticky, root's own, by `..` past another user's folder", 01777, false, true, Case::PastTheirs},
      {"private, by a link of the user's own", 0700, false, true, Case::OwnLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.others_own || c.named == Case::PastTheirs) && !root) continue;
    TempDir dir;
    const fs::path base = dir.path / "tmp";
    fs::create_directory(base);
    ASSERT_EQ(::chmod(base.c_str(), c.mode), 0);
    if (c.others_own) {
      ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    }
    fs::path named = base;
    if (c.named == Case::PastTheirs) {
      fs::create_directory(base / "theirs");
      ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
      named = base / "theirs" / "..";
    } else if (c.named == Case::OwnLink) {
      named = dir.path / "link";
      fs::create_directory_symlink(base, named);
    }
    // The group database as the case says: a private group of the user's
    // writes for the user alone.
    WayRules rules;
    rules.group_is_users_alone = [&c](gid_t gid, uid_t uid) {
      return c.group_alone && gid == ::getegid() && uid == ::geteuid();
    };
    std::string error;
    const auto made = make_temp_dir(named, "quilvo-system-test-", error, rules);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(made->parent_path(), c.used ? base : fs::path("/tmp"));
    std::error_code ec;
    fs::remove_all(*made, ec);
  }
}

// The system's answer from the user and group databases, here files of the
// test's own put over /etc/passwd and /etc/group in a mount namespace of a
// child's own (skipped where none can be had). A case may add users at the
// end of the user database, past every user the others read.
TEST(PrivateGroups, AGroupIsTheUsersAloneOnlyAsTheDatabasesSay) {
  const char* passwd =
      "ann:x:5001:5001::/home/ann:/bin/sh\n"
      "bob:x:5002:5002::/home/bob:/bin/sh\n"
      "cy:x:5003:5003::/home/cy:/bin/sh\n"
      "dee:x:5004:5003::/home/dee:/bin/sh\n"
      "eve:x:5005:5005::/home/eve:/bin/sh\n"
      "fay:x:5006:5006::/home/fay:/bin/sh\n";
  const char* group =
      "staff:x:5100:ann\n"
      "bob:x:5002:bob\n"
      "eve:x:5005:eve,ann\n"
      "cy:x:5003:\n"
      "ann:x:5001:\n";
  // An entry larger than the walk of the database reads: it cannot be read
  // to its end, so the walk cannot say that no one else has the group.
  const std::string huge = "huge:x:5007:5007:" + std::string((1u << 20) + 1, 'g') + ":/home/huge:/bin/sh\n";
  const struct {
    const char* what;
    gid_t gid;
    uid_t uid;
    bool alone;
    std::string more_users = "";
  } cases[] = {
      {"the user's primary group, no one else in it", 5001, 5001, true},
      {"the user's primary group, the walk of the users cut short by an entry over 1 MiB", 5001, 5001, false, huge},
      {"the user's primary group, the user listed in it", 5002, 5002, true},
      {"another user's primary group too", 5003, 5003, false},
      {"another member listed", 5005, 5005, false},
      {"a group the user is a member of, not their primary group", 5100, 5001, false},
      {"another user's primary group", 5002, 5001, false},
      {"the user's primary group, unknown to the group database", 5006, 5006, false},
      {"a user the database does not know", 5001, 5999, false},
  };
  TempDir dir;
  std::ofstream(dir.path / "passwd") << passwd;
  std::ofstream(dir.path / "group") << group;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (!cases[i].more_users.empty())
      std::ofstream(dir.path / ("passwd-" + std::to_string(i))) << passwd << cases[i].more_users;
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir.path / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir.path / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(126);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // The case's own user database over the common one while it is asked.
      const fs::path more = dir.path / ("passwd-" + std::to_string(i));
      const bool own = !cases[i].more_users.empty();
      if (own && ::mount(more.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) ::_exit(2);
      const char said = group_is_users_alone(cases[i].gid, cases[i].uid) ? 'y' : 'n';
      if (own && ::umount("/etc/passwd") != 0) ::_exit(3);
      if (::write(answers[1], &said, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string said;
  char buf[64];
  for (ssize_t n; (n = ::read(answers[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(answers[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 126) GTEST_SKIP() << "no mount namespace of the test's own to be had";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(said.size(), std::size(cases));
  for (std::size_t i = 0; i < said.size(); ++i)
    EXPECT_EQ(said[i] == 'y', cases[i].alone) << cases[i].what;
}
