// talvio-fake-provider [--port N] [--log FILE] [--text TEXT] [--events 1]
//                      [--pause MS] [--tls-cert FILE --tls-key FILE]
//
// Serves the provider routes on 127.0.0.1:N (N = 0 picks a free port) until
// SIGINT or SIGTERM. Prints "listening on 127.0.0.1:{port}" once ready;
// with a TLS certificate and its key, the same routes are also served over
// TLS on a port of their own, printed before as "tls on 127.0.0.1:{port}".
// Every transcription route answers TEXT (default "hello from the fake
// provider"); the model-list GETs used by key checks and model lists answer
// 200. The chat routes (OpenAI, Mistral, Anthropic) answer CHAT_ANSWER, a
// text in the summary's marker format, so one answer serves both an AI
// action and the automatic summary. The read-aloud routes of all five speech
// services (OpenAI's over the realtime WebSocket) answer each part with half a
// second of a tone. Each request is appended to FILE as one JSON line: method, path,
// query, headers (key headers shown as "***"), multipart parts (text
// values, and for audio the WAV format), and the JSON body with embedded
// Base64 audio replaced by its WAV format.
//
// The realtime transcription WebSocket ("/v1/audio/transcriptions/realtime")
// negotiates the session, answers every audio append with the next word of
// TEXT as a delta and the end of the audio with TEXT as the final text; each
// message it receives is logged as one line {"websocket", "type", and for
// appends "audioBytes"}. So is each message of the realtime speech
// WebSocket ("/v1/realtime"). The end of either kind of connection is
// logged as {"websocketEnded": path, "closeFrame": whether the client sent
// one}.
//
// With --pause MS both WebSockets wait MS before they answer the opening
// and before each message they send in answer, so that a test can time
// what the client does against them. With --events 1 every log line is
// also printed as it is written, as "event {line}", and flushed.
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_provider_server.hpp"
#include "testing/tls_front.hpp"
#include "testing/wav_fixture.hpp"
#include "text/base64.hpp"

namespace {

using talvio::testing::FakeProviderServer;
using talvio::testing::FakeReply;
using talvio::testing::RecordedRequest;
using Json = nlohmann::ordered_json;

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// The format of a RIFF/WAVE file, or nothing when the bytes are not one.
std::optional<Json> wav_info(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  Json info = Json::object();
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::string id = bytes.substr(pos, 4);
    std::uint32_t size = le(bytes, pos + 4, 4);
    if (id == "fmt " && pos + 8 + 16 <= bytes.size()) {
      info["format"] = le(bytes, pos + 8, 2);
      info["channels"] = le(bytes, pos + 10, 2);
      info["sampleRate"] = le(bytes, pos + 12, 4);
      info["bitsPerSample"] = le(bytes, pos + 22, 2);
    } else if (id == "data") {
      info["dataBytes"] = size;
    }
    pos += 8 + size + (size & 1u);
  }
  info["bytes"] = bytes.size();
  return info;
}

void replace_audio(Json& value) {
  if (value.is_object() || value.is_array()) {
    for (auto& child : value) replace_audio(child);
  } else if (value.is_string() && value.get_ref<const std::string&>().size() > 256) {
    auto decoded = talvio::text::base64_decode_to_string(value.get_ref<const std::string&>());
    if (decoded.ok()) {
      if (auto info = wav_info(*decoded)) value = Json{{"wav", *info}};
    }
  }
}

bool is_key_header(const std::string& name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "authorization" || lower == "x-goog-api-key" || lower == "xi-api-key" || lower == "x-api-key";
}

Json log_line(const RecordedRequest& r) {
  Json line{{"method", r.method}, {"path", r.path}, {"query", r.query}};
  Json headers = Json::object();
  for (const auto& h : r.headers) headers[h.name] = is_key_header(h.name) ? "***" : h.value;
  line["headers"] = std::move(headers);
  if (r.multipart) {
    Json parts = Json::array();
    for (const auto& p : r.parts) {
      Json part{{"name", p.name}, {"size", p.data.size()}};
      if (p.file_name) part["fileName"] = *p.file_name;
      if (p.content_type) part["contentType"] = *p.content_type;
      if (auto info = wav_info(p.data)) {
        part["wav"] = *info;
      } else if (!p.file_name) {
        part["value"] = p.data;
      }
      parts.push_back(std::move(part));
    }
    line["parts"] = std::move(parts);
  } else if (r.json) {
    Json body = *r.json;
    replace_audio(body);
    line["json"] = std::move(body);
  }
  return line;
}

std::string words_answer(const std::string& text) {
  Json words = Json::array();
  double t = 0.0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (!words.empty()) words.push_back({{"text", " "}, {"start", t}, {"end", t}, {"type", "spacing"}, {"speaker_id", "speaker_0"}});
    words.push_back({{"text", text.substr(start, end - start)}, {"start", t}, {"end", t + 0.4}, {"type", "word"},
                     {"speaker_id", "speaker_0"}});
    t += 0.5;
    start = end + 1;
  }
  return Json{{"text", text}, {"words", words}}.dump();
}

