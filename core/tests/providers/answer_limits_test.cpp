// Every kind of provider request has a size bound on its answer: the real
// HTTP client against the fake server, with answers that never end or that
// announce more than the limit. Each ends in its error naming the limit,
// having taken no more than the limit (and the socket buffers) from the
// server.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>

#include "llm/chat.hpp"
#include "llm/models.hpp"
#include "providers/transcribe.hpp"
#include "support.hpp"
#include "tts/mod.hpp"
#include "tts/voices.hpp"

namespace talvio {
namespace {

using testing::FakeProviderServer;
using testing::FakeReply;

constexpr const char* kKey = "key-xyz";
// What the loopback socket buffers and curl's own buffer can hold beyond
// what the client took.
constexpr std::uint64_t kSocketSlack = 16 * kMiB;

std::uint64_t peak_rss_bytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

struct RequestKind {
  const char* name;
  std::string method;
  std::string path;
  std::uint64_t limit;
  // Runs the request; the error, or none when it succeeded.
  std::function<std::optional<ProviderError>(const ProviderAccess&)> run;
};

template <class T>
std::optional<ProviderError> error_of(Result<T, ProviderError> r) {
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

std::vector<RequestKind> request_kinds(const std::string& wav) {
  const AnswerLimits limits;
  return {
      {"speech-to-text", "POST", "/v1/speech-to-text", limits.transcription,
       [&wav](const ProviderAccess& access) {
         TranscriptionRequest request{wav, "scribe_v1", "en-US", {}, std::nullopt};
         return error_of(test::run_sync(transcribe_audio(request, access, kKey, SttProvider::ElevenLabs)));
       }},
      {"chat", "POST", "/v1/chat/completions", limits.chat,
       [](const ProviderAccess& access) {
         return error_of(test::run_sync(llm_complete(access, LlmProvider::OpenAi, kKey, {"gpt-6-luna", "s", "u"})));
       }},
      {"model list", "GET", "/v1/models", limits.list,
       [](const ProviderAccess& access) {
         return error_of(test::run_sync(list_llm_models(access, LlmProvider::OpenAi, kKey)));
       }},
      {"voice list", "GET", "/v1/voices", limits.list,
       [](const ProviderAccess& access) { return error_of(test::run_sync(google_list_voices(access, kKey))); }},
      {"speech audio", "POST", "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL", limits.speech,
       [](const ProviderAccess& access) {
         std::vector<std::string> ids;
         return error_of(test::run_sync(synthesize(TtsProvider::ElevenLabs, "Hallo", "", 1.0f, access, kKey, ids)));
       }},
      {"speech audio as JSON", "POST", "/v1beta/models/gemini-3.8-flash-tts:generateContent", limits.speech,
       [](const ProviderAccess& access) {
         std::vector<std::string> ids;
         return error_of(test::run_sync(synthesize(TtsProvider::Gemini, "Hallo", "", 1.0f, access, kKey, ids)));
       }},
  };
}

TEST(AnswerLimits, EndlessAndOversizedAnswersEndAtTheLimitOfTheirKind) {
  const std::string wav = test::make_wav(1600);
  FakeProviderServer server;
  const ProviderAccess access = test::access_to(server);
  for (const auto& kind : request_kinds(wav)) {
    struct Answer {
      const char* name;
      FakeReply reply;
      std::uint64_t at_most;  // body bytes the server got to send
    };
    const Answer answers[] = {
        // Chunked without end: stopped while receiving, at the limit.
        {"endless", FakeReply::endless(200, R"({"text":"aaaaaaaa)"), kind.limit + kSocketSlack},
        // An honest Content-Length over the limit: refused before the body.
        {"announced", FakeReply::endless(200, "a", std::to_string(kind.limit + 1)), kSocketSlack},
        {"announced beyond 64 bits", FakeReply::endless(200, "a", "99999999999999999999999"), kSocketSlack},
    };
    for (const auto& answer : answers) {
      server.on(kind.method, kind.path, answer.reply);
      const std::uint64_t before = server.body_bytes_sent();
      auto failure = kind.run(access);
      ASSERT_TRUE(failure.has_value()) << kind.name << ", " << answer.name;
      EXPECT_EQ(failure->kind, ProviderError::Kind::BadAnswer) << kind.name << ", " << answer.name;
      EXPECT_EQ(failure->message(),
                "the answer could not be read: the answer is larger than the limit of " + size_text(kind.limit))
          << kind.name << ", " << answer.name;
      EXPECT_LE(server.body_bytes_sent() - before, answer.at_most) << kind.name << ", " << answer.name;
    }
  }
  // Each answer held at most its limit (64 MiB for speech) while it lasted.
  EXPECT_LT(peak_rss_bytes(), 768 * kMiB);
}

TEST(AnswerLimits, AnEndlessFailedAnswerIsJudgedOnItsStatus) {
  FakeProviderServer server;
  const ProviderAccess access = test::access_to(server);
  server.on("GET", "/v1/models", FakeReply::endless(503, R"({"error":{"message":"busy)"));
  auto listed = test::run_sync(list_llm_models(access, LlmProvider::OpenAi, kKey));
  ASSERT_FALSE(listed.ok());
  // The message could not be read whole, so it is empty; the status still
  // says what happened.
  EXPECT_EQ(listed.error(), ProviderError::overloaded(""));
  EXPECT_LE(server.body_bytes_sent(), AnswerLimits{}.list + kSocketSlack);

  // A failed answer that announces too much is refused unread.
  server.on("GET", "/v1/models", FakeReply::endless(401, "x", std::to_string(100 * kMiB)));
  listed = test::run_sync(list_llm_models(access, LlmProvider::OpenAi, kKey));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), ProviderError::invalid_key());
}

TEST(AnswerLimits, AnAnswerJustAtTheLimitIsRead) {
  FakeProviderServer server;
  ProviderAccess access = test::access_to(server);
  // Shortened as tests shorten time-outs: the edge is the same at any size.
  const std::string body = R"({"data":[{"id":"gpt-6-luna"}]})";
  access.limits.list = body.size();
  server.on("GET", "/v1/models", FakeReply::json(body));
  auto listed = test::run_sync(list_llm_models(access, LlmProvider::OpenAi, kKey));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  access.limits.list = body.size() - 1;
  listed = test::run_sync(list_llm_models(access, LlmProvider::OpenAi, kKey));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text, "the answer is larger than the limit of " + std::to_string(body.size() - 1) + " bytes");
}

TEST(AnswerLimits, SizesReadAsPeopleSayThem) {
  EXPECT_EQ(size_text(64 * kKiB), "64 KiB");
  EXPECT_EQ(size_text(512 * kMiB), "512 MiB");
  EXPECT_EQ(size_text(1536), "1536 bytes");
  EXPECT_EQ(size_text(1), "1 byte");
}

}  // namespace
}  // namespace talvio
