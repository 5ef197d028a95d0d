#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace platform::desktop {

// One launch message is a small JSON object; anything longer is not ours.
constexpr qint64 kMaxMessage = 64 * 1024;

class InstanceServer {
 public:
  InstanceServer(int lock_fd, std::function<void(std::vector<std::string>, std::string)> on_launch)
      : lock_fd_(lock_fd), on_launch_(std::move(on_launch)) {}
  ~InstanceServer() { close(); }

  bool listen(const QString& path, std::string& error) {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
      error = "cannot listen on " + path.toStdString() + ": " + server_->errorString().toStdString();
      return false;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
    return true;
  }

  void close() {
    if (server_) {
      server_->close();  // also removes the socket file
      server_.reset();
    }
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
  }

 private:
  void accept() {
    while (QLocalSocket* sock = server_->nextPendingConnection()) {
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(sock, &QLocalSocket::readyRead, sock, [sock, buffer] {
        buffer->append(sock->readAll());
        if (buffer->size() > kMaxMessage) sock->abort();
      });
      QObject::connect(sock, &QLocalSocket::disconnected, sock, [this, sock, buffer] {
        buffer->append(sock->readAll());
        sock->deleteLater();
        deliver(*buffer);
      });
      // A client that never finishes is cut off.
      QTimer::singleShot(5000, sock, [sock] { sock->abort(); });
    }
  }

  void deliver(const QByteArray& bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxMessage) return;
    const auto msg = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!msg.is_object()) return;
    std::vector<std::string> args;
    std::string cwd;
    if (auto it = msg.find("args"); it != msg.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    if (auto it = msg.find("cwd"); it != msg.end() && it->is_string()) cwd = it->get<std::string>();
    if (on_launch_) on_launch_(std::move(args), std::move(cwd));
  }

  int lock_fd_ = -1;
  std::function<void(std::vector<std::string>, std::string)> on_launch_;
  std::unique_ptr<QLocalServer> server_;
};

namespace {

bool hand_over(const QString& path, const std::string& message) {
  // The running instance may hold the lock a moment before it listens.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    QLocalSocket sock;
    sock.connectToServer(path);
    if (sock.waitForConnected(500)) {
      sock.write(message.data(), static_cast<qint64>(message.size()));
      while (sock.bytesToWrite() > 0)
        if (!sock.waitForBytesWritten(1000)) return false;
      sock.disconnectFromServer();
      if (sock.state() != QLocalSocket::UnconnectedState) sock.waitForDisconnected(1000);
      return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& dir, const std::string& identifier,
                             const std::vector<std::string>& arguments, const std::string& working_dir,
                             std::function<void(std::vector<std::string>, std::string)> on_launch) {
  InstanceClaim claim;
  const std::filesystem::path lock_path = dir / (identifier + ".lock");
  const QString sock_path = QString::fromStdString((dir / (identifier + ".sock")).string());

  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    claim.error = "cannot open " + lock_path.string() + ": " + std::strerror(errno);
    return claim;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Ours. A socket file left here belongs to a process that is gone.
    QLocalServer::removeServer(sock_path);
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
  const nlohmann::json msg{{"args", arguments}, {"cwd", working_dir}};
  if (!hand_over(sock_path, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    claim.error = "an instance is running but did not take the launch";
    return claim;
  }
  claim.role = InstanceClaim::Role::Secondary;
  return claim;
}

void close_instance(InstanceServer& server) { server.close(); }

Plugin single_instance_plugin(SecondInstanceCallback callback) {
  Plugin p;
  p.name = "single-instance";
  p.setup = [callback = std::move(callback)](AppHandle& app) -> Status {
    const PathResult dir = runtime_dir(app.info().identifier, FolderEnvironment::from_process());
    if (!dir) return {dir.error};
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