// The language-model chat routes and the chat models of the lists.
const char* const CHAT_ANSWER =
    "### SUMMARY\nA short summary from the fake provider.\n### POINTS\n- first point\n- second point\n"
    "### TODOS\n- one to-do";

void add_chat_routes(FakeProviderServer& server) {
  const Json content = CHAT_ANSWER;
  server.on("POST", "/v1/chat/completions",  // OpenAI and Mistral
            FakeReply::json(Json{{"choices", Json::array({{{"message", {{"content", content}}}}})}}.dump()));
  server.on("POST", "/v1/messages",
            FakeReply::json(Json{{"content", Json::array({{{"type", "text"}, {"text", content}}})}}.dump()));
}

// Chat models besides the transcription ones: OpenAI and Anthropic ids, and
// Mistral entries with their capabilities (the same route serves all three).
const char* const CHAT_MODEL_ENTRIES =
    R"({"id":"gpt-6-luna"},{"id":"claude-sonnet-5-5"},)"
    R"({"id":"mistral-small-latest","capabilities":{"completion_chat":true}})";

// Splits TEXT into the pieces the deltas carry: each word with the space
// before it, so the pieces join to the whole text.
std::vector<std::string> delta_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start + 1);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Logs the end of a WebSocket connection once the client has ended it.
void log_end(talvio::testing::FakeWebSocket& peer, const std::string& path,
             const std::function<void(const Json&)>& log) {
  const bool ended = peer.wait_ended(std::chrono::seconds(5));
  bool close_frame = false;
  for (const auto& f : peer.frames()) close_frame = close_frame || f.kind == talvio::testing::FakeFrame::Kind::Close;
  log(Json{{"websocketEnded", path}, {"closeFrame", close_frame}, {"ended", ended}});
}

// The realtime transcription service: one script per connection.
void serve_realtime(talvio::testing::FakeWebSocket& peer, const std::string& text, std::chrono::milliseconds pause,
                    const std::function<void(const Json&)>& log) {
  const std::string path = "/v1/audio/transcriptions/realtime";
  peer.pause(pause);
  peer.send_json({{"type", "session.created"}});
  const auto pieces = delta_pieces(text);
  std::size_t sent = 0;
  while (auto frame = peer.receive(std::chrono::seconds(60))) {
    if (frame->kind != talvio::testing::FakeFrame::Kind::Text) break;
    auto message = Json::parse(frame->data, nullptr, false);
    const std::string type = message.is_object() ? message.value("type", "") : "";
    Json line{{"websocket", path}, {"type", type}};
    if (type == "input_audio.append" && message.contains("audio") && message["audio"].is_string()) {
      auto bytes = talvio::text::base64_decode_to_string(message["audio"].get<std::string>());
      line["audioBytes"] = bytes.ok() ? bytes->size() : 0;
    }
    log(line);
    if (type == "session.update") {
      peer.pause(pause);
      peer.send_json({{"type", "session.updated"}});
    } else if (type == "input_audio.append" && sent < pieces.size()) {
      peer.send_json({{"type", "transcription.text.delta"}, {"text", pieces[sent++]}});
    } else if (type == "input_audio.end") {
      peer.pause(pause);
      peer.send_json({{"type", "transcription.done"}, {"text", text}});
    }
  }
  log_end(peer, path, log);
}

// Half a second of a 440 Hz tone as 16-bit mono PCM at 24 kHz.
std::string tone_pcm() {
  return talvio::testing::pcm16_samples(12000, [](std::uint32_t i) {
    return static_cast<std::int16_t>(8000.0 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / 24000.0));
  });
}

