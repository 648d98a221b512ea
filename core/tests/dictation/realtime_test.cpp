// The realtime transcription client against a scripted service on the fake
// server: the address, the exact messages, the audio pieces, the transcript
// and its partial texts, and how each kind of end becomes an error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dictation/realtime.hpp"
#include "support.hpp"
#include "testing/ill_formed_text.hpp"
#include "text/base64.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;
using dictation_test::run_task;
using testing::FakeFrame;
using testing::FakeProviderServer;
using testing::FakeReply;
using testing::FakeWebSocket;
using Json = nlohmann::ordered_json;

constexpr const char* kKey = "sk-live-key";
const std::string kRoute = "/v1/audio/transcriptions/realtime";

TEST(RealtimeUrl, BuildsTheServiceAddress) {
  const std::string tail = std::string("/audio/transcriptions/realtime?model=") + LIVE_MODEL;
  EXPECT_EQ(realtime_url("https://api.example.ai/v1"), "wss://api.example.ai/v1" + tail);
  EXPECT_EQ(realtime_url("https://api.example.ai/v1///"), "wss://api.example.ai/v1" + tail);
  EXPECT_EQ(realtime_url("http://127.0.0.1:9/v1"), "ws://127.0.0.1:9/v1" + tail);
  EXPECT_EQ(realtime_url("wss://elsewhere/v2"), "wss://elsewhere/v2" + tail);
}

TEST(RealtimeMessages, SessionUpdateIsCompactWithSortedKeys) {
  EXPECT_EQ(session_update_text(),
            R"({"session":{"audio_format":{"encoding":"pcm_s16le","sample_rate":16000},)"
            R"("target_streaming_delay_ms":240},"type":"session.update"})");
}

TEST(RealtimeMessages, AppendsCutLongBlocksAndEncodeLittleEndian) {
  AudioBlock big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(i * 7 - 30000);
  auto texts = append_texts(big);
  ASSERT_EQ(texts.size(), 2u);
  std::string joined;
  std::vector<std::size_t> sizes;
  for (const auto& t : texts) {
    auto m = Json::parse(t);
    EXPECT_EQ(m.begin().key(), "audio");
    EXPECT_EQ(m["type"], "input_audio.append");
    auto bytes = text::base64_decode_to_string(m["audio"].get<std::string>());
    ASSERT_TRUE(bytes.ok());
    sizes.push_back(bytes->size());
    joined += *bytes;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{245760, 154240}));
  EXPECT_NE(Json::parse(texts[0])["audio"].get<std::string>().back(), '=');
  ASSERT_EQ(joined.size(), 400000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{122880}, std::size_t{199999}}) {
    const auto lo = static_cast<unsigned char>(joined[2 * i]);
    const auto hi = static_cast<unsigned char>(joined[2 * i + 1]);
    EXPECT_EQ(static_cast<std::int16_t>(lo | (hi << 8)), big[i]) << i;
  }

  auto one = append_texts(AudioBlock{-2});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], R"({"audio":"/v8=","type":"input_audio.append"})");
  EXPECT_TRUE(append_texts(AudioBlock{}).empty());
}

// A service that confirms the session and then follows `after` (given the
// peer once the negotiation is over).
struct Service {
  std::mutex mutex;
  std::vector<Json> received;
  // Last, so it is destroyed first: its end joins the scripts, which still
  // write to the members above.
  FakeProviderServer server;

  void script(std::function<void(FakeWebSocket&, Service&)> after, bool created_first = true) {
    server.on_websocket(kRoute, [this, after, created_first](FakeWebSocket& peer) {
      if (created_first) {
        peer.send_json({{"type", "session.created"}});
        auto update = peer.receive_json();
        if (update) keep(*update);
      }
      peer.send_json({{"type", "session.updated"}});
      if (after) after(peer, *this);
    });
  }
  // The session's result comes as soon as the service says "done"; what the
  // script records after that (the client's close) lands a moment later.
  bool wait_script(std::chrono::milliseconds limit = 30s) { return server.wait_websockets_ended(1, limit); }
  void keep(Json m) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(m));
  }
  // Receives until "input_audio.end" (kept), the connection ends or 30 s pass.
  void until_end(FakeWebSocket& peer) {
    while (auto m = peer.receive_json()) {
      keep(*m);
      if ((*m)["type"] == "input_audio.end") return;
    }
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : received) out.push_back(m.value("type", ""));
    return out;
  }
};

