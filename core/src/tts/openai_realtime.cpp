// The exchange of one speech part over OpenAI's realtime WebSocket.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "json/reader.hpp"
#include "providers/websocket.hpp"
#include "text/base64.hpp"
#include "tts/mod.hpp"
#include "tts/openai.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

using Json = nlohmann::json;

// Fixes the sound format, voice and speed for the connection. The rate is the same SPEECH_PCM_RATE
// the collected bytes are later turned into a clip with; the two must stay equal or the speech
// plays at the wrong pitch.
Json session_update(std::string_view voice, float speed) {
  return Json{{"type", "session.update"},
              {"session",
               {{"type", "realtime"},
                {"output_modalities", Json::array({"audio"})},
                {"instructions", READ_ALOUD_INSTRUCTIONS},
                {"audio",
                 {{"output",
                   {{"format", {{"type", "audio/pcm"}, {"rate", SPEECH_PCM_RATE}}},
                    {"voice", voice},
                    {"speed", static_cast<double>(speed)}}}}}}}};
}

// The text travels inside the request itself, as the one user message of a response tied to no
// conversation. READ_ALOUD_INSTRUCTIONS refers to "the user message", so the role and that wording
// belong together.
Json response_create(const std::string& text) {
  return Json{{"type", "response.create"},
              {"response",
               {{"conversation", "none"},
                {"output_modalities", Json::array({"audio"})},
                {"instructions", READ_ALOUD_INSTRUCTIONS},
                {"input", Json::array({{{"type", "message"},
                                        {"role", "user"},
                                        {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}}})}}}};
}

// A send's failure, and whether it is only the echo of the connection going
// down (websocket_send_failure_is_echo): then the exchange reads on, and
// what the reading side finds is the cause.
struct SendFailure {
  ProviderError error;
  bool echo = false;
};

// Sends one event within `limit`; an empty result means it was sent. A timeout is never marked as
// an echo, so it ends the exchange at once, while other failures are judged by
// websocket_send_failure_is_echo.
boost::asio::awaitable<std::optional<SendFailure>> send_realtime_event(WebSocket& socket, const Json& event,
                                                                       std::chrono::milliseconds limit) {
  auto sent = co_await socket.send_text(event.dump(), limit);
  if (sent.ok()) co_return std::nullopt;
  if (sent.error().kind == WebSocketFailure::Kind::Timeout) co_return SendFailure{ProviderError::timeout()};
  co_return SendFailure{ProviderError::network(sent.error().text), websocket_send_failure_is_echo(sent.error())};
}

