// The request builders under a decimal-comma locale: numbers on the wire are
// written and read the same whatever the process locale says.
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers/support.hpp"
#include "reader_support.hpp"
#include "testing/comma_locale.hpp"
#include "text/base64.hpp"
#include "tts/mod.hpp"
#include "tts/openai.hpp"

namespace talvio::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeProviderServer;
using testing::FakeReply;
using testing::FakeWebSocket;
using Json = nlohmann::ordered_json;

// Drives two HTTP requests and one WebSocket exchange against the fake server, then compares the
// raw text that arrived. Parsing the body instead could hide a comma that writer and reader agreed
// on.
TEST(CommaLocale, NumbersOnTheWireKeepTheirPoint) {
  testing::CommaLocale comma;
  // Stops the test if the locale could not be set, since under a decimal-point locale the checks
  // below would pass without proving anything.
  ASSERT_TRUE(comma.active()) << comma.why();

  FakeProviderServer server;
  ProviderAccess access = access_to(server);
  std::vector<std::string> ids;
  auto speak = [&](TtsProvider p, float speed) {
    return run_sync(synthesize(p, "Hallo", "", speed, access, "k", ids));
  };

  server.on("POST", "/v1/text:synthesize",
            FakeReply::json(Json{{"audioContent", text::base64_encode(speech_wav(10))}}.dump()));
  for (auto [speed, sent] : {std::pair{1.25f, "1.25"}, std::pair{0.5f, "0.5"}, std::pair{1.1f, "1.1"}}) {
    // Leaves only this round's request, so that at(0) is not the previous speed's body.
    server.clear_requests();
    ASSERT_TRUE(speak(TtsProvider::Google, speed).ok());
    // The closing brace pins the end of the number: 1.1f widened to double is about 1.10000002,
    // and a body with those extra digits would not match "1.1}".
    EXPECT_NE(server.requests().at(0).body.find(std::string("\"speakingRate\":") + sent + "}"), std::string::npos)
        << server.requests().at(0).body;
  }

  server.on("POST", "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL", FakeReply{200, {}, speech_wav(10)});
  server.clear_requests();
  ASSERT_TRUE(speak(TtsProvider::ElevenLabs, 1.0f).ok());
  EXPECT_NE(server.requests().at(0).body.find(R"("voice_settings":{"similarity_boost":0.75,"stability":0.5,)"),
            std::string::npos)
      << server.requests().at(0).body;

  std::string configuration;
  server.on_websocket("/v1/realtime", [&](FakeWebSocket& ws) {
    // Stored before the error is sent, so the text is in place once speak returns with that error.
    if (auto frame = ws.receive()) configuration = frame->data;
    ws.send_json({{"type", "error"}, {"error", {{"message", "enough"}}}});
    ws.wait_ended(2s);
  });
  // Failure is expected, because the script answers with an error instead of audio.
  EXPECT_FALSE(speak(TtsProvider::OpenAi, 1.25f).ok());
  EXPECT_NE(configuration.find(R"("speed":1.25)"), std::string::npos) << configuration;

  // Our own writer and reader, which the settings and the answers go through.
  EXPECT_EQ(json::format_f32(1.25f), "1.25");
  EXPECT_EQ(json::format_f64(0.5), "0.5");
  auto read = json::parse_value(R"({"rate":1.25})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value()["rate"].get<double>(), 1.25);
}

}  // namespace
}  // namespace talvio::test
