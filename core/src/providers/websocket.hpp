// WebSocket connections to providers (live transcription, realtime speech).
//
// `connect_websocket` opens ws:// or wss:// with exactly six opening
// headers (Host, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key, authorization), one time limit over name lookup, TCP,
// TLS and the handshake, TLS checked against the system's root
// certificates with the URL's host as server name, and every failure mapped
// to a ProviderError the way a failed HTTPS request is.
//
// An open WebSocket reads on its own from the moment it opens: frames are
// queued as they arrive and pings are answered at once, so a wait with a
// time limit that passes loses nothing and the socket stays usable.
// The Beast and OpenSSL machinery stays in websocket.cpp.
//
// A task cancelled (through its Asio cancellation slot) while it awaits any
// of these gives the connection up: an opening ends where it waits, with a
// failure, and an open connection is dropped (no close frame), so the wait
// ends at once and nothing more is sent. The cancellation must be emitted
// on the executor the task runs on (its strand), as Asio's own operations
// require.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/provider_error.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::chrono::milliseconds WEBSOCKET_CONNECT_TIMEOUT = std::chrono::seconds(30);

// One frame received from the peer. Pings and pongs are reported too (the
// ping is already answered), so a caller can count them as signs of life.
struct WebSocketMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  // Text and binary: the payload. Close: the reason text ("" when the
  // frame had none). Ping and pong: their payload.
  std::string data;
};

// Why a wait or a send on an open socket gave no message.
struct WebSocketFailure {
  enum class Kind {
    Timeout,    // nothing within the limit
    Ended,      // the connection is over: no more frames will come
    Transport,  // the connection failed; `text` is the client's description
    // A message from the service that cannot be taken: over the
    // connection's limit, or a text message that is not UTF-8 (which the
    // protocol has end the connection); `text` names which.
    Unreadable,
  };
  Kind kind;
  std::string text;
  bool operator==(const WebSocketFailure&) const = default;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next frame, waiting at most `limit` (none: no limit); the limit
  // starts afresh with each call. After a close frame or a failure every
  // call gives Ended. A wait whose task is cancelled drops the connection.
  virtual boost::asio::awaitable<Result<WebSocketMessage, WebSocketFailure>> receive(
      std::optional<std::chrono::milliseconds> limit) = 0;

  // Sends one text frame and waits until the socket has taken it, at most
  // `limit` (none: no limit). A send that times out, or whose task is
  // cancelled, leaves the connection dropped.
  virtual boost::asio::awaitable<Result<Unit, WebSocketFailure>> send_text(
      std::string text, std::optional<std::chrono::milliseconds> limit) = 0;

  // Starts the closing handshake: a close frame with no code and no reason
  // when `reason` is empty, else code 1000 and the reason. Does not wait for
  // the peer's answer; the connection is dropped when the peer answers or
  // after a short grace. Later receives give Ended.
  virtual boost::asio::awaitable<void> close(std::string reason) = 0;

  // Ends the connection at once, without a close frame; pending and later
  // receives give Ended, and no send or close starts after it. Releasing
  // the WebSocket does the same unless a close is under way.
  virtual void drop() = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// When a connection goes down, both of its sides may fail in the same
// moment: the reading side finds why (the peer's close frame, a message it
// cannot take) and a send under way fails for the transport, which is only the
// echo of it. The reading side's cause wins: a session whose send fails that
// way goes on reading until the reading side ends, and reports the send's
// own failure only when that end says nothing of its own (the connection
// merely ended or failed, or no end came within the session's wait).
// A send that timed out is a cause of its own and ends the session at once.
inline bool websocket_send_failure_is_echo(const WebSocketFailure& sent) {
  return sent.kind == WebSocketFailure::Kind::Transport || sent.kind == WebSocketFailure::Kind::Ended;
}
// Whether what the reading side got is a cause by the rule above: the peer's
// close frame or a message it cannot take.
inline bool websocket_end_is_cause(const Result<WebSocketMessage, WebSocketFailure>& got) {
  if (got.ok()) return got->kind == WebSocketMessage::Kind::Close;
  return got.error().kind == WebSocketFailure::Kind::Unreadable;
}

// A failed opening, before it becomes a ProviderError.
struct WebSocketConnectError {
  enum class Kind {
    Http,     // an HTTP answer other than the switch to WebSocket
    Other,    // anything else; `text` is the client's description
    Timeout,  // the limit passed
    InvalidKey,  // the key cannot travel in a header
  };
  Kind kind;
  std::uint16_t status = 0;  // Http
  std::string body;          // Http: the answer's body
  std::string text;          // Other
};

struct WebSocketOptions {
  std::chrono::milliseconds connect_timeout = WEBSOCKET_CONNECT_TIMEOUT;
  // How long a close waits for the peer's close frame before it drops.
  std::chrono::milliseconds close_grace = std::chrono::seconds(1);
  // The largest message taken from the peer. A larger one ends the
  // connection (the peer is told with the close code "too big") before it
  // is held whole, so a peer cannot fill the memory with one endless message.
  std::uint64_t max_message_bytes = 1024 * 1024;
};

// Opens the connection and reports the opening's own failure.
boost::asio::awaitable<Result<WebSocketPtr, WebSocketConnectError>> open_websocket(
    std::string url, std::string key, WebSocketOptions options = {});

// The mapping of a failed opening: an HTTP answer through
// classify_provider_failure (its body read as UTF-8 with invalid sequences
// replaced), anything else Network with the key replaced by "***".
ProviderError websocket_connect_error(const WebSocketConnectError& failure, std::string_view key);

// open_websocket with every failure mapped by websocket_connect_error.
boost::asio::awaitable<Result<WebSocketPtr, ProviderError>> connect_websocket(
    std::string url, std::string key, WebSocketOptions options = {});

// The parts of a ws:// or wss:// URL that the opening uses, or the
// client's description of what is wrong with it ("HTTP format error: …",
// "URL error: …").
struct WebSocketTarget {
  std::string scheme;     // as written; only "ws" and "wss" can be opened
  bool tls = false;       // "wss"
  std::string host;       // without brackets, for lookup and TLS
  std::uint16_t port = 0;  // the URL's, else 443 for "wss" and 80 otherwise
  std::string authority;  // the Host header: as written, without user information
  std::string target;     // path and query, "/" at least
};
Result<WebSocketTarget, std::string> websocket_target(std::string_view url);

}  // namespace talvio