struct Outcome {
  std::optional<LiveResult> result;
  std::vector<std::string> partials;
  std::optional<ProviderError> connect_error;
};

// Connects, sends `blocks`, ends the audio and waits for the result.
Outcome run_session(Service& service, std::vector<AudioBlock> blocks, LiveTimeouts timeouts = {}) {
  Runtime runtime{2, 1};
  auto partials = std::make_shared<std::vector<std::string>>();
  auto partials_mutex = std::make_shared<std::mutex>();
  PartialCallback on_partial = [partials, partials_mutex](const std::string& text) {
    std::lock_guard lock(*partials_mutex);
    partials->push_back(text);
  };
  auto run = [&]() -> awaitable<Outcome> {
    Outcome out;
    auto connected = co_await live_connect(service.server.base_url() + "/v1", kKey, on_partial, timeouts);
    if (!connected.ok()) {
      out.connect_error = connected.error();
      co_return out;
    }
    for (auto& b : blocks) connected->sender->push(std::move(b));
    connected->sender.reset();
    out.result = co_await connected->task->result(60s);
    co_return out;
  };
  Outcome out = run_task(runtime, run());
  std::lock_guard lock(*partials_mutex);
  out.partials = *partials;
  return out;
}

TEST(RealtimeSession, DeltasBuildTheTranscriptAndTheFinalTextEndsWithACloseFrame) {
  Service service;
  std::vector<FakeFrame> after_done;
  service.script([&](FakeWebSocket& peer, Service& s) {
    s.until_end(peer);
    peer.send_json({{"type", "transcription.text.delta"}, {"text", "A"}});
    // A delta without text adds nothing and still reports the text so far.
    peer.send_json({{"type", "transcription.text.delta"}});
    for (const char* piece : {"B", "C"}) peer.send_json({{"type", "transcription.text.delta"}, {"text", piece}});
    peer.send_json({{"type", "transcription.done"}});
    if (auto close = peer.receive()) after_done.push_back(*close);
  });
  auto out = run_session(service, {AudioBlock(1600, 5), AudioBlock{}, AudioBlock(3, -1)});
  ASSERT_TRUE(out.result && out.result->ok()) << (out.result ? out.result->error().message() : "no result");
  EXPECT_EQ(out.result->value(), "ABC");
  EXPECT_EQ(out.partials, (std::vector<std::string>{"A", "A", "AB", "ABC"}));
  EXPECT_EQ(service.types(), (std::vector<std::string>{"session.update", "input_audio.append", "input_audio.append",
                                                       "input_audio.flush", "input_audio.end"}));
  EXPECT_EQ(service.received[0].dump(), Json::parse(session_update_text()).dump());
  EXPECT_EQ(service.received[3].dump(), R"({"type":"input_audio.flush"})");
  ASSERT_TRUE(service.wait_script());
  ASSERT_EQ(after_done.size(), 1u);
  EXPECT_EQ(after_done[0].kind, FakeFrame::Kind::Close);
  EXPECT_FALSE(after_done[0].code.has_value());
}

TEST(RealtimeSession, FinalTextComesFromDoneWhenItHasOne) {
  struct Case {
    Json done;
    std::string expected;
  };
  const Case cases[] = {
      {{{"type", "transcription.done"}, {"text", "  whole text \n"}}, "whole text"},
      {{{"type", "transcription.done"}, {"text", ""}}, ""},
      {{{"type", "transcription.done"}, {"text", 5}}, "partial"},
  };
  for (const auto& c : cases) {
    Service service;
    service.script([&](FakeWebSocket& peer, Service& s) {
      s.until_end(peer);
      peer.send_json({{"type", "transcription.text.delta"}, {"text", "partial"}});
      peer.send_json(c.done);
      peer.wait_ended(30s);
    });
    auto out = run_session(service, {});
    ASSERT_TRUE(out.result && out.result->ok()) << c.done.dump();
    EXPECT_EQ(out.result->value(), c.expected) << c.done.dump();
    // Closing before any audio sends the end and nothing else.
    EXPECT_EQ(service.types(), (std::vector<std::string>{"session.update", "input_audio.flush", "input_audio.end"}));
  }
}

