// Key checks and model lists in core: the verdict mapping, the JSON form of
// a status, and time-outs (shortened by injection).
#include <gtest/gtest.h>

#include "providers/key_check.hpp"
#include "providers/models.hpp"
#include "support.hpp"
#include "testing/ill_formed_text.hpp"

namespace talvio {
namespace {

using testing::FakeProviderServer;
using testing::FakeReply;

// A status without a reason leaves the field out instead of writing it empty, and quotes inside a
// reason are escaped.
TEST(KeyStatus, JsonFormWritesStatusFirst) {
  EXPECT_EQ(KeyStatus::valid().to_json(), R"({"status":"valid"})");
  EXPECT_EQ(KeyStatus::invalid().to_json(), R"({"status":"invalid"})");
  EXPECT_EQ(KeyStatus::restricted("no \"tts\"").to_json(), R"({"status":"restricted","reason":"no \"tts\""})");
  EXPECT_EQ(KeyStatus::unchecked("x").to_json(), R"({"status":"unchecked","reason":"x"})");
}

class Listing : public ::testing::Test {
 protected:
  // Runs after the members are built, so it changes the finished access. The 200 ms limit lets the
  // tests with a 3,000 ms answer end quickly.
  void SetUp() override { access.timeouts.list = Millis(200); }
  FakeProviderServer server;
  ProviderAccess access = test::access_to(server);
};

TEST_F(Listing, SlowKeyCheckIsUncheckedWithTheTimeoutText) {
  server.on("GET", "/v1/models", FakeReply::json("{}").after(Millis(3000)));
  auto status = test::run_sync(check_key(access, KeyGroup::OpenAi, "k"));
  // A time-out says nothing about the key, so the verdict is unchecked, not invalid.
  EXPECT_EQ(status, KeyStatus::unchecked("the provider did not answer in time"));
}

TEST_F(Listing, KeyCheckIgnoresTheSuccessBody) {
  server.on("GET", "/v1/models", FakeReply::text("not json at all"));
  EXPECT_EQ(test::run_sync(check_key(access, KeyGroup::Anthropic, "k")), KeyStatus::valid());
  // Registering the route again replaces the earlier answer. The 202 shows that success is not
  // limited to status 200.
  server.on("GET", "/v1/models", FakeReply::json("{}", 202));
  EXPECT_EQ(test::run_sync(check_key(access, KeyGroup::Mistral, "k")), KeyStatus::valid());
}

TEST_F(Listing, SlowModelListFailsWithTimeout) {
  server.on("GET", "/v1/models", FakeReply::json(R"({"data":[]})").after(Millis(3000)));
  // The same delay as in the slow key check, but a list has no verdict to fall back on, so the
  // failure reaches the caller as an error.
  auto models = test::run_sync(list_stt_models(access, SttProvider::Mistral, "k"));
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error().message(), "the provider did not answer in time");
}

TEST_F(Listing, FixedListsSendNothing) {
  for (SttProvider p : {SttProvider::Gemini, SttProvider::Google, SttProvider::ElevenLabs}) {
    auto models = test::run_sync(list_stt_models(access, p, "k"));
    ASSERT_TRUE(models.ok());
    // value() also requires that each of these providers has a fixed list. The server has no
    // routes here, and the count below proves it was not asked.
    EXPECT_EQ(*models, fixed_stt_models(p).value());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The reason of a key check and the models of a list are the provider's
// texts with what is not well-formed in them as U+FFFD, not the raw body
// nor a refused answer.
TEST_F(Listing, IllFormedTextInAReasonOrAModelReadsAsReplacementCharacters) {
  for (const auto& p : testing::some_ill_formed_pieces()) {
    SCOPED_TRACE(p.name);
    // The raw string is closed and reopened around the piece, so its bytes enter the JSON exactly
    // as in_json gives them. The 403 turns the provider's message into the reason of a restricted
    // status.
    server.on("GET", "/v1/models", FakeReply::json(R"({"error":{"message":"no )" + p.in_json + R"("}})", 403));
    EXPECT_EQ(test::run_sync(check_key(access, KeyGroup::Mistral, "k")), KeyStatus::restricted("no " + p.reads_as));
    server.on("GET", "/v1/models", FakeReply::json(R"({"data":[{"id":"voxtral-transcribe-)" + p.in_json + R"("}]})"));
    auto models = test::run_sync(list_stt_models(access, SttProvider::Mistral, "k"));
    ASSERT_TRUE(models.ok()) << models.error().message();
    // Comparing the complete list shows that the id is neither dropped nor cut: its readable start
    // stays and only the bad piece reads differently.
    EXPECT_EQ(*models, std::vector<std::string>{"voxtral-transcribe-" + p.reads_as});
  }
}

}  // namespace
}  // namespace talvio
