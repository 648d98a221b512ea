#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "providers/support.hpp"
#include "testing/ill_formed_text.hpp"
#include "testing/sanitizers.hpp"
#include "text/base64.hpp"
#include "tts/mod.hpp"
#include "tts/openai.hpp"

namespace talvio::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeProviderServer;
using testing::FakeWebSocket;
using Json = nlohmann::ordered_json;

Json done(std::string status = "completed") { return Json{{"type", "response.done"}, {"response", {{"status", status}}}}; }
Json delta(std::string_view pcm) { return Json{{"type", "response.output_audio.delta"}, {"delta", text::base64_encode(pcm)}}; }

class Realtime : public ::testing::Test {
 protected:
  FakeProviderServer server;
  // Long waits: only the cases about a wait shorten it, and there the
  // script holds its answer for longer still.
  RealtimeTimeouts timeouts{30s, 30s, 60s};

  Result<AudioClip, ProviderError> speak(std::function<void(FakeWebSocket&)> script, std::string voice = "marin",
                                         float speed = 1.25f, std::string key = "sk-test") {
    server.on_websocket("/v1/realtime", std::move(script));
    return run_sync(synthesize_openai("Read me.", std::move(voice), speed, server.urls(), std::move(key), timeouts));
  }
};

TEST_F(Realtime, SpeaksOnePartAndClosesCleanly) {
  Json configuration, request;
  std::string authorization, target;
  // Set by the script once it has seen the client's close, which may come
  // after the clip is already returned: 1 = a clean close, 2 = anything else.
  std::atomic<int> closed{0};
  auto clip = speak([&](FakeWebSocket& ws) {
    authorization = ws.handshake().header("authorization").value_or("");
    target = ws.handshake().target;
    configuration = ws.receive_json().value_or(Json());
    ws.send_json({{"type", "session.created"}});
    ws.send_json({{"type", "session.updated"}});
    request = ws.receive_json().value_or(Json());
    ws.send_json(Json::array({1, 2}));
    ws.send_json({{"no", "type"}});
    ws.send_json(delta(std::string("\x00\x40\xFF", 3)));
    ws.send_json(delta(std::string("\xFF\x7F", 2)));
    ws.send_json(done());
    auto frame = ws.receive();
    closed = frame && frame->kind == testing::FakeFrame::Kind::Close && !frame->code ? 1 : 2;
  });
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(target, "/v1/realtime?model=gpt-realtime-2.1-mini");
  EXPECT_EQ(authorization, "Bearer sk-test");
  EXPECT_EQ(configuration["type"], "session.update");
  EXPECT_EQ(configuration["session"]["type"], "realtime");
  EXPECT_EQ(configuration["session"]["output_modalities"], Json::array({"audio"}));
  EXPECT_EQ(configuration["session"]["instructions"], READ_ALOUD_INSTRUCTIONS);
  EXPECT_EQ(configuration["session"]["audio"]["output"]["format"], (Json{{"rate", 24000}, {"type", "audio/pcm"}}));
  EXPECT_EQ(configuration["session"]["audio"]["output"]["voice"], "marin");
  EXPECT_EQ(configuration["session"]["audio"]["output"]["speed"], 1.25);
  EXPECT_EQ(request["type"], "response.create");
  EXPECT_EQ(request["response"]["conversation"], "none");
  EXPECT_EQ(request["response"]["input"][0]["role"], "user");
  EXPECT_EQ(request["response"]["input"][0]["content"][0], (Json{{"text", "Read me."}, {"type", "input_text"}}));
  EXPECT_EQ(std::string(READ_ALOUD_INSTRUCTIONS).size(), 247u);
  ASSERT_TRUE(server.wait_websockets_ended(1));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(clip->rate, 24000u);
  ASSERT_EQ(clip->samples.size(), 2u);  // pieces are joined; the odd last octet is lost
  EXPECT_FLOAT_EQ(clip->samples[0], 16384.0f / 32767.0f);
  EXPECT_FLOAT_EQ(clip->samples[1], -1.0f / 32767.0f);
}

TEST_F(Realtime, VoiceSpeedAndAddress) {
  EXPECT_EQ(openai_voice("marin"), "marin");
  for (const char* v : {"Marin", "", "Kore"}) EXPECT_EQ(openai_voice(v), "alloy") << v;
  struct Speed {
    float in, out;
  };
  for (Speed s : {Speed{1.25f, 1.25f}, Speed{2.0f, 1.5f}, Speed{0.1f, 0.25f}, Speed{INFINITY, 1.0f}, Speed{NAN, 1.0f}}) {
    EXPECT_EQ(openai_speed(s.in), s.out) << s.in;
  }
  EXPECT_EQ(speech_realtime_url("https://api.openai.com/v1//"), "wss://api.openai.com/v1/realtime?model=gpt-realtime-2.1-mini");
  EXPECT_EQ(speech_realtime_url("http://127.0.0.1:9/v1"), "ws://127.0.0.1:9/v1/realtime?model=gpt-realtime-2.1-mini");
  EXPECT_EQ(speech_realtime_url("wss://x/v1"), "wss://x/v1/realtime?model=gpt-realtime-2.1-mini");
}

