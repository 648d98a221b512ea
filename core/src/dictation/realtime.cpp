#include "dictation/realtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "providers/http.hpp"
#include "runtime/runtime.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;
// Keys sorted by bytes at every level, written compact.
using SortedJson = nlohmann::json;

std::string type_of(const json::Value& message) {
  if (!message.is_object()) return {};
  auto found = message.find("type");
  if (found == message.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::string only_type(const char* type) { return SortedJson{{"type", type}}.dump(); }

ProviderError live_transcript_too_long() {
  return ProviderError::bad_answer("the live transcript is longer than the limit of " +
                                   size_text(LIVE_TRANSCRIPT_MAX_BYTES));
}

// Frames from the service go into the task's inbox as they come, so one
// wait covers both the audio and the socket.
asio::awaitable<void> forward_frames(WebSocketPtr socket, std::shared_ptr<Mailbox<LiveInput>> inbox) {
  while (true) {
    auto got = co_await socket->receive(std::nullopt);
    const bool last = !got.ok() || got->kind == WebSocketMessage::Kind::Close;
    if (!inbox->push(LiveInput{std::move(got)}) || last) co_return;
  }
}

// live_send_json gives Network for a send that failed for the transport
// (the connection failed or ended under it) and only for that.
bool send_failure_is_echo(const ProviderError& e) { return e.kind == ProviderError::Kind::Network; }

struct SocketTask {
  WebSocketPtr socket;
  std::shared_ptr<LiveTask::State> state;
  PartialCallback on_partial;
  std::string key;
  LiveTimeouts timeouts;
  std::string transcript;
  bool audio_ended = false;
  // A send that failed as the connection went down: the task sends no more
  // and reads on, since what the reading side finds (the service's close, a
  // message it cannot take, its error) is the cause; this is reported only
  // when the reading side ends with nothing of its own to say
  // (websocket_send_failure_is_echo).
  std::optional<ProviderError> send_failed;

  // The result of a failed send: at once for a timeout, else none, and the
  // task goes on reading.
  std::optional<LiveResult> after_send(Result<Unit, ProviderError> sent) {
    if (sent.ok()) return std::nullopt;
    if (!send_failure_is_echo(sent.error())) return LiveResult(err(std::move(sent).error()));
    send_failed = std::move(sent).error();
    return std::nullopt;
  }

  asio::awaitable<LiveResult> run() {
    auto& inbox = state->inbox;
    while (true) {
      if (state->cancelled) co_return err(ProviderError::network("the live transcription was cancelled"));
      auto next = co_await inbox->pop(audio_ended && !send_failed ? timeouts.end_wait : timeouts.message);
      if (state->cancelled) co_return err(ProviderError::network("the live transcription was cancelled"));
      if (!next.ok()) {
        if (send_failed) co_return err(*send_failed);
        if (next.error() == MailboxEnd::TimedOut) co_return err(ProviderError::timeout());
        co_return err(ProviderError::network("the connection closed early"));
      }
      auto& what = next->what;
      if (auto* block = std::get_if<AudioBlock>(&what)) {
        if (audio_ended || send_failed) continue;
        for (auto& text : append_texts(*block)) {
          auto sent = co_await live_send_json(*socket, std::move(text), timeouts.message);
          if (state->cancelled) co_return err(ProviderError::network("the live transcription was cancelled"));
          if (auto end = after_send(std::move(sent))) co_return std::move(*end);
          if (send_failed) break;
        }
        continue;
      }
      if (std::holds_alternative<LiveInput::AudioEnded>(what)) {
        if (audio_ended) continue;
        audio_ended = true;
        for (const char* type : {"input_audio.flush", "input_audio.end"}) {
          if (send_failed) break;
          auto sent = co_await live_send_json(*socket, only_type(type), timeouts.message);
          if (auto end = after_send(std::move(sent))) co_return std::move(*end);
        }
        continue;
      }
      if (std::holds_alternative<LiveInput::Cancel>(what)) continue;  // checked at the top
      const auto& got = std::get<Result<WebSocketMessage, WebSocketFailure>>(what);
      auto event = live_event_of(got, key);
      if (!event) continue;
      if (!event->ok()) {
        if (send_failed && !got.ok() && !websocket_end_is_cause(got)) co_return err(*send_failed);
        co_return err(std::move(*event).error());
      }
      const json::Value& message = event->value();
      const std::string type = type_of(message);
      if (type == "transcription.text.delta") {
        auto text = message.find("text");
        if (text != message.end() && text->is_string()) {
          const auto& piece = text->get_ref<const std::string&>();
          if (transcript.size() + piece.size() > LIVE_TRANSCRIPT_MAX_BYTES) co_return err(live_transcript_too_long());
          transcript += piece;
        }
        if (on_partial) on_partial(transcript);
      } else if (type == "transcription.done") {
        if (!audio_ended) co_return err(live_ended_early());
        if (send_failed) co_return err(*send_failed);
        auto text = message.find("text");
        std::string final_text = text != message.end() && text->is_string() ? text->get<std::string>() : transcript;
        if (final_text.size() > LIVE_TRANSCRIPT_MAX_BYTES) co_return err(live_transcript_too_long());
        co_await socket->close(std::string());
        co_return std::string(text::trim(final_text));
      } else if (type == "error") {
        co_return err(realtime_error_message(message, key));
      }
    }
  }
};

asio::awaitable<void> socket_loop(std::shared_ptr<SocketTask> task) {
  auto result = co_await task->run();
  task->state->ended = true;
  // Whatever the end, the queue, the callback and the key go with the task
  // (the socket with its frame), and later audio is dropped on the sending
  // side.
  task->state->inbox->close();
  // A final text leaves its close frame under way; any other end drops the
  // connection at once.
  if (!result.ok()) task->socket->drop();
  task->on_partial = nullptr;
  task->state->result->push(std::move(result));
}

}  // namespace

LiveAudioSender::~LiveAudioSender() {
  inbox_->push(LiveInput{LiveInput::AudioEnded{}});
}

void LiveAudioSender::push(AudioBlock block) {
  if (block.empty()) return;
  inbox_->push(LiveInput{std::move(block)});
}

void LiveTask::cancel() {
  state_->cancelled = true;
  // A send under way can take up to the message limit; the connection is
  // not left open for it.
  if (auto socket = state_->socket.lock()) socket->drop();
  state_->inbox->push(LiveInput{LiveInput::Cancel{}});
}

asio::awaitable<std::optional<LiveResult>> LiveTask::result(Millis limit) {
  auto box = state_->result;
  auto got = co_await box->pop(limit);
  if (!got.ok()) co_return std::nullopt;
  LiveResult value = std::move(got).value();
  // Keep it for a later look.
  box->push(value);
  co_return std::optional<LiveResult>(std::move(value));
}

std::string realtime_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    url = std::string(base);
  }
  return url + "/audio/transcriptions/realtime?model=" + LIVE_MODEL;
}

