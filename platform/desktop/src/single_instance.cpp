#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

namespace platform::desktop {

// One launch message is a small JSON object on one line; anything longer is
// not ours.
constexpr qint64 kMaxMessage = 64 * 1024;
// A launch sends at once; a connection silent this long is dropped, and
// none stays longer than kMaxConnectionMs.
constexpr int kIdleMs = 2000;
constexpr int kMaxConnectionMs = 5000;
// Open hand-over connections beyond this push out the oldest silent one,
// so idle clients cannot use up our descriptors.
constexpr std::size_t kMaxOpen = 16;
// How often a server that Qt closed (accept failed, e.g. out of
// descriptors) is looked for and listened again.
constexpr int kRelistenMs = 500;
// The running instance's answer once it has taken a launch.
constexpr char kTaken = '+';

class InstanceServer {
 public:
  InstanceServer(int lock_fd, std::function<void(std::vector<std::string>, std::string)> on_launch)
      : lock_fd_(lock_fd), on_launch_(std::move(on_launch)) {}
  ~InstanceServer() { close(); }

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
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
  }

 private:
  struct Connection {
    QPointer<QLocalSocket> socket;
    bool heard = false;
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
        conn->heard = true;
        idle->start(kIdleMs);
        buffer->append(sock->readAll());
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0) {
          if (buffer->size() > kMaxMessage) sock->abort();
          return;
        }
        const QByteArray line = buffer->left(end);
        buffer->clear();
        if (!deliver(line)) {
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

  void forget(QLocalSocket* sock) {
    std::erase_if(open_, [sock](const auto& c) { return c->socket.isNull() || c->socket == sock; });
  }

  void trim() {
    std::erase_if(open_, [](const auto& c) { return c->socket.isNull(); });
    while (open_.size() > kMaxOpen) {
      auto victim = std::find_if(open_.begin(), open_.end(), [](const auto& c) { return !c->heard; });
      if (victim == open_.end()) victim = std::prev(open_.end());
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

  int lock_fd_ = -1;
  std::function<void(std::vector<std::string>, std::string)> on_launch_;
  QString path_;
  std::unique_ptr<QLocalServer> server_;
  std::unique_ptr<QTimer> watchdog_;
  std::vector<std::shared_ptr<Connection>> open_;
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

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& dir, const std::string& identifier,
                             const std::vector<std::string>& arguments, const std::string& working_dir,
                             std::function<void(std::vector<std::string>, std::string)> on_launch) {
  InstanceClaim claim;
  const std::filesystem::path lock_path = dir / (identifier + ".lock");
  const QString sock_path = QString::fromStdString((dir / (identifier + ".sock")).string());

  const nlohmann::json msg{{"args", arguments}, {"cwd", working_dir}};
  const std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto give_up = Clock::now() + kClaimDeadline;
  while (true) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      claim.error = "cannot open " + lock_path.string() + ": " + std::strerror(errno);
      return claim;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Ours. A socket file left here belongs to a process that is gone.
      auto server = std::make_shared<InstanceServer>(fd, std::move(on_launch));
      if (!server->listen(sock_path, claim.error)) return claim;
      claim.role = InstanceClaim::Role::Primary;
      claim.server = std::move(server);
      return claim;
    }
    const int lock_errno = errno;
    ::close(fd);
    if (lock_errno != EWOULDBLOCK) {
      claim.error = "cannot lock " + lock_path.string() + ": " + std::strerror(lock_errno);
      return claim;
    }
    if (hand_over(sock_path, text, give_up)) {
      claim.role = InstanceClaim::Role::Secondary;
      return claim;
    }
    // Not listening yet, or ending: its lock goes as it stops listening,
    // and the next round takes it.
    if (Clock::now() >= give_up) {
      claim.error = "an instance is running but did not take the launch";
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void close_instance(InstanceServer& server) { server.close(); }

void close_instance(const AppHandle& app) {
  if (auto server = app.state<InstanceServer>()) server->close();
}

Plugin single_instance_plugin(SecondInstanceCallback callback) {
  Plugin p;
  p.name = "single-instance";
  p.setup = [callback = std::move(callback)](AppHandle& app) -> Status {
    const PathResult dir = runtime_dir(app.info().identifier, FolderEnvironment::from_process());
    if (!dir) return {dir.error};
    if (!dir.warning.empty()) std::fprintf(stderr, "single instance: %s\n", dir.warning.c_str());
    std::string cwd;
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (!ec) cwd = here.string();
    // Weak: the server lives in the application's state, which the
    // callback must not keep alive.
    std::weak_ptr<AppCore> weak = app.weak();
    InstanceClaim claim = claim_instance(
        *dir.path, app.info().identifier, app.arguments(), cwd,
        [callback, weak](std::vector<std::string> args, std::string wd) {
          if (auto core = weak.lock(); core && callback) callback(AppHandle(core), std::move(args), std::move(wd));
        });
    switch (claim.role) {
      case InstanceClaim::Role::Secondary:
        // The running instance has the launch; this process ends before
        // it logs or touches anything.
        std::fflush(nullptr);
        std::_Exit(0);
      case InstanceClaim::Role::Failed:
        return {claim.error};
      case InstanceClaim::Role::Primary:
        break;
    }
    auto server = claim.server;
    // Closed once the loop is over: the socket file goes, and a restart's
    // new process can take the instance.
    app.on_exit([server] { close_instance(*server); });
    app.manage(server);
    return {};
  };
  return p;
}

}  // namespace platform::desktop
