#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/console.hpp"
#include "platform/private_dir.hpp"

namespace platform::desktop {

// One launch message is a small JSON object on one line; anything longer is
// not ours.
constexpr qint64 kMaxMessage = 64 * 1024;
// A launch sends at once; a connection silent this long is dropped, and
// none stays longer than kMaxConnectionMs.
constexpr int kIdleMs = 2000;
constexpr int kMaxConnectionMs = 5000;
// Open hand-over connections beyond this push out the one open longest
// without a whole message, so idle clients cannot use up our descriptors
// and a launch that has just connected and sends its line is still taken.
constexpr std::size_t kMaxOpen = 16;
// How often a server that Qt closed (accept failed, e.g. out of
// descriptors) is looked for and listened again.
constexpr int kRelistenMs = 500;
// The running instance's answer once it has taken a launch.
constexpr char kTaken = '+';

class InstanceServer {
 public:
  // Holds the locks (descriptors, -1 for none) until closed.
  InstanceServer(std::vector<int> lock_fds, std::function<void(std::vector<std::string>, std::string)> on_launch)
      : lock_fds_(std::move(lock_fds)), on_launch_(std::move(on_launch)) {}
  ~InstanceServer() { close(); }

  // A folder made for this process alone, removed once the server closes.
  void remove_at_close(std::filesystem::path dir) { remove_at_close_ = std::move(dir); }

  bool listen(const QString& path, std::string& error) {
    path_ = path;
    if (!start_listening(error)) return false;
    watchdog_ = std::make_unique<QTimer>();
    QObject::connect(watchdog_.get(), &QTimer::timeout, watchdog_.get(), [this] {
      std::string ignored;
      if (server_ && !server_->isListening()) start_listening(ignored);
    });
    watchdog_->start(kRelistenMs);
    return true;
  }

  void close() {
    watchdog_.reset();
    if (server_) {
      server_->close();  // also removes the socket file
      server_.reset();   // and ends the connections still open
    }
    open_.clear();
    for (int fd : lock_fds_)
      if (fd >= 0) ::close(fd);
    lock_fds_.clear();
    if (!remove_at_close_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(remove_at_close_, ec);
      remove_at_close_.clear();
    }
  }

 private:
  struct Connection {
    QPointer<QLocalSocket> socket;
    bool whole = false;  // a whole line has come: it is being answered
  };

  bool start_listening(std::string& error) {
    // The lock is ours, so whatever socket file is at the path is stale.
    QLocalServer::removeServer(path_);
    if (!server_) {
      server_ = std::make_unique<QLocalServer>();
      server_->setSocketOptions(QLocalServer::UserAccessOption);
      QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
    }
    if (!server_->listen(path_)) {
      error = "cannot listen on " + path_.toStdString() + ": " + server_->errorString().toStdString();
      return false;
    }
    return true;
  }

  void accept() {
    while (QLocalSocket* sock = server_->nextPendingConnection()) {
      auto conn = std::make_shared<Connection>(Connection{sock, false});
      open_.push_back(conn);
      auto buffer = std::make_shared<QByteArray>();
      auto idle = new QTimer(sock);
      idle->setSingleShot(true);
      QObject::connect(idle, &QTimer::timeout, sock, [sock] { sock->abort(); });
      idle->start(kIdleMs);
      QObject::connect(sock, &QLocalSocket::readyRead, sock, [this, sock, conn, buffer, idle] {
        idle->start(kIdleMs);
        buffer->append(sock->readAll());
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0) {
          if (buffer->size() > kMaxMessage) sock->abort();
          return;
        }
        const QByteArray line = buffer->left(end);
        buffer->clear();
        conn->whole = true;
        if (gave_up(*sock) || !deliver(line)) {
          sock->abort();
          return;
        }
        // Only now is the launch ours; the client waits for this.
        sock->write(&kTaken, 1);
        sock->flush();
        sock->disconnectFromServer();
      });
      QObject::connect(sock, &QLocalSocket::disconnected, sock, [this, sock] {
        forget(sock);
        sock->deleteLater();
      });
      QTimer::singleShot(kMaxConnectionMs, sock, [sock] { sock->abort(); });
    }
    trim();
  }