TEST(RealtimeSession, NegotiationNeedsNoCreatedAndAnswersEveryCreated) {
  Service service;
  service.server.on_websocket(kRoute, [&](FakeWebSocket& peer) {
    peer.send_json({{"type", "session.created"}});
    peer.send_json({{"type", "something.else"}});
    peer.send_json({{"type", "session.created"}});
    peer.send_ping("x");
    peer.send_json({{"type", "session.updated"}});
    service.until_end(peer);
    peer.send_json({{"type", "transcription.done"}, {"text", "ok"}});
    peer.wait_ended(30s);
  });
  auto out = run_session(service, {});
  ASSERT_TRUE(out.result && out.result->ok());
  EXPECT_EQ(service.types(),
            (std::vector<std::string>{"session.update", "session.update", "input_audio.flush", "input_audio.end"}));

  Service direct;
  direct.script(
      [&](FakeWebSocket& peer, Service& s) {
        s.until_end(peer);
        peer.send_json({{"type", "transcription.done"}, {"text", "ok"}});
        peer.wait_ended(30s);
      },
      false);
  auto out2 = run_session(direct, {});
  ASSERT_TRUE(out2.result && out2.result->ok());
  EXPECT_EQ(direct.types(), (std::vector<std::string>{"input_audio.flush", "input_audio.end"}));
}

TEST(RealtimeSession, EndsOfTheSessionBecomeTheirErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeWebSocket&, Service&)> after;
    ProviderError expected;
  };
  const std::vector<Case> cases = {
      {"done before the end of the audio",
       [](FakeWebSocket& peer, Service&) {
         peer.send_json({{"type", "transcription.text.delta"}, {"text", "early"}});
         peer.send_json({{"type", "transcription.done"}, {"text", "early"}});
         peer.wait_ended(30s);
       },
       ProviderError::bad_answer("the transcription ended before the audio")},
      {"error with a message",
       [](FakeWebSocket& peer, Service& s) {
         s.until_end(peer);
         peer.send_json({{"type", "error"}, {"error", {{"message", std::string("bad key ") + kKey}}}});
         peer.wait_ended(30s);
       },
       ProviderError::api(400, "bad key ***")},
      {"error without a message",
       [](FakeWebSocket& peer, Service& s) {
         s.until_end(peer);
         peer.send_json({{"type", "error"}, {"error", "flat"}});
         peer.wait_ended(30s);
       },
       ProviderError::api(400, "Mistral realtime error")},
      {"close frame with a reason",
       [](FakeWebSocket& peer, Service& s) {
         s.until_end(peer);
         peer.send_close(1011, "server restarting");
         peer.wait_ended(30s);
       },
       ProviderError::network("closed: server restarting")},
      {"close frame quoting the key",
       [](FakeWebSocket& peer, Service& s) {
         s.until_end(peer);
         peer.send_close(1008, std::string("key ") + kKey + " refused");
         peer.wait_ended(30s);
       },
       ProviderError::network("closed: key *** refused")},
      {"close frame without a reason",
       [](FakeWebSocket& peer, Service& s) {
         s.until_end(peer);
         peer.send_close();
         peer.wait_ended(30s);
       },
       ProviderError::network("closed: ")},
      {"connection dropped",
       [](FakeWebSocket& peer, Service& s) {
         s.until_end(peer);
         peer.drop();
       },
       ProviderError::network("the connection closed early")},
      {"silent after the end",
       [](FakeWebSocket& peer, Service& s) {
         s.until_end(peer);
         peer.wait_ended(30s);
       },
       ProviderError::timeout()},
  };
  for (const auto& c : cases) {
    Service service;
    service.script(c.after);
    LiveTimeouts timeouts;
    // Short only where the wait after the end is what ends the session; the
    // service's answer is awaited however long the machine takes to send it.
    const bool silent = std::string(c.name) == "silent after the end";
    timeouts.end_wait = silent ? 200ms : 30s;
    // The audio stays open for the early end, so the service answers first.
    std::vector<AudioBlock> blocks{AudioBlock(160, 1)};
    Outcome out;
    if (std::string(c.name) == "done before the end of the audio") {
      Runtime runtime{2, 1};
      auto run = [&]() -> awaitable<std::optional<LiveResult>> {
        auto connected = co_await live_connect(service.server.base_url() + "/v1", kKey, nullptr, timeouts);
        if (!connected.ok()) co_return std::optional<LiveResult>(err(connected.error()));
        auto result = co_await connected->task->result(60s);
        co_return result;
      };
      out.result = run_task(runtime, run());
    } else {
      out = run_session(service, blocks, timeouts);
    }
    ASSERT_TRUE(out.result) << c.name;
    ASSERT_FALSE(out.result->ok()) << c.name;
    EXPECT_EQ(out.result->error(), c.expected) << c.name << ": " << out.result->error().message();
  }
}