TEST_F(Realtime, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeWebSocket&)> script;
    ProviderError::Kind kind;
    std::string text;
  };
  auto after_config = [](std::function<void(FakeWebSocket&)> then) {
    return [then](FakeWebSocket& ws) {
      ws.receive_json();
      then(ws);
      ws.wait_ended(30s);
    };
  };
  const std::vector<Case> cases = {
      {"end", after_config([](FakeWebSocket& ws) { ws.drop(); }), ProviderError::Kind::Network,
       "the connection closed early"},
      {"close", after_config([](FakeWebSocket& ws) { ws.send_close(1000, "bye"); }), ProviderError::Kind::Network,
       "closed: bye"},
      {"close without reason", after_config([](FakeWebSocket& ws) { ws.send_close(); }), ProviderError::Kind::Network,
       "closed: "},
      {"close quoting the key", after_config([](FakeWebSocket& ws) { ws.send_close(1008, "bad key sk-test"); }),
       ProviderError::Kind::Network, "closed: bad key ***"},
      {"not json", after_config([](FakeWebSocket& ws) { ws.send_text("nope"); }), ProviderError::Kind::BadAnswer, ""},
      {"bad base64", after_config([](FakeWebSocket& ws) {
         ws.send_json({{"type", "response.output_audio.delta"}, {"delta", "AAA"}});
       }),
       ProviderError::Kind::BadAnswer, ""},
      {"not completed", after_config([](FakeWebSocket& ws) { ws.send_json(done("failed")); }), ProviderError::Kind::Api,
       "failed"},
      {"details", after_config([](FakeWebSocket& ws) {
         ws.send_json({{"type", "response.done"},
                       {"response", {{"status", "failed"}, {"status_details", {{"error", {{"message", "why sk-test"}}}}}}}});
       }),
       ProviderError::Kind::Api, "why ***"},
      {"no response", after_config([](FakeWebSocket& ws) { ws.send_json({{"type", "response.done"}}); }),
       ProviderError::Kind::Api, "the response did not complete"},
      {"error without member", after_config([](FakeWebSocket& ws) { ws.send_json({{"type", "error"}}); }),
       ProviderError::Kind::Api, "unknown error"},
      {"invalid key", after_config([](FakeWebSocket& ws) {
         ws.send_json({{"type", "error"}, {"error", {{"code", "invalid_api_key"}, {"message", "bad"}}}});
       }),
       ProviderError::Kind::InvalidKey, ""},
      {"server error", after_config([](FakeWebSocket& ws) {
         ws.send_json({{"type", "error"}, {"error", {{"code", "server_error"}, {"message", "key sk-test"}}}});
       }),
       ProviderError::Kind::Overloaded, "key ***"},
  };
  for (const auto& c : cases) {
    auto got = speak(c.script);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text, c.text) << c.name;
    }
  }

  // Ignored events a fifth of the wait apart never run into it, though
  // together they take longer.
  timeouts.event = 2s;
  auto chatty = speak([](FakeWebSocket& ws) {
    ws.receive_json();
    for (int i = 0; i < 8; ++i) {
      ws.pause(400ms);
      ws.send_json({{"type", "rate_limits.updated"}});
    }
    ws.send_json(done());
  });
  ASSERT_TRUE(chatty.ok());
  EXPECT_TRUE(chatty->samples.empty());
  std::vector<std::string> ids;
  ProviderAccess access = access_to(server);
  auto empty = run_sync(synthesize(TtsProvider::OpenAi, "x", "", 1.0f, access, "k", ids));
  ASSERT_FALSE(empty.ok());  // the same script: completed without audio
  EXPECT_EQ(empty.error().kind, ProviderError::Kind::NoAnswer);

  // Silence: the wait for a message runs out while the service holds its
  // answer for far longer.
  timeouts.event = 300ms;
  auto silent = speak([](FakeWebSocket& ws) {
    ws.receive_json();
    ws.wait_ended(60s);
  });
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), ProviderError::timeout());
}

// An event whose text holds a lone surrogate escape is read with U+FFFD
// in its place; a text frame that is not UTF-8 ends the connection as the
// protocol asks, and is said as the unreadable answer it is.
TEST_F(Realtime, IllFormedTextInAnEventReadsAsReplacementCharacters) {
  for (const auto& p : talvio::testing::some_ill_formed_pieces()) {
    SCOPED_TRACE(p.name);
    auto got = speak([&](FakeWebSocket& ws) {
      ws.receive_json();
      ws.send_text(R"({"type":"error","error":{"code":"x","message":"why )" + p.in_json + R"("}})");
      ws.wait_ended(30s);
    });
    ASSERT_FALSE(got.ok());
    if (talvio::testing::fits_a_text_frame(p)) {
      EXPECT_EQ(got.error(), ProviderError::api(400, "why " + p.reads_as));
    } else {
      EXPECT_EQ(got.error(), ProviderError::bad_answer("a text message from the service is not valid UTF-8"));
    }
  }
}

