// The exchange of one speech part over OpenAI's realtime WebSocket.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "providers/websocket.hpp"
#include "text/base64.hpp"
#include "tts/mod.hpp"
#include "tts/openai.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

using Json = nlohmann::json;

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

boost::asio::awaitable<Result<Unit, ProviderError>> send_realtime_event(WebSocket& socket, const Json& event,
                                                                        std::chrono::milliseconds limit) {
  auto sent = co_await socket.send_text(event.dump(), limit);
  if (!sent.ok() && sent.error().kind == WebSocketFailure::Kind::Timeout) co_return err(ProviderError::timeout());
  if (!sent.ok()) co_return err(ProviderError::network(sent.error().text));
  co_return Unit{};
}

std::optional<std::string> string_at(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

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
  const auto deadline = std::chrono::steady_clock::now() + timeouts.part;
  // What is left of the part's time, never more than `cap`; none once it
  // has run out.
  auto left = [deadline](std::chrono::milliseconds cap) -> std::optional<std::chrono::milliseconds> {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    return std::min(cap, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                             std::chrono::milliseconds(1));
  };
  WebSocketOptions options;
  options.connect_timeout = std::min(timeouts.connect, timeouts.part);
  options.max_message_bytes = SPEECH_MESSAGE_MAX_BYTES;
  auto connected = co_await connect_websocket(speech_realtime_url(urls.openai), key, options);
  if (!connected.ok()) co_return err(std::move(connected).error());
  WebSocketPtr socket = std::move(connected).value();

  const Json configuration = session_update(chosen_voice, chosen_speed);
  auto configured = co_await send_realtime_event(*socket, configuration, left(timeouts.part).value_or(Millis(1)));
  if (!configured.ok()) {
    socket->drop();
    co_return err(std::move(configured).error());
  }
  std::string audio;
  auto fail = [&socket](ProviderError e) -> Result<AudioClip, ProviderError> {
    socket->drop();
    return err(std::move(e));
  };
  while (true) {
    const auto wait = left(timeouts.event);
    if (!wait) co_return fail(ProviderError::timeout());
    auto message = co_await socket->receive(*wait);
    if (!message.ok()) {
      const WebSocketFailure& f = message.error();
      if (f.kind == WebSocketFailure::Kind::TooLarge) co_return fail(ProviderError::bad_answer(f.text));
      if (f.kind == WebSocketFailure::Kind::Timeout) co_return fail(ProviderError::timeout());
      if (f.kind == WebSocketFailure::Kind::Ended) co_return fail(ProviderError::network("the connection closed early"));
      co_return fail(ProviderError::network(redact_key(f.text, key)));
    }
    const WebSocketMessage& m = message.value();
    // The reason is the service's own text and may quote the key back.
    if (m.kind == WebSocketMessage::Kind::Close) co_return fail(ProviderError::network("closed: " + redact_key(m.data, key)));
    if (m.kind != WebSocketMessage::Kind::Text) continue;
    Json event = Json::parse(m.data, nullptr, false);
    if (event.is_discarded()) co_return fail(ProviderError::bad_answer("the event is not valid JSON"));
    if (!event.is_object()) continue;
    auto type = string_at(event, "type");
    if (!type) continue;
    if (*type == "session.updated") {
      const Json request = response_create(text);
      const auto write_limit = left(timeouts.part);
      if (!write_limit) co_return fail(ProviderError::timeout());
      auto sent = co_await send_realtime_event(*socket, request, *write_limit);
      if (!sent.ok()) co_return fail(std::move(sent).error());
    } else if (*type == "response.output_audio.delta") {
      auto bytes = text::base64_decode_to_string(string_at(event, "delta").value_or(""));
      if (!bytes.ok()) co_return fail(ProviderError::bad_answer(bytes.error().message));
      if (audio.size() + bytes->size() > SPEECH_PART_MAX_AUDIO_BYTES) {
        co_return fail(ProviderError::bad_answer("the speech of one part is longer than the limit of 10 minutes"));
      }
      audio += *bytes;
    } else if (*type == "response.done") {
      const Json response = event.contains("response") ? event["response"] : Json();
      if (string_at(response, "status") == "completed") {
        co_await socket->close("");
        co_return pcm16_to_clip(audio, SPEECH_PCM_RATE);
      }
      std::optional<std::string> detail;
      if (response.is_object()) {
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