TEST(RealtimeSession, TextThatIsNotJsonIsABadAnswer) {
  Service service;
  service.script([](FakeWebSocket& peer, Service& s) {
    s.until_end(peer);
    peer.send_text("not json");
    peer.wait_ended(30s);
  });
  auto out = run_session(service, {});
  ASSERT_TRUE(out.result && !out.result->ok());
  EXPECT_EQ(out.result->error().kind, ProviderError::Kind::BadAnswer);
}

// A delta whose text holds a lone surrogate escape reads with U+FFFD in
// its place. Ill-formed UTF-8 bytes cannot reach the reader: a text frame
// must be valid UTF-8, and the WebSocket layer fails the connection on one
// that is not (closing it with 1007, as the protocol asks).
TEST(RealtimeSession, IllFormedTextInADeltaReadsAsReplacementCharacters) {
  for (const auto& p : testing::some_ill_formed_pieces()) {
    SCOPED_TRACE(p.name);
    Service service;
    service.script([&](FakeWebSocket& peer, Service& s) {
      s.until_end(peer);
      peer.send_text(R"({"type":"transcription.text.delta","text":"one )" + p.in_json + R"( two"})");
      peer.send_json({{"type", "transcription.done"}});
      peer.wait_ended(30s);
    });
    auto out = run_session(service, {});
    ASSERT_TRUE(out.result);
    if (talvio::testing::fits_a_text_frame(p)) {
      ASSERT_TRUE(out.result->ok()) << out.result->error().message();
      EXPECT_EQ(out.result->value(), "one " + p.reads_as + " two");
      EXPECT_EQ(out.partials, std::vector<std::string>{"one " + p.reads_as + " two"});
      continue;
    }
    ASSERT_FALSE(out.result->ok());
    EXPECT_EQ(out.result->error(), ProviderError::bad_answer("a text message from the service is not valid UTF-8"))
        << out.result->error().message();
  }
}

TEST(RealtimeConnect, RefusedOpeningsAndNegotiationErrors) {
  struct Case {
    std::uint16_t status;
    ProviderError expected;
  };
  for (const auto& c : {Case{401, ProviderError::invalid_key()}, Case{429, ProviderError::rate_limited()}}) {
    Service service;
    service.server.on("GET", kRoute, FakeReply::json("", c.status));
    auto out = run_session(service, {});
    ASSERT_TRUE(out.connect_error);
    EXPECT_EQ(*out.connect_error, c.expected);
  }

  Service refusing;
  refusing.server.on_websocket(kRoute, [](FakeWebSocket& peer) {
    peer.send_json({{"type", "error"}, {"error", {{"message", "no such model"}}}});
    peer.wait_ended(30s);
  });
  auto out = run_session(refusing, {});
  ASSERT_TRUE(out.connect_error);
  EXPECT_EQ(*out.connect_error, ProviderError::api(400, "no such model"));
}

