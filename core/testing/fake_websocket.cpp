// The fake server's WebSocket framing, written by hand on the raw socket so
// a test sees (and can break) every byte of the exchange: the accept key,
// masking, fragments, pings and close frames.
#include "testing/fake_websocket.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <openssl/sha.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/fake_provider_server.hpp"
#include "text/base64.hpp"

namespace talvio::testing {

// Runs the server end of one WebSocket connection over a raw socket. serve_websocket answers the
// opening, starts a reader thread on read_loop and runs the test's script on the calling thread;
// both threads share this state. The reader unmasks frames, answers pings and closes, and queues
// messages that receive() hands to the script. `mutex` guards the queues and flags, `changed`
// announces their changes, and `write_mutex` keeps frames written by the two threads from mixing.
// When the script returns, the socket is shut down and the reader joined before the faults are
// handed back.
struct FakeWebSocket::Impl {
  int fd = -1;
  // Starts with the bytes read past the opening request; once the reader runs, it alone uses this.
  std::string pending;  // bytes read but not yet parsed
  RecordedRequest handshake;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<FakeFrame> inbox;  // text, binary and close frames not yet received
  std::vector<FakeFrame> all;
  bool ended = false;
  // Set once a close frame is sent or about to be, so that the client's close is answered at most
  // once.
  bool close_sent = false;
  bool reading_held = false;
  std::vector<std::string> faults;
  // Separate from `mutex`, so a send blocked on a full socket does not stop the reader from
  // queueing frames or the script from changing flags.
  std::mutex write_mutex;

  // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a gone
  // client into an error instead of SIGPIPE, and that error is not reported to the caller.
  void write_raw(const std::string& bytes) {
    std::lock_guard lock(write_mutex);
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  void write_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    // 0x80 is the FIN bit: each frame written here is a whole message. The mask bit of the length
    // byte stays clear, as a server's frames are unmasked.
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    // Lengths go out in the shortest form, high byte first: 5 is the single byte 5, 300 is 126,
    // 0x01, 0x2C, and 70000 is 127 followed by eight bytes ending in 01 11 70.
    if (n < 126) {
      frame.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      frame.push_back(static_cast<char>(126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    frame.append(payload);
    write_raw(frame);
  }

  // Reads exactly `n` bytes; false at the end of the stream. Waits while
  // reading is held.
  bool read_exact(std::size_t n, std::string& out) {
    // The hold is looked at only before a recv: bytes already in `pending` are still handed out,
    // and a recv already waiting can still take one more chunk.
    while (pending.size() < n) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !reading_held; });
      }
      char chunk[16384];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      pending.append(chunk, static_cast<std::size_t>(got));
    }
    out = pending.substr(0, n);
    pending.erase(0, n);
    return true;
  }

  // Pings and pongs come with `deliver` false: frames() shows them, but receive() does not return
  // them.
  void add(FakeFrame frame, bool deliver) {
    std::lock_guard lock(mutex);
    all.push_back(frame);
    if (deliver) inbox.push_back(std::move(frame));
    changed.notify_all();
  }