std::string session_update_text() {
  SortedJson session{{"audio_format", {{"encoding", "pcm_s16le"}, {"sample_rate", 16000}}},
                     {"target_streaming_delay_ms", 240}};
  return SortedJson{{"session", session}, {"type", "session.update"}}.dump();
}

std::vector<std::string> append_texts(const AudioBlock& block) {
  std::string bytes;
  bytes.reserve(block.size() * 2);
  for (std::int16_t sample : block) {
    const auto v = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += LIVE_APPEND_MAX_BYTES) {
    const std::string_view piece = std::string_view(bytes).substr(at, LIVE_APPEND_MAX_BYTES);
    out.push_back(SortedJson{{"audio", text::base64_encode(piece)}, {"type", "input_audio.append"}}.dump());
  }
  return out;
}

std::optional<Result<json::Value, ProviderError>> live_event_of(const Result<WebSocketMessage, WebSocketFailure>& got,
                                                                std::string_view key) {
  using R = Result<json::Value, ProviderError>;
  if (!got.ok()) {
    switch (got.error().kind) {
      case WebSocketFailure::Kind::Timeout: return R(err(ProviderError::timeout()));
      case WebSocketFailure::Kind::Ended: return R(err(ProviderError::network("the connection closed early")));
      case WebSocketFailure::Kind::Transport: return R(err(ProviderError::network(redact_key(got.error().text, key))));
      case WebSocketFailure::Kind::Unreadable: return R(err(ProviderError::bad_answer(got.error().text)));
    }
  }
  switch (got->kind) {
    // The reason is the service's own text and may quote the key back.
    case WebSocketMessage::Kind::Close: return R(err(ProviderError::network("closed: " + redact_key(got->data, key))));
    case WebSocketMessage::Kind::Text: {
      // Text values as a provider's answer is read (providers/answer.hpp).
      auto parsed = json::parse_value(got->data, json::TextValues::replace_ill_formed);
      if (!parsed.ok()) return R(err(ProviderError::bad_answer(redact_key(parsed.error().message(), key))));
      return R(std::move(parsed).value());
    }
    default: return std::nullopt;
  }
}

asio::awaitable<Result<json::Value, ProviderError>> live_next_event(WebSocket& socket, std::string_view key,
                                                                    Millis limit) {
  while (true) {
    auto got = co_await socket.receive(limit);
    if (auto event = live_event_of(got, key)) co_return std::move(*event);
  }
}

