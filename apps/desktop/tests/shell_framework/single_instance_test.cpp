// Single instance within one process: the lock decides the role, a later
// launch reaches the first (also from another socket folder, and past
// clients that hold connections open), a launch too long to hand over is
// refused, a socket left by a killed process is taken over, and a lock file
// that is not plainly ours is replaced rather than written.
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/single_instance.hpp"

namespace pd = platform::desktop;
using Role = pd::InstanceClaim::Role;

namespace {

class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() {
    char tmpl[] = "/tmp/quilvo-si-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~SingleInstance() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pd::InstanceClaim claim(std::vector<std::string> args, std::function<void(std::vector<std::string>, std::string)> cb) {
    return pd::claim_instance(dir_, "com.morrant.quilvo", args, "/work/here", std::move(cb));
  }
  // Runs the event loop until `done` or 60 s.
  static void pump_until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  std::filesystem::path dir_;
};

TEST_F(SingleInstance, SecondLaunchIsHandedToTheFirst) {
  std::vector<std::vector<std::string>> launches;
  std::string cwd;
  auto first = claim({"quilvo"}, [&](std::vector<std::string> a, std::string wd) {
    launches.push_back(std::move(a));
    cwd = std::move(wd);
  });
  ASSERT_EQ(first.role, Role::Primary) << first.error;
  // The second waits for the first's answer, so it runs beside this loop.
  auto second = std::async(std::launch::async, [&] { return claim({"quilvo", "--login"}, nullptr); });
  pump_until([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const auto handed = second.get();
  EXPECT_EQ(handed.role, Role::Secondary) << handed.error;
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0], ::testing::ElementsAre("quilvo", "--login"));
  EXPECT_EQ(cwd, "/work/here");
}

// This process's listening socket bound below `dir` (Qt binds a user-only
// socket in a folder of its own and moves it into place), or -1.
int listening_fd(const std::filesystem::path& dir) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    if (std::string(addr.sun_path).starts_with(dir.string() + "/")) return fd;
  }
  return -1;
}

TEST_F(SingleInstance, ALaunchThatReachesAnEndingInstanceStartsANewOne) {
  auto first = claim({}, [](std::vector<std::string>, std::string) {});
  ASSERT_EQ(first.role, Role::Primary) << first.error;
  const int listener = listening_fd(dir_);
  ASSERT_GE(listener, 0);
  // This thread stands for the first instance in its exit: its loop no
  // longer runs, so the launch it had accepted is never taken, and it
  // closes the instance.
  // What the launch got is kept as text; its server ends in its own thread.
  auto launch = std::async(std::launch::async, [&] {
    const auto c = claim({"quilvo"}, nullptr);
    return c.role == Role::Primary ? std::string("primary") : c.role == Role::Secondary ? "secondary" : c.error;
  });
  pollfd pending{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 60000), 1);
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::string sent;
  char buf[256];
  ssize_t n = 0;
  while (sent.find('\n') == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0) sent.append(buf, n);
  EXPECT_THAT(sent, ::testing::HasSubstr("\"quilvo\""));
  // The launch has been sent; the ending instance never takes it.
  pd::close_instance(*first.server);
  ::close(conn);
  EXPECT_EQ(launch.get(), "primary");
}

TEST_F(SingleInstance, AStaleSocketIsTakenOverAndClosingFreesTheInstance) {
  // What a killed process leaves: the socket file, but no lock holder.
  std::ofstream(dir_ / "com.morrant.quilvo.sock") << "stale";
  auto first = claim({}, nullptr);
  ASSERT_EQ(first.role, Role::Primary) << first.error;
  pd::close_instance(*first.server);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.morrant.quilvo.sock"));
  auto next = claim({}, nullptr);
  EXPECT_EQ(next.role, Role::Primary) << next.error;
}