  void read_loop() {
    while (true) {
      std::string head;
      if (!read_exact(2, head)) break;
      const auto b0 = static_cast<std::uint8_t>(head[0]);
      const auto b1 = static_cast<std::uint8_t>(head[1]);
      const bool fin = (b0 & 0x80) != 0;
      const std::uint8_t opcode = b0 & 0x0F;
      // The low seven bits are the length itself up to 125, while 126 and 127 announce a longer
      // field. The bytes 81 FE 01 2C open a final, masked text frame of 300 bytes.
      std::uint64_t length = b1 & 0x7F;
      std::string ext;
      if (length == 126) {
        if (!read_exact(2, ext)) break;
        length = (static_cast<std::uint8_t>(ext[0]) << 8) | static_cast<std::uint8_t>(ext[1]);
      } else if (length == 127) {
        if (!read_exact(8, ext)) break;
        length = 0;
        for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
      }
      std::string mask;
      if ((b1 & 0x80) != 0 && !read_exact(4, mask)) break;
      std::string payload;
      if (!read_exact(static_cast<std::size_t>(length), payload)) break;
      // The client must send each message as one masked frame: a fragment
      // or an unmasked frame ends the connection as a protocol error, which
      // the client then reports, and is kept for the test to see.
      std::string fault;
      const bool data = opcode == 0x1 || opcode == 0x2;
      // The payload has been read by now, so a frame cut off by the end of the stream is no fault.
      // The first match names the fault: an unmasked fragment counts as a split message.
      if (opcode == 0x0 || (data && !fin)) {
        fault = "message split over frames";
      } else if (!data && opcode != 0x8 && opcode != 0x9 && opcode != 0xA) {
        fault = "unknown opcode";
      } else if ((b1 & 0x80) == 0) {
        fault = "unmasked frame";
      }
      if (!fault.empty()) {
        {
          // Stored before the close frame goes out, so a test that reacts to the client's error
          // already finds the fault.
          std::lock_guard lock(mutex);
          faults.push_back(fault + " (opcode " + std::to_string(opcode) + (fin ? ", fin" : ", no fin") + ")");
          close_sent = true;
        }
        std::string reason = "\x03\xea" + fault;  // 1002, protocol error
        write_frame(0x8, reason);
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
      if (!mask.empty()) {
        // XOR with the mask byte at i % 4 restores the data: 0x61 under mask byte 0x20 becomes
        // 0x41.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      }
      if (opcode == 0x9) {
        // Recorded before the pong is sent, so once the client has its pong, frames() includes the
        // ping.
        add({FakeFrame::Kind::Ping, payload, std::nullopt}, false);
        write_frame(0xA, payload);
      } else if (opcode == 0xA) {
        add({FakeFrame::Kind::Pong, payload, std::nullopt}, false);
      } else if (opcode == 0x8) {
        FakeFrame close{FakeFrame::Kind::Close, {}, std::nullopt};
        // The first two bytes are the code, high byte first: 03 E8 is 1000. A shorter payload
        // leaves the code empty.
        if (payload.size() >= 2) {
          close.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(payload[1]));
          close.data = payload.substr(2);
        }
        add(close, true);
        bool answer = false;
        {
          // The lock covers the flag only, since the write may block. A close that answers the
          // script's own send_close finds the flag set and gets no second reply; otherwise the
          // code is echoed without the reason.
          std::lock_guard lock(mutex);
          answer = !std::exchange(close_sent, true);
        }
        if (answer) write_frame(0x8, payload.substr(0, 2));
        break;
      } else {
        add({opcode == 0x2 ? FakeFrame::Kind::Binary : FakeFrame::Kind::Text, payload, std::nullopt}, true);
      }
    }
    // Each way out of the loop ends here, waking receive() and wait_ended() before their limits.
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

FakeWebSocket::FakeWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeWebSocket::~FakeWebSocket() = default;

const RecordedRequest& FakeWebSocket::handshake() const { return impl_->handshake; }

std::optional<FakeFrame> FakeWebSocket::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [this] { return !impl_->inbox.empty() || impl_->ended; });
  // Frames queued before the end are still handed out after it; nothing is returned only once the
  // queue is empty.
  if (impl_->inbox.empty()) return std::nullopt;
  FakeFrame frame = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return frame;
}

// The frame is taken from the queue even when it is not text or not JSON, so it cannot be received
// again.
std::optional<nlohmann::ordered_json> FakeWebSocket::receive_json(std::chrono::milliseconds limit) {
  auto frame = receive(limit);
  if (!frame || frame->kind != FakeFrame::Kind::Text) return std::nullopt;
  auto parsed = nlohmann::ordered_json::parse(frame->data, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

void FakeWebSocket::send_text(std::string_view text) { impl_->write_frame(0x1, text); }
void FakeWebSocket::send_json(const nlohmann::ordered_json& value) { send_text(value.dump()); }
void FakeWebSocket::send_binary(std::string_view bytes) { impl_->write_frame(0x2, bytes); }
void FakeWebSocket::send_ping(std::string_view payload) { impl_->write_frame(0x9, payload); }

void FakeWebSocket::send_close(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload.append(reason);
  }
  {
    // Set before the write, because the client's answer may reach the reader thread at once. A
    // reason given without a code is not sent.
    std::lock_guard lock(impl_->mutex);
    impl_->close_sent = true;
  }
  impl_->write_frame(0x8, payload);
}

// shutdown() also wakes a reader blocked in recv, but leaves the descriptor open.
void FakeWebSocket::drop() { ::shutdown(impl_->fd, SHUT_RDWR); }

bool FakeWebSocket::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [this] { return impl_->ended; });
}

