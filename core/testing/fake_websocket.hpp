// The server side of one WebSocket connection on the fake provider server,
// driven by a test's script on the connection's own thread. A reader thread
// takes the client's frames as they come (answering pings), so the script
// can wait for the next message with a limit while it sends whenever it
// likes. Every client frame must be masked and every message one frame
// (FIN set, opcode text or binary): anything else ends the connection with
// a close frame (1002) and is kept as a fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvio::testing {

struct RecordedRequest;

struct FakeFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string data;               // payload; Close: the reason
  std::optional<std::uint16_t> code;  // Close: the code, when the frame had one
};

class FakeWebSocket {
 public:
  struct Impl;
  explicit FakeWebSocket(std::shared_ptr<Impl> impl);
  ~FakeWebSocket();

  // The client's opening request.
  const RecordedRequest& handshake() const;

  // The client's next text, binary or close frame within `limit`; nothing
  // when none came or the connection is over.
  std::optional<FakeFrame> receive(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next frame as JSON when it is a text frame holding JSON.
  std::optional<nlohmann::ordered_json> receive_json(std::chrono::milliseconds limit = std::chrono::seconds(30));

  void send_text(std::string_view text);
  void send_json(const nlohmann::ordered_json& value);
  void send_binary(std::string_view bytes);
  void send_ping(std::string_view payload = {});
  // A close frame: with neither code nor reason when `code` is none.
  void send_close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = {});
  // Ends the TCP connection without a close frame.
  void drop();
  // Waits until the client has ended the connection (a close frame or the
  // end of the stream); false when it still runs after `limit`.
  bool wait_ended(std::chrono::milliseconds limit);
  // Waits `wait` unless the connection ends or the server stops first.
  void pause(std::chrono::milliseconds wait);
  // Stops (and resumes) reading the client's bytes, so that its sends back
  // up once the socket buffers are full.
  void hold_reading(bool held);
  // Waits until at least `bytes` of the client's data wait unread in the
  // socket (reading held, the client is then in the middle of a send that
  // cannot finish); false when fewer are there after `limit`.
  bool wait_unread(std::size_t bytes, std::chrono::milliseconds limit);
  // Waits until the client has hung up, noticed even while reading is held;
  // false when it is still there after `limit`.
  bool wait_hung_up(std::chrono::milliseconds limit);

  // Every frame the client sent so far, pings and pongs included.
  std::vector<FakeFrame> frames() const;
  // The client's protocol faults so far (a fragment, an unmasked frame, an
  // unknown opcode); the connection ended at the first.
  std::vector<std::string> faults() const;
  // The JSON of every text frame so far, in order.
  std::vector<nlohmann::ordered_json> messages() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using FakeWebSocketScript = std::function<void(FakeWebSocket&)>;

struct FakeWebSocketOptions {
  // Answer the opening with a Sec-WebSocket-Accept that does not match.
  bool wrong_accept = false;
  // Wait this long before answering the opening (a slow service).
  std::chrono::milliseconds opening_pause{0};
};

namespace detail {
// Runs one upgraded connection on `fd` (already read up to the end of the
// opening request; `leftover` holds bytes read past it). Returns when the
// script has returned and the connection is over, with the client's
// protocol faults.
std::vector<std::string> serve_websocket(int fd, std::string leftover, const RecordedRequest& handshake,
                                         const FakeWebSocketScript& script, const FakeWebSocketOptions& options);
}  // namespace detail

}  // namespace talvio::testing
