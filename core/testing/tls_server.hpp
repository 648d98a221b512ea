// A small HTTPS server on 127.0.0.1 for the updater tests: fixed answers by
// request path, one connection at a time, optionally cut off halfway.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvio::test {

// Answers HTTPS requests on loopback from a table of paths, on one thread that takes connections
// in turn, so a long answer holds up the next client. serve does the handshake, and answer reads
// the request head, counts the hit, copies the Route and sends it whole, cut short or without end.
// Tests may set routes and read hits while it runs, because both maps are under one mutex; the
// byte count is atomic.
struct Route {
  int status = 200;
  std::string body;
  // Sends only this many body bytes, then closes (the length header still
  // announces the whole body).
  std::size_t cut_at = std::string::npos;
  // Sends `body` over and over until the client goes: chunked, or under
  // this Content-Length when one is given.
  bool endless = false;
  std::optional<std::string> announced_length;
};

class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    // A client that gives up mid-answer must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("could not load the test server certificate");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("could not listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // serve uses ctx_, so its thread must end before the context is freed.
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path not requested so far is entered with 0 here. Paths without a route are counted too.
    return hits_[path];
  }
  // Body bytes written so far, over all answers.
  std::uint64_t body_bytes_sent() const { return body_bytes_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_free(ssl);
      ::close(client);
    }
  }

  void answer(SSL* ssl) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    // For "GET /a.json HTTP/1.1" the spaces are at 3 and 11, so this takes 7 characters from 4:
    // /a.json. A query string would stay part of the path.
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    Route r{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
      // Copied, so the mutex is free during the send and a later route call does not change this
      // answer.
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    if (r.endless) {
      send_endless(ssl, r);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                      std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    // With a body of 1000 bytes and cut_at 400, the header says 1000 and 400 follow.
    const std::string body = r.cut_at == std::string::npos ? r.body : r.body.substr(0, r.cut_at);
    out += body;
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0) body_bytes_ += body.size();
    // A cut answer ends without the TLS close notice, so the client sees a broken connection and
    // not an orderly end.
    if (r.cut_at == std::string::npos) SSL_shutdown(ssl);
  }

  void send_endless(SSL* ssl, const Route& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    head += r.announced_length ? "Content-Length: " + *r.announced_length + "\r\n"
                               : std::string("Transfer-Encoding: chunked\r\n");
    head += "Connection: close\r\n\r\n";
    if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
    // An empty body could never grow by doubling, so it becomes one x. A body of 100 bytes doubles
    // ten times, to 102400.
    std::string piece = r.body.empty() ? std::string("x") : r.body;
    while (piece.size() < 64 * 1024) piece += piece;
    // Taken before the chunk framing is added, so body_bytes_ counts body bytes alone.
    const std::size_t payload = piece.size();
    if (!r.announced_length) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      // Each piece is one complete chunk: a body of x gives the size 10000 (65536 in hex), the
      // data and a line end. The closing chunk of size 0 is never sent.
      piece = size + piece + "\r\n";
    }
    while (!stop_ && SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) > 0) body_bytes_ += payload;
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> body_bytes_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace talvio::test