void FakeWebSocket::pause(std::chrono::milliseconds wait) { wait_ended(wait); }

void FakeWebSocket::hold_reading(bool held) {
  std::lock_guard lock(impl_->mutex);
  impl_->reading_held = held;
  impl_->changed.notify_all();
}

// Counts what lies in the kernel's buffer, not bytes already moved to `pending`. Nothing signals
// their arrival, so it polls every 5 ms, checking at least once even with a zero limit.
bool FakeWebSocket::wait_unread(std::size_t bytes, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int unread = 0;
    if (::ioctl(impl_->fd, FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) >= bytes) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool FakeWebSocket::wait_hung_up(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->ended) return true;
    }
    // A socket the client has closed answers anything sent to it with a
    // reset, even while its unsent bytes still wait behind a full window.
    const char ping[2] = {static_cast<char>(0x89), 0};
    {
      // The lock keeps the ping from landing inside another frame. EAGAIN means only that the send
      // buffer is full, so the client may still be there.
      std::lock_guard lock(impl_->write_mutex);
      if (::send(impl_->fd, ping, sizeof ping, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
    }
    // Shows a hang-up even with unread data waiting; the 20 ms timeout also paces the loop.
    pollfd p{impl_->fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  }
  return false;
}

std::vector<FakeFrame> FakeWebSocket::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->all;
}

std::vector<std::string> FakeWebSocket::faults() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->faults;
}

// Works on the copy from frames(), so parsing does not hold the lock. Text that is not JSON is
// skipped.
std::vector<nlohmann::ordered_json> FakeWebSocket::messages() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& f : frames()) {
    if (f.kind != FakeFrame::Kind::Text) continue;
    auto parsed = nlohmann::ordered_json::parse(f.data, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

namespace detail {

namespace {
// Lifts a hold the script left on. Otherwise the reader would wait on it without noticing the
// shutdown, and the join would never return.
void peer_done(FakeWebSocket::Impl& impl) {
  std::lock_guard lock(impl.mutex);
  impl.reading_held = false;
  impl.changed.notify_all();
}
}  // namespace

std::vector<std::string> serve_websocket(int fd, std::string leftover, const RecordedRequest& handshake,
                                         const FakeWebSocketScript& script, const FakeWebSocketOptions& options) {
  auto impl = std::make_shared<FakeWebSocket::Impl>();
  impl->fd = fd;
  impl->pending = std::move(leftover);
  impl->handshake = handshake;

  std::string key = handshake.header("Sec-WebSocket-Key").value_or("");
  // One extra character changes the hash, giving a well-formed accept value that does not match
  // the client's key.
  if (options.wrong_accept) key += "x";
  // The protocol's fixed GUID follows the key as text; the 20 bytes of SHA-1 become 28 base64
  // characters.
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  const std::string accept = text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  if (options.opening_pause.count() > 0) std::this_thread::sleep_for(options.opening_pause);
  impl->write_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                  accept + "\r\n\r\n");

  // Started only after the 101 response is written, since the reader may send a pong or close that
  // must not come before it.
  std::thread reader([impl] { impl->read_loop(); });
  {
    FakeWebSocket peer(impl);
    if (script) script(peer);
  }
  // The script is over: give a client that closed the handshake's answer,
  // then end the connection.
  peer_done(*impl);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  std::lock_guard lock(impl->mutex);
  return impl->faults;
}

}  // namespace detail

}  // namespace talvio::testing