  // A launch that closed its end before we read it (we were stopped, or
  // slow) has told its user it failed: acting on it late would surprise.
  static bool gave_up(const QLocalSocket& sock) {
    pollfd p{static_cast<int>(sock.socketDescriptor()), POLLRDHUP, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  void forget(QLocalSocket* sock) {
    std::erase_if(open_, [sock](const auto& c) { return c->socket.isNull() || c->socket == sock; });
  }

  void trim() {
    std::erase_if(open_, [](const auto& c) { return c->socket.isNull(); });
    // open_ is in the order of arrival: the first without a whole line has
    // had longest to send one. A byte or two does not count, so clients that
    // trickle cannot push out a launch that has just arrived.
    while (open_.size() > kMaxOpen) {
      auto victim = std::find_if(open_.begin(), open_.end(), [](const auto& c) { return !c->whole; });
      if (victim == open_.end()) victim = open_.begin();
      QPointer<QLocalSocket> sock = (*victim)->socket;
      open_.erase(victim);
      if (sock) {
        sock->abort();
        sock->deleteLater();
      }
    }
  }

  bool deliver(const QByteArray& bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxMessage) return false;
    const auto msg = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!msg.is_object()) return false;
    std::vector<std::string> args;
    std::string cwd;
    if (auto it = msg.find("args"); it != msg.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    if (auto it = msg.find("cwd"); it != msg.end() && it->is_string()) cwd = it->get<std::string>();
    if (on_launch_) on_launch_(std::move(args), std::move(cwd));
    return true;
  }

  std::vector<int> lock_fds_;
  std::function<void(std::vector<std::string>, std::string)> on_launch_;
  QString path_;
  std::unique_ptr<QLocalServer> server_;
  std::unique_ptr<QTimer> watchdog_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::filesystem::path remove_at_close_;
};

namespace {

using Clock = std::chrono::steady_clock;

// The running instance answers within this; a launch that finds it in its
// exit waits up to this for the lock.
constexpr auto kClaimDeadline = std::chrono::seconds(10);

// True once the running instance has answered that it took the launch.
bool hand_over(const QString& path, const std::string& message, Clock::time_point give_up) {
  QLocalSocket sock;
  sock.connectToServer(path);
  if (!sock.waitForConnected(500)) return false;
  const std::string line = message + "\n";
  sock.write(line.data(), static_cast<qint64>(line.size()));
  while (sock.bytesToWrite() > 0)
    if (!sock.waitForBytesWritten(1000)) return false;
  // An instance that is ending closes the connection without an answer.
  while (sock.bytesAvailable() < 1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    if (left <= 0) return false;
    if (!sock.waitForReadyRead(static_cast<int>(std::min<long long>(left, 1000))) && sock.bytesAvailable() < 1 &&
        sock.state() != QLocalSocket::ConnectedState)
      return false;
  }
  char answer = 0;
  return sock.read(&answer, 1) == 1 && answer == kTaken;
}

// This machine as a lock's holder names it: host name and boot id. A home
// shared over the network shares its locks between machines, whose sockets
// do not reach each other. The boot id alone would join containers on one
// kernel, whose sockets need not reach each other either; their host names
// differ.
std::string this_machine() {
  std::string id;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) id = host;
  if (const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char boot[64];
    const ssize_t n = ::read(fd, boot, sizeof boot);
    ::close(fd);
    if (n > 0) id += " " + std::string(boot, static_cast<std::size_t>(n));
  }
  // It is one line of the lock file.
  std::erase_if(id, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return id;
}

struct LockRecord {
  std::optional<QString> socket;  // where the holder listens, when usable
  bool elsewhere = false;         // the holder runs on another machine
};

// What the lock's holder wrote into the lock file: "<socket>\n<machine>\n".
// The socket counts only in a folder only this user can enter; else none (it
// may not have written yet). Holders of an older version wrote no machine:
// they count as this machine's, as they did then.
LockRecord read_record(int lock_fd, const std::string& machine) {
  LockRecord record;
  char buf[4096];
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  if (n <= 0) return record;
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto end = text.find('\n');
  if (end == std::string::npos) return record;
  if (const auto last = text.find('\n', end + 1); last != std::string::npos)
    record.elsewhere = text.compare(end + 1, last - end - 1, machine) != 0;
  if (end == 0 || text[0] != '/') return record;
  const std::filesystem::path path(text.substr(0, end));
  if (!platform::check_private_dir(path.parent_path(), ::geteuid()).empty()) return record;
  record.socket = QString::fromStdString(path.string());
  return record;
}

// Tells later launches where this instance listens, and on which machine.
// Best effort: without it they look beside their own runtime folder.
void record_socket(int lock_fd, const QString& path, const std::string& machine) {
  const std::string text = path.toStdString() + "\n" + machine + "\n";
  if (::ftruncate(lock_fd, 0) == 0) (void)!::pwrite(lock_fd, text.data(), text.size(), 0);
}

}  // namespace

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock file at `path`; -1 with `claim` telling why otherwise. It is
// rewritten, so only a regular file of this user's with no other name is
// used: a link, a hard link or another user's file there is removed (only
// while it is still the one found) and a fresh file made in its place.
int open_lock(const std::filesystem::path& path, InstanceClaim& claim,
              const std::function<void(const std::filesystem::path&)>& before_fresh) {
  for (int round = 0; round < 3; ++round) {
    struct stat found {};
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) {
      if (::fstat(fd, &found) != 0) {
        claim.error = "cannot inspect " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
      }
      if (S_ISREG(found.st_mode) && found.st_nlink == 1 && found.st_uid == ::geteuid()) return fd;
      ::close(fd);
    } else if (const int failed = errno; (failed != ELOOP && failed != EACCES) || ::lstat(path.c_str(), &found) != 0) {
      claim.error = "cannot open " + path.string() + ": " + std::strerror(failed);
      return -1;
    }
    struct stat now {};
    if (S_ISDIR(found.st_mode)) break;
    if (::lstat(path.c_str(), &now) == 0 && same_file(now, found) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      claim.error = "cannot replace " + path.string() + ": " + std::strerror(errno);
      return -1;
    }
    if (before_fresh) before_fresh(path);
    // O_EXCL: whatever was put here since the removal is not ours to use.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) return fd;
    // EEXIST: a launch beside this one made a fresh one first, or something
    // was put there; that is looked at again.
    if (errno != EEXIST) {
      claim.error = "cannot create " + path.string() + ": " + std::strerror(errno);
      return -1;
    }
  }
  claim.error = "cannot use " + path.string() + ": not a regular file of this user";
  return -1;
}