// Empty when `value` is no object, lacks the key or holds something other than a string there, so
// callers can pass whatever JSON the service sent without checking it first.
std::optional<std::string> string_at(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// The detailed message wins; without one the bare status stands in, so a response with only the
// status "failed" is reported as "failed".
std::optional<std::string> status_text(std::optional<std::string> detail, const Json& response) {
  if (detail) return detail;
  return string_at(response, "status");
}

boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_openai(std::string text, std::string voice,
                                                                          float speed, const ProviderUrls& urls,
                                                                          std::string key,
                                                                          RealtimeTimeouts timeouts) {
  const std::string_view chosen_voice = openai_voice(voice);
  const float chosen_speed = openai_speed(speed);
  // Taken before connecting, so the time spent on the opening counts against the part as well.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.part;
  // What is left of the part's time, never more than `cap`; none once it
  // has run out.
  auto left = [deadline](std::chrono::milliseconds cap) -> std::optional<std::chrono::milliseconds> {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // The cast drops fractions of a millisecond; the added one keeps a wait above zero while time
    // remains. With 12.3 ms left and a cap of 30 s the result is 13 ms, with 0.4 ms left it is 1
    // ms.
    return std::min(cap, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                             std::chrono::milliseconds(1));
  };
  WebSocketOptions options;
  options.connect_timeout = std::min(timeouts.connect, timeouts.part);
  options.max_message_bytes = SPEECH_MESSAGE_MAX_BYTES;
  auto connected = co_await connect_websocket(speech_realtime_url(urls.openai), key, options);
  if (!connected.ok()) co_return err(std::move(connected).error());
  WebSocketPtr socket = std::move(connected).value();

  std::string audio;
  // The way out for each failure after the connection is made: the socket is dropped without a
  // closing exchange. Only a completed response reaches close().
  auto fail = [&socket](ProviderError e) -> Result<AudioClip, ProviderError> {
    socket->drop();
    return err(std::move(e));
  };
  // A send that failed as the connection went down: nothing more is sent,
  // and this is reported only when the reading side ends without a cause of
  // its own.
  std::optional<ProviderError> send_failed;
  const Json configuration = session_update(chosen_voice, chosen_speed);
  // If connecting used up the part's time, 1 ms is still given to this send; a timeout then comes
  // from the send itself or from the loop's first check.
  if (auto failed = co_await send_realtime_event(*socket, configuration, left(timeouts.part).value_or(Millis(1)))) {
    if (!failed->echo) co_return fail(std::move(failed->error));
    send_failed = std::move(failed->error);
  }
  // One message per turn until the response is done, something fails or the part's time runs out.
  // Event types not handled below are passed over, and the wait is worked out anew each turn so
  // that it shrinks towards the deadline.
  while (true) {
    const auto wait = left(timeouts.event);
    // A send failure noted earlier explains more than the timeout that followed it, so it is
    // reported first.
    if (!wait) co_return fail(send_failed.value_or(ProviderError::timeout()));
    auto message = co_await socket->receive(*wait);
    if (!message.ok()) {
      const WebSocketFailure& f = message.error();
      // Checked before send_failed because an unreadable message is a cause of its own. The other
      // kinds may just be the same broken connection seen from the reading side, so there the send
      // failure goes first.
      if (f.kind == WebSocketFailure::Kind::Unreadable) co_return fail(ProviderError::bad_answer(f.text));
      if (send_failed) co_return fail(*send_failed);
      if (f.kind == WebSocketFailure::Kind::Timeout) co_return fail(ProviderError::timeout());
      if (f.kind == WebSocketFailure::Kind::Ended) co_return fail(ProviderError::network("the connection closed early"));
      co_return fail(ProviderError::network(redact_key(f.text, key)));
    }
    const WebSocketMessage& m = message.value();
    // The reason is the service's own text and may quote the key back.
    if (m.kind == WebSocketMessage::Kind::Close) co_return fail(ProviderError::network("closed: " + redact_key(m.data, key)));
    if (m.kind != WebSocketMessage::Kind::Text) continue;
    // Text values as a provider's answer is read (providers/answer.hpp).
    auto parsed = json::parse_value(m.data, json::TextValues::replace_ill_formed, json::DuplicateKeys::keep_last);
    // Text that is not JSON ends the part, but valid JSON that is no object or has no "type"
    // string is skipped below.
    if (!parsed) co_return fail(ProviderError::bad_answer("the event is not valid JSON"));
    const Json event(*parsed);
    if (!event.is_object()) continue;
    auto type = string_at(event, "type");
    if (!type) continue;
    // The text is requested only after the service confirms the configuration, so that the
    // response is spoken with the chosen voice, speed and format.
    if (*type == "session.updated") {
      if (send_failed) continue;
      const Json request = response_create(text);
      const auto write_limit = left(timeouts.part);
      if (!write_limit) co_return fail(ProviderError::timeout());
      if (auto failed = co_await send_realtime_event(*socket, request, *write_limit)) {
        if (!failed->echo) co_return fail(std::move(failed->error));
        send_failed = std::move(failed->error);
      }
    } else if (*type == "response.output_audio.delta") {
      auto bytes = text::base64_decode_to_string(string_at(event, "delta").value_or(""));
      if (!bytes.ok()) co_return fail(ProviderError::bad_answer(bytes.error().message));
      // Tested before appending, so `audio` never grows past the limit: 10 * 60 * 24000 * 2 =
      // 28,800,000 bytes. A part of exactly that size still passes.
      if (audio.size() + bytes->size() > SPEECH_PART_MAX_AUDIO_BYTES) {
        co_return fail(ProviderError::bad_answer("the speech of one part is longer than the limit of 10 minutes"));
      }
      audio += *bytes;
    } else if (*type == "response.done") {
      // A missing "response" becomes a JSON null, for which string_at finds no status; the event
      // then counts as a failure, not as a finished part.
      const Json response = event.contains("response") ? event["response"] : Json();
      if (string_at(response, "status") == "completed") {
        if (send_failed) co_return fail(*send_failed);
        co_await socket->close("");
        co_return pcm16_to_clip(audio, SPEECH_PCM_RATE);
      }
      std::optional<std::string> detail;
      if (response.is_object()) {
        // Walks to response.status_details.error one level at a time. A level that is missing or
        // no object sets `at` to null and ends the walk, leaving `detail` empty so that
        // status_text falls back to the status.
        const Json* at = &response;
        for (const char* k : {"status_details", "error"}) {
          at = (at->is_object() && at->contains(k)) ? &(*at)[k] : nullptr;
          if (!at) break;
        }
        if (at) detail = string_at(*at, "message");
      }
      auto message_text = status_text(detail, response).value_or("the response did not complete");
      co_return fail(speech_realtime_error(std::nullopt, message_text, key));
    } else if (*type == "error") {
      const Json error = event.contains("error") ? event["error"] : Json();
      co_return fail(speech_realtime_error(string_at(error, "code"),
                                           string_at(error, "message").value_or("unknown error"), key));
    }
  }
}

}  // namespace talvio