namespace {

// The next message of a negotiation: each wait at most `message` and never
// past `deadline`, in slices short enough to notice soon that the session
// is no longer wanted. After a send that failed as the connection went down
// (`send_failed`), an end of the reading side that gives no cause of its own
// gives that failure instead (websocket_send_failure_is_echo).
asio::awaitable<Result<json::Value, ProviderError>> next_negotiation_event(
    WebSocket& socket, std::string_view key, Millis message, std::chrono::steady_clock::time_point deadline,
    const LiveWanted& wanted, const std::optional<ProviderError>& send_failed) {
  auto quiet_since = std::chrono::steady_clock::now();
  while (true) {
    if (wanted && !wanted()) co_return err(ProviderError::network("the recording has stopped"));
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(deadline, quiet_since + message);
    if (now >= until) co_return err(send_failed ? *send_failed : ProviderError::timeout());
    auto limit = std::chrono::duration_cast<Millis>(until - now) + Millis(1);
    if (wanted) limit = std::min(limit, LIVE_WANTED_CHECK);
    auto got = co_await socket.receive(limit);
    if (!got.ok() && got.error().kind == WebSocketFailure::Kind::Timeout) continue;
    if (send_failed && !got.ok() && !websocket_end_is_cause(got)) co_return err(*send_failed);
    auto event = live_event_of(got, key);
    if (event) co_return std::move(*event);
    // A ping or a binary frame: a sign of life that restarts the wait for
    // a message, never the negotiation's own limit.
    quiet_since = std::chrono::steady_clock::now();
  }
}

}  // namespace

asio::awaitable<Result<Unit, ProviderError>> live_send_json(WebSocket& socket, std::string text, Millis limit) {
  auto sent = co_await socket.send_text(std::move(text), limit);
  if (sent.ok()) co_return Unit{};
  switch (sent.error().kind) {
    case WebSocketFailure::Kind::Timeout: co_return err(ProviderError::timeout());
    case WebSocketFailure::Kind::Ended: co_return err(ProviderError::network("the connection closed early"));
    case WebSocketFailure::Kind::Unreadable: co_return err(ProviderError::bad_answer(sent.error().text));
    case WebSocketFailure::Kind::Transport: break;
  }
  co_return err(ProviderError::network(sent.error().text));
}

ProviderError realtime_error_message(const json::Value& message, std::string_view key) {
  std::string text = "Mistral realtime error";
  const auto pointer = json::Value::json_pointer("/error/message");
  if (message.is_object() && message.contains(pointer) && message.at(pointer).is_string()) {
    text = message.at(pointer).get<std::string>();
  }
  return ProviderError::api(400, redact_key(text, key));
}

ProviderError live_ended_early() { return ProviderError::bad_answer("the transcription ended before the audio"); }

asio::awaitable<Result<LiveConnection, ProviderError>> live_connect(std::string base, std::string key,
                                                                   PartialCallback on_partial, LiveTimeouts timeouts,
                                                                   LiveWanted wanted) {
  WebSocketOptions options;
  options.connect_timeout = timeouts.connect;
  options.max_message_bytes = LIVE_MESSAGE_MAX_BYTES;
  auto opened = co_await connect_websocket(realtime_url(base), key, options);
  if (!opened.ok()) co_return err(std::move(opened).error());
  WebSocketPtr socket = std::move(opened).value();
  // One limit for the whole negotiation: a service that only sends pings,
  // or keeps asking with "session.created", cannot hold it open.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.negotiate;
  std::optional<ProviderError> send_failed;
  while (true) {
    auto event = co_await next_negotiation_event(*socket, key, timeouts.message, deadline, wanted, send_failed);
    if (!event.ok()) {
      socket->drop();
      co_return err(std::move(event).error());
    }
    const std::string type = type_of(event.value());
    if (type == "error") {
      socket->drop();
      co_return err(realtime_error_message(event.value(), key));
    }
    if (type == "session.created") {
      if (send_failed) continue;
      auto sent = co_await live_send_json(*socket, session_update_text(), timeouts.message);
      if (!sent.ok() && send_failure_is_echo(sent.error())) {
        send_failed = std::move(sent).error();
      } else if (!sent.ok()) {
        socket->drop();
        co_return err(std::move(sent).error());
      }
    } else if (type == "session.updated") {
      if (send_failed) {
        socket->drop();
        co_return err(*send_failed);
      }
      break;
    }
  }

  auto state = std::make_shared<LiveTask::State>();
  state->inbox = Mailbox<LiveInput>::create();
  state->socket = socket;
  auto task = std::make_shared<SocketTask>();
  task->socket = socket;
  task->state = state;
  task->on_partial = std::move(on_partial);
  task->key = key;
  task->timeouts = timeouts;

  auto executor = co_await asio::this_coro::executor;
  auto frames = forward_frames(socket, state->inbox);
  asio::co_spawn(executor, std::move(frames), [](std::exception_ptr) {});
  auto loop = socket_loop(task);
  asio::co_spawn(executor, std::move(loop), [state, socket](std::exception_ptr error) {
    if (!error) return;
    state->ended = true;
    state->inbox->close();
    socket->drop();
    state->result->push(err(ProviderError::network(describe_exception(error))));
  });

  LiveConnection connection;
  connection.sender = std::make_unique<LiveAudioSender>(state->inbox);
  connection.task = std::make_shared<LiveTask>(state);
  co_return std::move(connection);
}

}  // namespace talvio