// True while the file locked through `fd` is still the one at `path`: a
// launch that replaced a bad file meanwhile must not leave two holders.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat now {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && same_file(held, now);
}

// 0 when taken, else the errno of the attempt (EWOULDBLOCK: another holds it).
int try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

}  // namespace

InstanceClaim claim_instance(const InstancePlace& place, const std::string& identifier,
                             const std::vector<std::string>& arguments, const std::string& working_dir,
                             std::function<void(std::vector<std::string>, std::string)> on_launch) {
  InstanceClaim claim;
  // Two locks when the instance guards a folder: the one beside the socket
  // keeps one instance per runtime folder (so the socket there is ours to
  // replace), the one beside the settings one per settings.
  const std::filesystem::path lock_path = place.socket_dir / (identifier + ".lock");
  std::optional<std::filesystem::path> guard_path;
  if (place.lock_dir != place.socket_dir) guard_path = place.lock_dir / (identifier + ".lock");
  const QString sock_path = QString::fromStdString((place.socket_dir / (identifier + ".sock")).string());

  const nlohmann::json msg{{"args", arguments}, {"cwd", working_dir}};
  const std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto give_up = Clock::now() + kClaimDeadline;
  const std::string machine = this_machine();
  while (true) {
    int guard_fd = -1;
    if (guard_path && (guard_fd = open_lock(*guard_path, claim, place.before_fresh_lock)) < 0) {
      claim.lock_unusable = true;
      return claim;
    }
    const int fd = open_lock(lock_path, claim, place.before_fresh_lock);
    if (fd < 0) {
      if (guard_fd >= 0) ::close(guard_fd);
      return claim;
    }
    int guard_errno = guard_fd >= 0 ? try_lock(guard_fd) : 0;
    LockRecord record;
    if (guard_errno == EWOULDBLOCK) {
      record = read_record(guard_fd, machine);
      if (record.elsewhere) {
        // Another machine's instance on a shared home: not one this launch
        // can reach, nor one that keeps an instance here from running.
        ::close(guard_fd);
        guard_fd = -1;
        guard_errno = 0;
      }
    }
    const int lock_errno = guard_errno == 0 ? try_lock(fd) : 0;
    if (guard_errno == 0 && lock_errno == 0) {
      if (!still_at(fd, lock_path) || (guard_fd >= 0 && !still_at(guard_fd, *guard_path))) {
        ::close(fd);
        if (guard_fd >= 0) ::close(guard_fd);
        continue;
      }
      // Ours. A socket file left here belongs to a process that is gone.
      auto server = std::make_shared<InstanceServer>(std::vector<int>{fd, guard_fd}, std::move(on_launch));
      if (!server->listen(sock_path, claim.error)) return claim;
      if (guard_fd >= 0) record_socket(guard_fd, sock_path, machine);
      claim.role = InstanceClaim::Role::Primary;
      claim.server = std::move(server);
      return claim;
    }
    // The holder of the settings' lock says where it listens; the holder of
    // the other listens beside it.
    const QString target = guard_errno != 0 ? record.socket.value_or(sock_path) : sock_path;
    ::close(fd);
    if (guard_fd >= 0) ::close(guard_fd);
    if (const int failed = guard_errno != 0 ? guard_errno : lock_errno; failed != EWOULDBLOCK) {
      const std::filesystem::path& which = guard_errno != 0 ? *guard_path : lock_path;
      claim.error = "cannot lock " + which.string() + ": " + std::strerror(failed);
      return claim;
    }
    // The running instance would drop it unread; say so instead of waiting.
    if (text.size() > static_cast<std::size_t>(kMaxMessage)) {
      claim.role = InstanceClaim::Role::Refused;
      claim.error = "the launch's arguments are too long to hand to the running instance (" +
                    std::to_string(text.size()) + " bytes, at most " + std::to_string(kMaxMessage) + ")";
      return claim;
    }
    if (hand_over(target, text, give_up)) {
      claim.role = InstanceClaim::Role::Secondary;
      return claim;
    }
    // Not listening yet, or ending: its lock goes as it stops listening,
    // and the next round takes it.
    if (Clock::now() >= give_up) {
      claim.role = InstanceClaim::Role::Refused;
      claim.error = "an instance is running but did not take this launch within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kClaimDeadline).count()) + " s";
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

InstanceClaim claim_instance(const std::filesystem::path& dir, const std::string& identifier,
                             const std::vector<std::string>& arguments, const std::string& working_dir,
                             std::function<void(std::vector<std::string>, std::string)> on_launch) {
  return claim_instance(InstancePlace{dir, dir}, identifier, arguments, working_dir, std::move(on_launch));
}

void close_instance(InstanceServer& server) { server.close(); }

void close_instance(const AppHandle& app) {
  if (auto server = app.state<InstanceServer>()) server->close();
}

Plugin single_instance_plugin(SecondInstanceCallback callback, std::optional<std::filesystem::path> guarded,
                              FreshDirMaker make_fresh) {
  Plugin p;
  p.name = "single-instance";
  p.setup = [callback = std::move(callback), guarded = std::move(guarded),
             make_fresh = std::move(make_fresh)](AppHandle& app) -> Status {
    const PathResult dir = runtime_dir(app.info().identifier, FolderEnvironment::from_process(), make_fresh);
    if (!dir) return {dir.error};
    if (!dir.warning.empty()) std::fprintf(stderr, "single instance: %s\n", dir.warning.c_str());
    // A folder made for this process alone goes with it, however it ends.
    const auto drop_fresh = [&dir] {
      std::error_code ec;
      if (dir.fresh) std::filesystem::remove_all(*dir.path, ec);
    };
    std::string cwd;
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (!ec) cwd = here.string();
    InstancePlace place{*dir.path, *dir.path};
    if (guarded) {
      // Settings are saved here later anyway; the lock needs the folder now.
      std::filesystem::create_directories(*guarded, ec);
      if (ec)
        std::fprintf(stderr, "single instance: cannot create %s (%s); only the runtime folder is locked\n",
                     guarded->c_str(), ec.message().c_str());
      else
        place.lock_dir = *guarded;
    }
    // Weak: the server lives in the application's state, which the
    // callback must not keep alive.
    std::weak_ptr<AppCore> weak = app.weak();
    const auto on_launch = [callback, weak](std::vector<std::string> args, std::string wd) {
      if (auto core = weak.lock(); core && callback) callback(AppHandle(core), std::move(args), std::move(wd));
    };
    InstanceClaim claim = claim_instance(place, app.info().identifier, app.arguments(), cwd, on_launch);
    if (claim.lock_unusable && place.lock_dir != place.socket_dir) {
      std::fprintf(stderr, "single instance: %s; only the runtime folder is locked\n", claim.error.c_str());
      place.lock_dir = place.socket_dir;
      claim = claim_instance(place, app.info().identifier, app.arguments(), cwd, on_launch);
    }
    switch (claim.role) {
      case InstanceClaim::Role::Secondary:
        // The running instance has the launch; this process ends before
        // it logs or touches anything.
        drop_fresh();
        std::fflush(nullptr);
        platform::end_process(0);
      case InstanceClaim::Role::Refused:
        // Not a fault of this program: the user learns why the launch did
        // nothing. The log file is the running instance's, so not there.
        drop_fresh();
        std::fprintf(stderr, "%s: %s\n", app.info().product_name.c_str(), claim.error.c_str());
        std::fflush(nullptr);
        platform::end_process(1);
      case InstanceClaim::Role::Failed:
        drop_fresh();
        return {claim.error};
      case InstanceClaim::Role::Primary:
        break;
    }
    auto server = claim.server;
    if (dir.fresh) server->remove_at_close(*dir.path);
    // Closed once the loop is over: the socket file goes, and a restart's
    // new process can take the instance.
    app.on_exit([server] { close_instance(*server); });
    app.manage(server);
    return {};
  };
  return p;
}

}  // namespace platform::desktop