// The read-aloud services: every part is answered with half a second of a
// tone, in each service's own form; the voice lists name one fake voice.
void add_speech_routes(FakeProviderServer& server, std::chrono::milliseconds pause,
                       const std::function<void(const Json&)>& log) {
  using talvio::text::base64_encode;
  const std::string pcm = tone_pcm();
  const std::string wav = talvio::testing::pcm16_wav(pcm, 24000);
  server.on("POST", "/v1/audio/speech", FakeReply::json(Json{{"audio_data", base64_encode(wav)}}.dump()));
  server.on("GET", "/v1/audio/voices",
            FakeReply::json(R"({"items":[{"id":"fake-voice","name":"Fake voice","languages":["en","de"]}]})"));
  FakeReply eleven{200, {{"request-id", "fake-request"}, {"Content-Type", "audio/wav"}}, wav};
  server.on("POST", "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL", eleven);
  const Json inline_data{{"mimeType", "audio/L16;codec=pcm;rate=24000"}, {"data", base64_encode(pcm)}};
  server.on("POST", "/v1beta/models/gemini-3.8-flash-tts:generateContent",
            FakeReply::json(Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"inlineData", inline_data}}})}}}}})}}.dump()));
  server.on("POST", "/v1/text:synthesize", FakeReply::json(Json{{"audioContent", base64_encode(wav)}}.dump()));
  // One body both voice lists can read (ElevenLabs and Google share the path here).
  server.on("GET", "/v1/voices", FakeReply::json(R"({"voices":[{"voice_id":"fake-voice","name":"en-US-Fake-A"}]})"));
  const std::string path = "/v1/realtime";
  talvio::testing::FakeWebSocketOptions options;
  options.opening_pause = pause;
  server.on_websocket(path, [pcm, pause, path, log](talvio::testing::FakeWebSocket& ws) {
    // The next message, logged by its type; none once the client has gone.
    auto next = [&]() -> bool {
      auto message = ws.receive_json(std::chrono::seconds(10));
      if (!message) return false;
      log(Json{{"websocket", path}, {"type", message->is_object() ? message->value("type", "") : ""}});
      return true;
    };
    if (next()) {  // session.update
      ws.pause(pause);
      ws.send_json({{"type", "session.updated"}});
      if (next()) {  // response.create
        ws.pause(pause);
        for (std::size_t at = 0; at < pcm.size(); at += 4800) {
          ws.send_json({{"type", "response.output_audio.delta"}, {"delta", talvio::text::base64_encode(pcm.substr(at, 4800))}});
        }
        ws.send_json({{"type", "response.done"}, {"response", {{"status", "completed"}}}});
      }
    }
    log_end(ws, path, log);
  }, options);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string log_path;
  std::string text = "hello from the fake provider";
  bool events = false;
  std::chrono::milliseconds pause{0};
  std::string tls_cert;
  std::string tls_key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "talvio-fake-provider: " << arg << " needs a value\n";
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (arg == "--log") {
      log_path = value;
    } else if (arg == "--text") {
      text = value;
    } else if (arg == "--events") {
      events = value == "1";
    } else if (arg == "--pause") {
      pause = std::chrono::milliseconds(std::stoul(value));
    } else if (arg == "--tls-cert") {
      tls_cert = value;
    } else if (arg == "--tls-key") {
      tls_key = value;
    } else {
      std::cerr << "talvio-fake-provider: unknown option " << arg << "\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::cerr << "talvio-fake-provider: cannot open " << log_path << "\n";
      return 2;
    }
  }
  std::mutex log_mutex;
  // Under log_mutex.
  auto emit = [&](const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (log.is_open()) {
      log << text << "\n";
      log.flush();
    }
    if (events) std::cout << "event " << text << std::endl;
  };

  FakeProviderServer server(port);
  const Json transcript{{"text", text},
                        {"languages", Json::array({{{"code", "en"}}})},
                        {"usage", {{"seconds", 1.0}}},
                        {"segments", Json::array({{{"text", text}, {"start", 0.0}, {"end", 1.0}, {"speaker_id", "speaker_1"}}})}};
  server.on("POST", "/v1/audio/transcriptions", FakeReply::json(transcript.dump()));  // OpenAI and Mistral
  server.on("POST", "/v1/speech-to-text", FakeReply::json(words_answer(text)));      // ElevenLabs
  const std::string gemini = Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}}}}})}}.dump();
  for (const char* model : {"gemini-3.5-flash-lite", "gemini-3.8-flash"}) {
    server.on("POST", std::string("/v1beta/models/") + model + ":generateContent", FakeReply::json(gemini));
  }
  server.on("POST", "/v1/speech:recognize",
            FakeReply::json(Json{{"results", Json::array({{{"alternatives", Json::array({{{"transcript", text}}})}}})}}.dump()));
  const std::string models = R"({"data":[{"id":"gpt-transcribe"},{"id":"whisper-1"},{"id":"voxtral-mini-latest"},)" +
                             std::string(CHAT_MODEL_ENTRIES) + R"(],"models":[]})";
  server.on("GET", "/v1/models", FakeReply::json(models));
  server.on("GET", "/v1beta/models", FakeReply::json(R"({"models":[]})"));
  add_chat_routes(server);

  std::function<void(const Json&)> write_line = [&](const Json& line) {
    std::lock_guard lock(log_mutex);
    emit(line);
  };
  talvio::testing::FakeWebSocketOptions realtime_options;
  realtime_options.opening_pause = pause;
  server.on_websocket("/v1/audio/transcriptions/realtime", [&](talvio::testing::FakeWebSocket& peer) {
    serve_realtime(peer, text, pause, write_line);
  }, realtime_options);

  add_speech_routes(server, pause, write_line);

  server.set_observer([&](const RecordedRequest& r) {
    std::lock_guard lock(log_mutex);
    emit(log_line(r));
  });

  std::optional<talvio::testing::TlsFront> tls;
  if (!tls_cert.empty() || !tls_key.empty()) {
    try {
      tls.emplace(tls_cert, tls_key, server.port());
    } catch (const std::exception& e) {
      std::cerr << "talvio-fake-provider: " << e.what() << "\n";
      return 2;
    }
    std::cout << "tls on 127.0.0.1:" << tls->port() << std::endl;
  }
  std::cout << "listening on 127.0.0.1:" << server.port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
