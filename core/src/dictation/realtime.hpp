// The client of the realtime transcription service: one WebSocket per live
// session. `live_connect` opens it and negotiates the audio format; then a
// socket task of its own sends the 16 kHz audio blocks it gets through an
// unbounded queue and collects the transcript, handing the whole text so far
// to a callback after every piece. The task's result is the final text or a
// ProviderError. Nothing here writes to standard error or to the page.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "providers/provider_error.hpp"
#include "providers/websocket.hpp"
#include "runtime/mailbox.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr const char* LIVE_MODEL = "voxtral-mini-transcribe-realtime-2602";
// The largest audio payload of one append, before Base64: a multiple of 3,
// so every piece but the last encodes without padding.
inline constexpr std::size_t LIVE_APPEND_MAX_BYTES = 245760;
// The longest live transcript kept. Fast speech is about 1,000 characters a
// minute, so this is some four hours of it; the whole text goes to the page
// after every piece, so a service that never stops adding text would cost
// ever more. Past it the live session ends and the recording is transcribed
// the ordinary way, so nothing is lost.
inline constexpr std::size_t LIVE_TRANSCRIPT_MAX_BYTES = 256 * 1024;
// The largest message taken from the service: its events carry pieces of
// text, and the final one at most the whole transcript above, escaped.
inline constexpr std::uint64_t LIVE_MESSAGE_MAX_BYTES = 1024 * 1024;

// The time limits of a live connection; tests shorten them.
struct LiveTimeouts {
  // Every send, and every wait for a message while audio may still come.
  std::chrono::milliseconds message = std::chrono::seconds(30);
  // Every wait for a message once the end of the audio was sent.
  std::chrono::milliseconds end_wait = std::chrono::seconds(5);
  // The whole opening of the WebSocket.
  std::chrono::milliseconds connect = WEBSOCKET_CONNECT_TIMEOUT;
  // The whole negotiation, from the open socket to "session.updated": pings
  // and ignored messages do not restart it.
  std::chrono::milliseconds negotiate = std::chrono::seconds(30);
};

// Mono 16 kHz signed 16-bit samples.
using AudioBlock = std::vector<std::int16_t>;
// Gets the whole transcript so far; called on the socket task.
using PartialCallback = std::function<void(const std::string&)>;
using LiveResult = Result<std::string, ProviderError>;

// What the socket task waits for: audio, the end of the audio, a frame
// from the service, or the owner cancelling it.
struct LiveInput {
  struct AudioEnded {};
  struct Cancel {};
  std::variant<AudioBlock, AudioEnded, Result<WebSocketMessage, WebSocketFailure>, Cancel> what;
};

// The sending end of a session's audio queue. Pushing never waits; blocks
// pushed after the socket task ended are dropped. Releasing it closes the
// queue, which tells the task that the audio has ended.
class LiveAudioSender {
 public:
  explicit LiveAudioSender(std::shared_ptr<Mailbox<LiveInput>> inbox) : inbox_(std::move(inbox)) {}
  LiveAudioSender(const LiveAudioSender&) = delete;
  LiveAudioSender& operator=(const LiveAudioSender&) = delete;
  ~LiveAudioSender();
  void push(AudioBlock block);

 private:
  std::shared_ptr<Mailbox<LiveInput>> inbox_;
};

// The handle of a running socket task.
class LiveTask {
 public:
  struct State {
    // Set once the task has ended, before its result is there.
    std::atomic<bool> ended{false};
    std::shared_ptr<Mailbox<LiveInput>> inbox;
    std::shared_ptr<Mailbox<LiveResult>> result = Mailbox<LiveResult>::create();
    std::atomic<bool> cancelled{false};
    // The session's connection, for a cancel to drop at once.
    std::weak_ptr<WebSocket> socket;
  };
  explicit LiveTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Drops the connection at once, without a close frame, even in the middle
  // of a send; the task then ends at its next wait.
  void cancel();
  // The task's result, waiting at most `limit`; none when it has not ended
  // by then.
  boost::asio::awaitable<std::optional<LiveResult>> result(std::chrono::milliseconds limit);
  // Whether the task has ended (while audio is still fed, only a failure
  // can end it).
  bool ended() const { return state_->ended.load(); }

 private:
  std::shared_ptr<State> state_;
};

struct LiveConnection {
  std::unique_ptr<LiveAudioSender> sender;
  std::shared_ptr<LiveTask> task;
};

// The service address for a base address: trailing "/" removed, https://
// becoming wss:// and http:// ws://, then the path and the model.
std::string realtime_url(std::string_view base);

// The first message after "session.created", as sent.
std::string session_update_text();
// "input_audio.append" messages for one block: its bytes (little-endian)
// cut into pieces of at most LIVE_APPEND_MAX_BYTES, each Base64-encoded.
std::vector<std::string> append_texts(const AudioBlock& block);

// Whether the session is still wanted (its recording still runs).
using LiveWanted = std::function<bool()>;
// How often a negotiation asks `wanted`.
inline constexpr std::chrono::milliseconds LIVE_WANTED_CHECK = std::chrono::milliseconds(100);

// Opens and negotiates; returns once the service confirmed the session.
// When `wanted` says no during the negotiation, the socket is dropped and
// the result is a Network error.
boost::asio::awaitable<Result<LiveConnection, ProviderError>> live_connect(std::string base, std::string key,
                                                                          PartialCallback on_partial,
                                                                          LiveTimeouts timeouts = {},
                                                                          LiveWanted wanted = {});

// The next message from the service within `limit` (pings and binary
// frames skipped, each restarting the limit).
boost::asio::awaitable<Result<json::Value, ProviderError>> live_next_event(WebSocket& socket, std::string_view key,
                                                                           std::chrono::milliseconds limit);
// Sends one message (already compact JSON text) within `limit`.
boost::asio::awaitable<Result<Unit, ProviderError>> live_send_json(WebSocket& socket, std::string text,
                                                                   std::chrono::milliseconds limit);

// An "error" message as an error: Api 400 with "/error/message", else
// "Mistral realtime error"; the key replaced by "***".
ProviderError realtime_error_message(const json::Value& message, std::string_view key);
// A "transcription.done" that came before the end of the audio.
ProviderError live_ended_early();

// A received frame as a message: a value, an error, or nothing for a frame
// that carries no message (binary, ping, pong).
std::optional<Result<json::Value, ProviderError>> live_event_of(const Result<WebSocketMessage, WebSocketFailure>& got,
                                                                std::string_view key);

}  // namespace talvio