TEST(RealtimeConnect, PingsRestartTheWaitAndSilenceTimesOut) {
  LiveTimeouts timeouts;
  timeouts.message = 2s;
  Service pinging;
  pinging.server.on_websocket(kRoute, [](FakeWebSocket& peer) {
    // Pings a quarter of the limit apart for longer than one limit, then
    // the confirmation.
    for (int i = 0; i < 6; ++i) {
      peer.send_ping();
      peer.pause(500ms);
    }
    peer.send_json({{"type", "session.updated"}});
    while (auto m = peer.receive_json()) {
      if ((*m)["type"] == "input_audio.end") break;
    }
    peer.send_json({{"type", "transcription.done"}, {"text", "fine"}});
    peer.wait_ended(30s);
  });
  auto out = run_session(pinging, {}, timeouts);
  ASSERT_FALSE(out.connect_error) << out.connect_error->message();
  ASSERT_TRUE(out.result && out.result->ok());
  EXPECT_EQ(out.result->value(), "fine");

  Service silent;
  silent.server.on_websocket(kRoute, [](FakeWebSocket& peer) { peer.wait_ended(30s); });
  timeouts.message = 300ms;
  auto quiet = run_session(silent, {}, timeouts);
  ASSERT_TRUE(quiet.connect_error);
  EXPECT_EQ(*quiet.connect_error, ProviderError::timeout());
}

TEST(RealtimeSession, AudioKeepsTheStreamingWaitAlive) {
  // With a 2 s limit, blocks a fifth of it apart for longer than the limit
  // keep the silent service's connection going; only after the end does the
  // short wait run out.
  LiveTimeouts timeouts;
  timeouts.message = 2s;
  timeouts.end_wait = 200ms;
  Service service;
  service.script([](FakeWebSocket& peer, Service& s) {
    s.until_end(peer);
    peer.wait_ended(30s);
  });
  Runtime runtime{2, 1};
  auto run = [&]() -> awaitable<std::optional<LiveResult>> {
    auto connected = co_await live_connect(service.server.base_url() + "/v1", kKey, nullptr, timeouts);
    if (!connected.ok()) co_return std::optional<LiveResult>(err(connected.error()));
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) {
      connected->sender->push(AudioBlock(1600, 1));
      pause.expires_after(400ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    connected->sender.reset();
    co_return co_await connected->task->result(60s);
  };
  auto result = run_task(runtime, run());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), ProviderError::timeout());
  auto types = service.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "input_audio.append"), 8);
  EXPECT_EQ(types.back(), "input_audio.end");
}

TEST(RealtimeConnect, ANegotiationHasOneLimitWhateverTheServiceSends) {
  // Each of these keeps the wait for the next message alive; none may keep
  // the negotiation going past its own limit.
  struct Case {
    const char* name;
    std::function<void(FakeWebSocket&)> send;
  };
  const Case cases[] = {
      {"pings", [](FakeWebSocket& peer) { peer.send_ping(); }},
      {"session.created again and again", [](FakeWebSocket& peer) { peer.send_json({{"type", "session.created"}}); }},
      {"messages of no interest", [](FakeWebSocket& peer) { peer.send_json({{"type", "rate_limits.updated"}}); }},
  };
  for (const auto& c : cases) {
    // The wait for a message is far longer than the negotiation's limit, so
    // only that limit can end it.
    LiveTimeouts timeouts;
    timeouts.message = 30s;
    timeouts.negotiate = 500ms;
    Service service;
    std::atomic<bool> ended{false};
    service.server.on_websocket(kRoute, [&](FakeWebSocket& peer) {
      while (!peer.wait_ended(50ms)) c.send(peer);
      ended = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = run_session(service, {}, timeouts);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out.connect_error) << c.name;
    EXPECT_EQ(*out.connect_error, ProviderError::timeout()) << c.name;
    EXPECT_LT(took, 20s) << c.name;
    // The socket is dropped, not left to the service.
    for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended) << c.name;
  }
}

