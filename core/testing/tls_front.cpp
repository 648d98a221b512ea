// The relay is plain OpenSSL on raw sockets with a thread per connection: a
// handshake that a client breaks off must not hold up the next one. The
// threads of connections that have ended are joined as new ones come, so a
// front that serves many connections holds only those still open.
#include "testing/tls_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talvio::testing {

// Accepts TLS connections on loopback and passes their bytes to and from a plain TCP port.
// accept_loop runs on one thread and gives each connection a worker, which does the handshake in
// serve, connects to the backend and stays in relay until either side ends or stop is set. The
// mutex guards the lists of client sockets and workers, which the accept thread, the workers and
// the destructor share. Teardown relies on an order: set stop, join the accept thread, shut down
// the clients, then join the workers.
struct TlsFront::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  std::uint16_t backend = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> handshakes{0};
  std::thread accept_thread;
  std::mutex mutex;
  std::list<int> clients;  // open client sockets, shut down on stop
  struct Worker {
    std::thread thread;
    // Set as the thread's last act. std::thread cannot tell whether its function has returned, so
    // join_ended reads this flag to join without a long wait.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;

  // Under the mutex: joins the threads whose connection has ended.
  void join_ended() {
    // Joining with the mutex held cannot deadlock: a worker sets done only after serve has
    // returned and released the mutex.
    for (auto it = workers.begin(); it != workers.end();) {
      if (!*it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
  }

  void accept_loop() {
    while (!stop) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        // The destructor shuts the listener down to wake this accept; with stop unset a failure is
        // taken as passing and accept is tried again.
        if (stop) return;
        continue;
      }
      std::lock_guard lock(mutex);
      if (stop) {
        ::close(fd);
        return;
      }
      ++accepted;
      no_delay(fd);
      join_ended();
      // Listed before its thread starts, so that the destructor can shut the socket down and wake
      // a worker blocked in the handshake.
      clients.push_back(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([this, fd, done] {
        serve(fd);
        *done = true;
      });
      workers.push_back(Worker{std::move(thread), std::move(done)});
    }
  }

  // Relayed bytes leave at once, not held back until the last ones are
  // acknowledged.
  static void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Waits until `fd` is ready for `events` or 100 ms pass.
  static void wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 100);
  }

  bool ssl_write_all(SSL* ssl, int fd, const char* data, int n) {
    // The same data and n go into each retry, as OpenSSL demands after a WANT result. Partial
    // writes are off by default, so a positive result means all n bytes went.
    while (!stop) {
      const int r = SSL_write(ssl, data, n);
      if (r > 0) return true;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        wait_for(fd, POLLOUT);
      } else if (e == SSL_ERROR_WANT_READ) {
        wait_for(fd, POLLIN);
      } else {
        return false;
      }
    }
    return false;
  }

  static bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  int connect_backend() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(backend);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    no_delay(fd);
    return fd;
  }

  void relay(SSL* ssl, int client, int server) {
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    char buf[16384];
    while (!stop) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted no longer show on the socket, so polling first could
      // stall them. Without the poll both revents stay 0 and only the client side is read this
      // round. The 100 ms limit lets an idle relay notice stop.
      if (SSL_pending(ssl) == 0) ::poll(p, 2, 100);
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (!send_all(server, buf, static_cast<std::size_t>(n))) return;
        } else {
          const int e = SSL_get_error(ssl, n);
          // A readable socket may hold only part of a TLS record; the read then wants more and the
          // loop goes back to poll.
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
        }
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!ssl_write_all(ssl, client, buf, static_cast<int>(n))) return;
      }
    }
  }

  void serve(int client) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      ++handshakes;
      const int server = connect_backend();
      if (server >= 0) {
        relay(ssl, client, server);
        ::shutdown(server, SHUT_RDWR);
        ::close(server);
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(mutex);
    // Taken off the list before the close and under the same lock, so the destructor cannot shut
    // down a descriptor number that has been reused.
    clients.remove(client);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }
};

TlsFront::TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t backend_port)
    : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);
  impl_->backend = backend_port;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("could not load the test server certificate");
  }
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0) {
    throw std::runtime_error("could not listen");
  }
  // Port 0 was bound, so the system picked a free one; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the loop reads ctx, listener and backend without a lock.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

TlsFront::~TlsFront() {
  impl_->stop = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  impl_->accept_thread.join();
  ::close(impl_->listener);
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->clients) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the mutex, which each worker needs to finish serve.
  for (auto& w : workers) w.thread.join();
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t TlsFront::port() const { return impl_->port; }
std::size_t TlsFront::accepted() const { return impl_->accepted; }
std::size_t TlsFront::handshakes() const { return impl_->handshakes; }

}  // namespace talvio::testing