TEST_F(Realtime, TheServicesCauseWinsOverTheSendThatFailedWithIt) {
  // The service ends the exchange at once, before it has read anything,
  // while the client sends its configuration: whichever side of the client
  // notices first, the close or the message over the limit is the report,
  // not the failed send.
  struct Case {
    std::string name;
    std::function<void(FakeWebSocket&)> end;
    ProviderError expected;
  };
  const std::vector<Case> cases = {
      {"close", [](FakeWebSocket& ws) { ws.send_close(1008, "bad key sk-test"); },
       ProviderError::network("closed: bad key ***")},
      {"close, then the connection dropped",
       [](FakeWebSocket& ws) {
         ws.send_close(1011, "going away");
         ws.drop();
       },
       ProviderError::network("closed: going away")},
      {"a message over the limit",
       [](FakeWebSocket& ws) {
         ws.send_text(R"({"type":"response.output_audio.delta","delta":")" + std::string(SPEECH_MESSAGE_MAX_BYTES, 'A') +
                      R"("})");
       },
       ProviderError::bad_answer("a message from the service is larger than the limit of 8 MiB")},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      auto got = speak([&](FakeWebSocket& ws) {
        c.end(ws);
        ws.wait_ended(30s);
      });
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name << ": " << got.error().message();
    }
  }
}

TEST_F(Realtime, APartHasAnAudioLimitAndAnOverallDeadline) {
  // Each script keeps sending until the client goes; the socket must be
  // dropped for the script to end.
  auto forever = [](std::function<void(FakeWebSocket&)> send) {
    return [send](FakeWebSocket& ws) {
      ws.receive_json();
      while (!ws.wait_ended(0ms)) send(ws);
    };
  };
  const std::string second_of_audio(2 * SPEECH_PCM_RATE, '\x01');
  struct Case {
    std::string name;
    std::function<void(FakeWebSocket&)> script;
    ProviderError expected;
    // The part's deadline: short where it is what ends the part, long where
    // the limits on the audio must end it first, however slow the machine.
    // The wait for each message (30 s) is longer than either.
    std::chrono::milliseconds part;
  };
  const std::vector<Case> cases = {
      {"audio without end", forever([second_of_audio](FakeWebSocket& ws) { ws.send_json(delta(second_of_audio)); }),
       ProviderError::bad_answer("the speech of one part is longer than the limit of 10 minutes"), 60s},
      {"audio that trickles", forever([](FakeWebSocket& ws) {
         ws.send_json(delta("ab"));
         ws.pause(20ms);
       }),
       ProviderError::timeout(), 600ms},
      {"pings", forever([](FakeWebSocket& ws) {
         ws.send_ping();
         ws.pause(20ms);
       }),
       ProviderError::timeout(), 600ms},
      {"one message over the limit",
       forever([](FakeWebSocket& ws) {
         ws.send_text(R"({"type":"response.output_audio.delta","delta":")" +
                      std::string(SPEECH_MESSAGE_MAX_BYTES, 'A') + R"("})");
       }),
       ProviderError::bad_answer("a message from the service is larger than the limit of 8 MiB"), 60s},
  };
  for (const auto& c : cases) {
    timeouts.part = c.part;
    const auto start = std::chrono::steady_clock::now();
    auto got = speak(c.script);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name << ": " << got.error().message();
    // The trickle and the pings each restart the 30 s wait for a message;
    // only the part's own deadline can have ended them before it.
    if (!testing::kSanitized) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, timeouts.event) << c.name;
    }
  }
}

TEST_F(Realtime, RefusedOpeningsAndForbiddenKeys) {
  server.on("GET", "/v1/realtime", testing::FakeReply::json(R"({"error":{"message":"no sk-test"}})", 401));
  auto refused = run_sync(synthesize_openai("x", "alloy", 1.0f, server.urls(), "sk-test", timeouts));
  EXPECT_EQ(refused.error().kind, ProviderError::Kind::InvalidKey);
  server.on("GET", "/v1/realtime", testing::FakeReply::json(R"({"error":{"message":"no sk-test"}})", 403));
  auto forbidden = run_sync(synthesize_openai("x", "alloy", 1.0f, server.urls(), "sk-test", timeouts));
  EXPECT_EQ(forbidden.error().kind, ProviderError::Kind::Forbidden);
  EXPECT_EQ(forbidden.error().text, "no ***");
  auto line_break = speak([](FakeWebSocket&) {}, "alloy", 1.0f, "sk\nx");
  EXPECT_EQ(line_break.error().kind, ProviderError::Kind::InvalidKey);
  EXPECT_EQ(server.connection_count(), 2u);  // only the two refused openings
}

}  // namespace
}  // namespace talvio::test