TEST(RealtimeConnect, ANegotiationEndsOnceTheSessionIsNoLongerWanted) {
  Service service;
  std::atomic<bool> ended{false};
  service.server.on_websocket(kRoute, [&](FakeWebSocket& peer) {
    while (!peer.wait_ended(50ms)) peer.send_ping();
    ended = true;
  });
  std::atomic<bool> recording{true};
  Runtime runtime{2, 1};
  const auto start = std::chrono::steady_clock::now();
  auto run = [&]() -> awaitable<Result<LiveConnection, ProviderError>> {
    co_return co_await live_connect(service.server.base_url() + "/v1", kKey, nullptr, {}, [&] {
      // The recording stops 200 ms into the negotiation.
      if (std::chrono::steady_clock::now() - start > 200ms) recording = false;
      return recording.load();
    });
  };
  auto connected = run_task(runtime, run());
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), ProviderError::network("the recording has stopped"));
  // Well within the negotiation's own limit of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

TEST(RealtimeSession, ATranscriptPastItsLimitEndsTheSession) {
  // Four pieces fill the limit exactly; the fifth would pass it.
  const std::string piece(LIVE_TRANSCRIPT_MAX_BYTES / 4, 'w');
  Service service;
  std::atomic<bool> ended{false};
  service.script([&](FakeWebSocket& peer, Service&) {
    for (int i = 0; i < 5; ++i) peer.send_json({{"type", "transcription.text.delta"}, {"text", piece}});
    ended = peer.wait_ended(30s);
  });
  Runtime runtime{2, 1};
  std::vector<std::size_t> partial_sizes;
  std::mutex partial_mutex;
  auto run = [&]() -> awaitable<std::pair<std::optional<LiveResult>, bool>> {
    auto connected = co_await live_connect(service.server.base_url() + "/v1", kKey, [&](const std::string& text) {
      std::lock_guard lock(partial_mutex);
      partial_sizes.push_back(text.size());
    });
    if (!connected.ok()) co_return std::pair{std::optional<LiveResult>(err(connected.error())), false};
    // The audio is still open: the limit ends the session on its own.
    auto result = co_await connected->task->result(60s);
    co_return std::pair{result, connected->task->ended()};
  };
  auto [result, task_ended] = run_task(runtime, run());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), ProviderError::bad_answer("the live transcript is longer than the limit of 256 KiB"));
  EXPECT_TRUE(task_ended);
  EXPECT_EQ(partial_sizes, (std::vector<std::size_t>{piece.size(), 2 * piece.size(), 3 * piece.size(),
                                                     LIVE_TRANSCRIPT_MAX_BYTES}));
  for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

TEST(RealtimeSession, TheServicesCauseWinsOverASendThatFailsWithIt) {
  // The service ends the session while the client is sending: its reading
  // side finds the cause (a message over the limit, a close frame) while a
  // send fails as the connection goes down. The report is the cause, never
  // the failed send.
  const auto big_message = [](FakeWebSocket& peer) {
    peer.send_text(R"({"type":"transcription.text.delta","text":")" + std::string(LIVE_MESSAGE_MAX_BYTES, 'w') +
                   R"("})");
  };
  // The client's audio backs up behind a service that stops reading, so the
  // end comes while a send of it is under way; then the service reads again
  // and the send goes on into the connection's end.
  const auto while_sending = [](std::function<void(FakeWebSocket&)> end) {
    return [end](FakeWebSocket& peer, Service&) {
      peer.hold_reading(true);
      EXPECT_TRUE(peer.wait_unread(64 * 1024, 30s));
      if (end) end(peer);
      peer.hold_reading(false);
      peer.wait_ended(30s);
    };
  };
  struct Case {
    const char* name;
    std::function<void(FakeWebSocket&, Service&)> after;
    // Blocks sent, the audio left open: a send is under way when the
    // service ends the session.
    bool sending;
    ProviderError expected;
  };
  const ProviderError too_large = ProviderError::bad_answer("a message from the service is larger than the limit of 1 MiB");
  const std::vector<Case> cases = {
      {"a message over the limit",
       [&](FakeWebSocket& peer, Service&) {
         big_message(peer);
         peer.wait_ended(30s);
       },
       false, too_large},
      {"a message over the limit while the client sends", while_sending(big_message), true, too_large},
      {"a close frame while the client sends",
       while_sending([](FakeWebSocket& peer) { peer.send_close(1011, "server restarting"); }), true,
       ProviderError::network("closed: server restarting")},
  };
  for (const auto& c : cases) {
    Service service;
    service.script(c.after);
    Outcome out;
    if (c.sending) {
      Runtime runtime{2, 1};
      auto run = [&]() -> awaitable<std::optional<LiveResult>> {
        auto connected = co_await live_connect(service.server.base_url() + "/v1", kKey, nullptr);
        if (!connected.ok()) co_return std::optional<LiveResult>(err(connected.error()));
        // About 32 MB of messages, more than the socket buffers take.
        for (int i = 0; i < 100; ++i) connected->sender->push(AudioBlock(LIVE_APPEND_MAX_BYTES / 2, 3));
        co_return co_await connected->task->result(60s);
      };
      out.result = run_task(runtime, run());
    } else {
      out = run_session(service, {AudioBlock(160, 1)});
    }
    ASSERT_TRUE(out.result) << c.name;
    ASSERT_FALSE(out.result->ok()) << c.name;
    EXPECT_EQ(out.result->error(), c.expected) << c.name << ": " << out.result->error().message();
    EXPECT_TRUE(out.partials.empty()) << c.name;
  }
}