// The settings' lock brings together launches whose runtime folders differ
// (the socket's place is read from it); the runtime folder's lock those
// whose settings differ.
TEST_F(SingleInstance, ALaunchReachesTheInstanceItSharesSettingsOrARuntimeFolderWith) {
  for (const char* sub : {"run-first", "run-second", "settings", "settings-other"})
    ASSERT_EQ(::mkdir((dir_ / sub).c_str(), 0700), 0);
  const struct {
    const char* what;
    const char* run;
    const char* settings;
  } cases[] = {{"settings shared", "run-second", "settings"}, {"runtime folder shared", "run-first", "settings-other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::string>> launches;
    auto first = pd::claim_instance(pd::InstancePlace{dir_ / "run-first", dir_ / "settings"}, "com.morrant.quilvo",
                                    {"quilvo"}, "/", [&](std::vector<std::string> a, std::string) {
                                      launches.push_back(std::move(a));
                                    });
    ASSERT_EQ(first.role, Role::Primary) << first.error;
    auto second = std::async(std::launch::async, [&] {
      return pd::claim_instance(pd::InstancePlace{dir_ / c.run, dir_ / c.settings}, "com.morrant.quilvo",
                                {"quilvo", "--login"}, "/", nullptr);
    });
    pump_until([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto handed = second.get();
    EXPECT_EQ(handed.role, Role::Secondary) << handed.error;
    if (handed.server) pd::close_instance(*handed.server);
    EXPECT_THAT(launches, ::testing::ElementsAre(::testing::ElementsAre("quilvo", "--login")));
    pd::close_instance(*first.server);
  }
}

TEST_F(SingleInstance, ALaunchTooLongToHandOverIsRefusedUnsent) {
  int launches = 0;
  auto first = claim({"quilvo"}, [&](std::vector<std::string>, std::string) { ++launches; });
  ASSERT_EQ(first.role, Role::Primary) << first.error;
  auto second = std::async(std::launch::async, [&] { return claim({"quilvo", std::string(65 * 1024, 'x')}, nullptr); });
  pump_until([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const auto refused = second.get();
  EXPECT_EQ(refused.role, Role::Refused);
  EXPECT_THAT(refused.error, ::testing::HasSubstr("too long to hand to the running instance"));
  // And the running one is still there for the next.
  auto third = std::async(std::launch::async, [&] { return claim({"quilvo"}, nullptr); });
  pump_until([&] { return third.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(third.get().role, Role::Secondary);
  EXPECT_EQ(launches, 1);
}

// Clients of this user that connect and send a byte now and then must not
// keep a launch out: the connections open longest without a whole line make
// room, not the launch that has just arrived.
TEST_F(SingleInstance, ALaunchIsTakenPastSeventeenConnectionsThatEachSentAByte) {
  std::vector<int> trickling;
  int open_when_taken = -1;
  const auto still_open = [&] {
    int n = 0;
    for (int fd : trickling) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      n += ::poll(&p, 1, 0) == 0;  // the server never writes to them
    }
    return n;
  };
  auto first = claim({}, [&](std::vector<std::string>, std::string) { open_when_taken = still_open(); });
  ASSERT_EQ(first.role, Role::Primary) << first.error;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (dir_ / "com.morrant.quilvo.sock").string();
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  const auto send_byte = [](int fd) { (void)::send(fd, "{", 1, MSG_NOSIGNAL); };
  for (int i = 0; i < 17; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    send_byte(fd);
    trickling.push_back(fd);
  }
  // The seventeenth pushed one out; the others' bytes are read meanwhile.
  pump_until([&] { return still_open() == 16; });
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

  auto launch = std::async(std::launch::async, [&] { return claim({"quilvo"}, nullptr); });
  // A byte on every round keeps them from looking idle.
  pump_until([&] {
    for (int fd : trickling) send_byte(fd);
    return launch.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  const auto taken = launch.get();
  EXPECT_EQ(taken.role, Role::Secondary) << taken.error;
  // Taken at once, while the others were still open: only the oldest made room.
  EXPECT_EQ(open_when_taken, 15);
  for (int fd : trickling) ::close(fd);
}

// A stand-in instance listening at `path`: it takes each launch line and
// answers that it took it.
class StandIn {
 public:
  explicit StandIn(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string line;
        char buf[256];
        ssize_t n = 0;
        while (line.find('\n') == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0) line.append(buf, n);
        {
          std::lock_guard lk(mu_);
          got_ += line;
        }
        (void)!::write(conn, "+", 1);
        ::close(conn);
      }
    });
  }
  ~StandIn() { stop(); }
  // What launches it took, once it no longer listens.
  std::string stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
      fd_ = -1;
    }
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

// The settings' lock held by another holder who wrote `record` into it: the
// socket it names is used only in a folder only this user can enter, and
// not at all when its holder runs on another machine (a home shared over
// the network), which leaves this machine free for an instance of its own.
TEST_F(SingleInstance, TheSettingsLockNamesASocketOnlyInAPrivateFolderOfThisMachine) {
  for (const char* sub : {"run", "settings", "private", "open"}) ASSERT_EQ(::mkdir((dir_ / sub).c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0777), 0);
  const std::filesystem::path own_socket = dir_ / "run" / "com.morrant.quilvo.sock";
  const struct {
    const char* what;
    const char* folder;   // where the recorded socket is, with a stand-in there
    const char* machine;  // the record's machine line; none as older versions wrote
    const char* taken_by;  // "recorded", "own" (beside the launch's runtime folder) or "none"
  } cases[] = {
      {"a private folder, recorded by an older version", "private", nullptr, "recorded"},
      {"a folder open to others", "open", nullptr, "own"},
      {"another machine", "private", "another-host 00000000-0000-0000-0000-000000000000", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path recorded = dir_ / c.folder / "com.morrant.quilvo.sock";
    const std::string record = recorded.string() + "\n" + (c.machine ? std::string(c.machine) + "\n" : "");
    const std::filesystem::path lock = dir_ / "settings" / "com.morrant.quilvo.lock";
    const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::ftruncate(holder, 0), 0);
    ASSERT_EQ(::pwrite(holder, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    StandIn at_recorded(recorded);
    std::optional<StandIn> at_own;
    if (std::string(c.taken_by) != "none") at_own.emplace(own_socket);

    auto launch = pd::claim_instance(pd::InstancePlace{dir_ / "run", dir_ / "settings"}, "com.morrant.quilvo",
                                     {"quilvo"}, "/", nullptr);
    const std::string to_recorded = at_recorded.stop();
    const std::string to_own = at_own ? at_own->stop() : "";
    if (std::string(c.taken_by) == "none") {
      EXPECT_EQ(launch.role, Role::Primary) << launch.error;
      // Another's lock is not written.
      std::ifstream in(lock);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), record);
    } else {
      EXPECT_EQ(launch.role, Role::Secondary) << launch.error;
    }
    EXPECT_EQ(to_recorded.empty(), std::string(c.taken_by) != "recorded") << to_recorded;
    EXPECT_EQ(to_own.empty(), std::string(c.taken_by) != "own") << to_own;
    if (launch.server) pd::close_instance(*launch.server);
    ::close(holder);
  }
}

// The settings' lock is rewritten by every start: a link, a hard link or
// another user's file planted there is replaced, and what it led to stays
// as it was.
TEST_F(SingleInstance, ALockFileNotPlainlyOursIsReplacedNotWrittenThrough) {
  for (const char* sub : {"run", "settings"}) ASSERT_EQ(::mkdir((dir_ / sub).c_str(), 0700), 0);
  const std::filesystem::path lock = dir_ / "settings" / "com.morrant.quilvo.lock";
  const std::filesystem::path notes = dir_ / "notes.txt";
  const struct {
    const char* what;
    std::function<void()> plant;
    bool needs_root;
  } cases[] = {
      {"a hard link to the user's file", [&] { std::filesystem::create_hard_link(notes, lock); }, false},
      {"a link to the user's file", [&] { std::filesystem::create_symlink(notes, lock); }, false},
      {"another user's file",
       [&] {
         std::ofstream(lock) << "theirs\n";
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       true},
  };
  // Planted before the start, and again in the gap between the removal of
  // what was found and the fresh file's creation: once (the next round
  // removes it too), or at every round (the claim then gives up, saying why).
  enum class Gap { none, once, always };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    for (const Gap gap : {Gap::none, Gap::once, Gap::always}) {
      SCOPED_TRACE(std::string(c.what) + ", planted in the gap " +
                   (gap == Gap::none ? "never" : gap == Gap::once ? "once" : "every time"));
      std::filesystem::remove(lock);
      std::ofstream(notes, std::ios::trunc) << "the user's notes\n";
      c.plant();
      // What the planted name leads to, read again after the start.
      const int victim = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(victim, 0);
      const auto bytes = [victim] {
        char buf[256];
        const ssize_t n = ::pread(victim, buf, sizeof buf, 0);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      };
      const std::string before = bytes();

      pd::InstancePlace place{dir_ / "run", dir_ / "settings"};
      int planted = 0;
      place.before_fresh_lock = [&](const std::filesystem::path& at) {
        if (at != lock || gap == Gap::none || (gap == Gap::once && planted > 0)) return;
        ++planted;
        c.plant();
      };
      auto claimed = pd::claim_instance(place, "com.morrant.quilvo", {}, "/", nullptr);
      EXPECT_EQ(bytes(), before);
      ::close(victim);
      EXPECT_EQ(planted > 0, gap != Gap::none);
      if (gap == Gap::always) {
        EXPECT_EQ(claimed.role, Role::Failed);
        EXPECT_TRUE(claimed.lock_unusable);
        EXPECT_THAT(claimed.error, ::testing::HasSubstr("not a regular file of this user")) << claimed.error;
        continue;
      }
      ASSERT_EQ(claimed.role, Role::Primary) << claimed.error;
      struct stat now {};
      ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
      EXPECT_TRUE(S_ISREG(now.st_mode));
      EXPECT_EQ(now.st_nlink, 1u);
      EXPECT_EQ(now.st_uid, ::geteuid());
      pd::close_instance(*claimed.server);
    }
  }
}

TEST_F(SingleInstance, NoUsableFolderFails) {
  auto c = pd::claim_instance(dir_ / "missing", "com.morrant.quilvo", {}, "", nullptr);
  EXPECT_EQ(c.role, Role::Failed);
  EXPECT_THAT(c.error, ::testing::HasSubstr("cannot open"));
}

}  // namespace
