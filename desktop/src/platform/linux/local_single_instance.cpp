#include "platform/linux/local_single_instance.hpp"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace talvio::platform::linux_desktop {
namespace {

constexpr qint64 kMaxMessage = 1 << 20;
constexpr int kConnectAttempts = 50;
// A later launch sends its line at once; a connection that has not within
// this time is closed, and no more than this many are open at once.
constexpr int kIdleMilliseconds = 3000;
constexpr int kMaxOpenConnections = 16;

// The folder of the lock and the socket: the user's runtime folder, private
// by definition; without one a folder of our own in the temporary folder,
// used only when it is ours, a real folder and closed to everyone else
// (another user could have made it first, to receive every launch's
// arguments or keep the app from starting).
Result<QString, std::string> runtime_folder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists()) return QString::fromLocal8Bit(runtime);
  const QString folder = QDir::tempPath() + QStringLiteral("/talvio-") + QString::number(getuid());
  const QByteArray path = QFile::encodeName(folder);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    return err("could not make the folder " + folder.toStdString() + ": " + std::strerror(errno));
  }
  struct stat status {};
  if (::lstat(path.constData(), &status) != 0) {
    return err("could not examine the folder " + folder.toStdString() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
    return err("the folder " + folder.toStdString() + " is not a private folder of this user");
  }
  return folder;
}

Result<QString, std::string> base_name() {
  auto folder = runtime_folder();
  if (!folder.ok()) return err(std::move(folder).error());
  return *folder + QStringLiteral("/app.talvio.desktop");
}

uid_t peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return static_cast<uid_t>(-1);
  return credentials.uid;
}

bool peer_is_same_user(QLocalSocket* socket) {
  return peer_uid(static_cast<int>(socket->socketDescriptor())) == getuid();
}

}  // namespace

std::string launch_message(const Launch& launch) {
  nlohmann::json message;
  message["args"] = launch.args;
  message["cwd"] = launch.working_dir;
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool read_launch_message(const std::string& line, Launch& out) {
  auto message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return false;
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return false;
  Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return false;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.working_dir = cwd->get<std::string>();
  out = std::move(launch);
  return true;
}

LocalSingleInstance::LocalSingleInstance() = default;

LocalSingleInstance::~LocalSingleInstance() { release(); }

Result<SingleInstance::Role, std::string> LocalSingleInstance::acquire(const Launch& self,
                                                                       std::function<void(Launch)> on_second) {
  auto named = base_name();
  if (!named.ok()) return err(std::move(named).error());
  const QString base = *named;
  lock_ = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
  // A lock whose process is gone is taken over at once.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    lock_.reset();
    auto handed = hand_over(self);
    if (!handed.ok()) return err(std::move(handed).error());
    return Role::Handed;
  }
  on_second_ = std::move(on_second);
  const QString socket = base + QStringLiteral(".sock");
  QLocalServer::removeServer(socket);  // left over by a process that died
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket)) {
    return err("could not listen on " + socket.toStdString() + ": " + server_->errorString().toStdString());
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, [this] { accept_one(); });
  return Role::First;
}

Status<std::string> LocalSingleInstance::hand_over(const Launch& self) {
  auto named = base_name();
  if (!named.ok()) return err(std::move(named).error());
  const QString socket_name = *named + QStringLiteral(".sock");
  QString last_error;
  // The running instance may hold the lock but not listen yet.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(socket_name);
    if (socket.waitForConnected(1000)) {
      // The arguments go to a process of this user only.
      if (!peer_is_same_user(&socket)) {
        return err("the instance socket " + socket_name.toStdString() + " belongs to another user");
      }
      const std::string message = launch_message(self);
      socket.write(message.data(), static_cast<qint64>(message.size()));
      socket.waitForBytesWritten(2000);
      // The instance closes the connection once it has read the launch.
      socket.waitForDisconnected(2000);
      return {};
    }
    last_error = socket.errorString();
    QThread::msleep(100);
  }
  return err("another instance runs but cannot be reached: " + last_error.toStdString());
}

void LocalSingleInstance::accept_one() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* socket = server_->nextPendingConnection();
    if (!peer_is_same_user(socket) || open_connections_ >= kMaxOpenConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++open_connections_;
    QObject::connect(socket, &QObject::destroyed, server_.get(), [this] { --open_connections_; });
    QTimer::singleShot(kIdleMilliseconds, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      if (buffer->size() > kMaxMessage) {
        socket->abort();
        return;
      }
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0) return;
      Launch launch;
      const bool valid = read_launch_message(buffer->left(end).toStdString(), launch);
      socket->disconnectFromServer();
      if (valid && on_second_) on_second_(std::move(launch));
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void LocalSingleInstance::release() {
  if (server_) {
    server_->close();
    server_.reset();
  }
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

}  // namespace talvio::platform::linux_desktop