TEST(RealtimeSession, CancelDropsTheConnectionWithoutACloseFrame) {
  Service service;
  std::atomic<bool> ended{false};
  std::atomic<bool> saw_close{false};
  service.script([&](FakeWebSocket& peer, Service&) {
    ended = peer.wait_ended(30s);
    for (const auto& f : peer.frames()) saw_close = saw_close || f.kind == FakeFrame::Kind::Close;
  });
  Runtime runtime{2, 1};
  auto run = [&]() -> awaitable<std::optional<LiveResult>> {
    auto connected = co_await live_connect(service.server.base_url() + "/v1", kKey, nullptr);
    if (!connected.ok()) co_return std::optional<LiveResult>(err(connected.error()));
    connected->task->cancel();
    auto result = co_await connected->task->result(60s);
    // Audio after the end is dropped without notice.
    connected->sender->push(AudioBlock(10, 1));
    co_return result;
  };
  auto result = run_task(runtime, run());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().kind, ProviderError::Kind::Network);
  for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(saw_close);
}

TEST(RealtimeSession, CancelDropsTheConnectionAtOnceEvenDuringASend) {
  // The service stops reading, so the audio backs up and the task is held in
  // a send that would only give up after the message limit.
  Service service;
  std::atomic<bool> holding{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> hung_up{false};
  service.script([&](FakeWebSocket& peer, Service&) {
    peer.hold_reading(true);
    holding = peer.wait_unread(64 * 1024, 30s);
    for (int i = 0; i < 6000 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
    // Far sooner than the send's own limit (30 s) would end it.
    hung_up = peer.wait_hung_up(10s);
  });
  Runtime runtime{2, 1};
  auto run = [&]() -> awaitable<std::optional<LiveResult>> {
    auto connected = co_await live_connect(service.server.base_url() + "/v1", kKey, nullptr);
    if (!connected.ok()) co_return std::optional<LiveResult>(err(connected.error()));
    // About 32 MB of messages, more than the socket buffers take.
    for (int i = 0; i < 100; ++i) connected->sender->push(AudioBlock(LIVE_APPEND_MAX_BYTES / 2, 3));
    // Until the audio has backed up at the service: a send is then under way.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 6000 && !holding; ++i) {
      pause.expires_after(5ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    connected->task->cancel();
    cancelled = true;
    co_return co_await connected->task->result(60s);
  };
  auto result = run_task(runtime, run());
  ASSERT_TRUE(holding);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), ProviderError::network("the live transcription was cancelled"));
  ASSERT_TRUE(service.wait_script());
  EXPECT_TRUE(hung_up) << "the connection stayed open for the send in progress";
}

}  // namespace
}  // namespace talvio
