// TLS in front of a plain local server: accepts TLS on 127.0.0.1 with a
// given certificate and, once a client has completed the handshake, relays
// the bytes both ways to the plain server's port. Put in front of the fake
// provider server it makes a wss:// (or https://) provider of it, and a
// client that refuses the certificate never reaches the server behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace talvio::testing {

class TlsFront {
 public:
  // Listens on 127.0.0.1 at any free port; `cert` is the certificate chain
  // (PEM) the handshake shows, `key` its private key.
  TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  // Connections accepted, and those whose handshake completed (only these
  // are relayed).
  std::size_t accepted() const;
  std::size_t handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvio::testing
