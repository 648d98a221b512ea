// The key commands and the speech-to-text model list through the real
// dispatcher, with keys in the in-memory store and every provider address
// on the fake server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/call_command.hpp"
#include "wiring/dispatcher.hpp"
#include "platform/fake/opener.hpp"
#include "providers/key_check.hpp"
#include "providers/memory_key_store.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::desktop::test {
namespace {

using talvio::testing::FakeProviderServer;
using talvio::testing::FakeReply;

using TempDir = talvio::testing::TempFolder;

// Runs the key commands and the model list by name with JSON arguments, then compares the answer
// with what the fakes recorded. A test first seeds the key store or scripts a server reply,
// because a command reads its key and contacts the provider within the one call. The fixture and
// the app share the store and the opener through shared pointers, so a test can make them fail or
// look inside them behind the app's back. SetUp registers the state and the services before the
// test body runs.
class KeyCommands : public ::testing::Test {
 protected:
  FakeProviderServer server;
  TempDir dir;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  // Members are built from top to bottom, so the runtime and the opener must stand before the app
  // that is constructed from them. Destruction runs the other way, which ends the app and the
  // runtime before the server and the folder they use.
  Runtime runtime{2, 2};
  AppHandle app{runtime, platform::Facilities{.opener = opener}};
  std::shared_ptr<Services> services;

  void SetUp() override {
    app.manage(std::make_shared<AppState>(dir.path() / "settings.json", std::nullopt, Settings{}));
    auto built = Services::create(dir.path() / "data", keys, server.urls());
    // A fatal failure here ends SetUp before value() is read from a failed result, and the
    // framework then skips the test body.
    ASSERT_TRUE(built.ok());
    services = built.value();
    app.manage(services);
  }

  // Writes straight to the store, with no trimming, no blank check and no request to the provider.
  // That is how padded, blank or non-text keys get in, which key_save would trim or refuse.
  void store(KeyGroup group, std::string key) { keys->put(KeyEntry::api_key(group), std::move(key)); }

  Answer call(std::string_view name, std::string_view args = "{}") { return test_support::call_command(app, name, args); }
  std::string ok(std::string_view name, std::string_view args = "{}") { return test_support::ok_text(app, name, args); }
  // For failures that answer with a JSON object holding fields such as "kind", "code" and
  // "message".
  nlohmann::json error(std::string_view name, std::string_view args = "{}") {
    return test_support::error_object(app, name, args);
  }
  // For failures that answer with bare text, as wrong arguments do before the command itself runs.
  std::string plain(std::string_view name, std::string_view args) { return test_support::plain_text(app, name, args); }
};

TEST_F(KeyCommands, StatusListsFiveGroupsInOrder) {
  // The whole text is compared, so the order of the groups and of the fields in each entry is part
  // of what is tested.
  EXPECT_EQ(ok("keys_status"),
            R"([{"group":"openai","stored":false},{"group":"google","stored":false},)"
            R"({"group":"mistral","stored":false},{"group":"elevenlabs","stored":false},)"
            R"({"group":"anthropic","stored":false}])");
  store(KeyGroup::Mistral, " ");  // present, even if unusable
  store(KeyGroup::Anthropic, "k");
  EXPECT_EQ(ok("keys_status"),
            R"([{"group":"openai","stored":false},{"group":"google","stored":false},)"
            R"({"group":"mistral","stored":true},{"group":"elevenlabs","stored":false},)"
            R"({"group":"anthropic","stored":true}])");

  // A store that can't be read fails the whole command; reporting the groups as not stored would
  // look like missing keys.
  keys->inject(MemoryKeyStore::Failure::Unavailable);
  auto e = error("keys_status");
  EXPECT_EQ(e["kind"], "keys");
  EXPECT_EQ(e["code"], "keychain");
  EXPECT_EQ(e["message"], MemoryKeyStore::unavailable_error().message());
}

TEST_F(KeyCommands, SaveTrimsStoresAndChecksAtOnce) {
  server.on("GET", "/v1/models", FakeReply::json(R"({"data":[]})"));
  // The raw string keeps \n as a JSON escape, so the command receives a real line break: "  sk-new
  // \n" is stored as "sk-new". The status in the same answer comes from the request checked below.
  EXPECT_EQ(ok("key_save", R"({"group":"openai","key":"  sk-new \n"})"), R"({"status":"valid"})");
  EXPECT_EQ(keys->peek(KeyEntry::api_key(KeyGroup::OpenAi)), "sk-new");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].body, "");
  // The check sends the trimmed key, not the text that was passed in.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-new");
}

TEST_F(KeyCommands, BlankKeyKeepsTheOldOne) {
  store(KeyGroup::Google, "old");
  auto e = error("key_save", R"({"group":"google","key":" \t\n"})");
  // Comparing parsed objects leaves the order of the fields open.
  EXPECT_EQ(e, nlohmann::json::parse(R"({"code":"emptyKey","kind":"keys","message":"the key is empty"})"));
  EXPECT_EQ(keys->peek(KeyEntry::api_key(KeyGroup::Google)), "old");
  // The put in store() isn't counted here, so zero means that the command attempted no write of
  // its own.
  EXPECT_EQ(keys->set_calls(), 0);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeyCommands, RejectedKeyIsStoredAsInvalid) {
  server.on("GET", "/v1/models", FakeReply::json(R"({"error":{"message":"Incorrect API key bad"}})", 401));
  // A 401 is a verdict, not a command failure, and it doesn't undo the save: the key stays and
  // counts as stored.
  EXPECT_EQ(ok("key_save", R"({"group":"mistral","key":"bad"})"), R"({"status":"invalid"})");
  EXPECT_EQ(keys->peek(KeyEntry::api_key(KeyGroup::Mistral)), "bad");
  EXPECT_NE(ok("keys_status").find(R"({"group":"mistral","stored":true})"), std::string::npos);
}

TEST_F(KeyCommands, SaveFailsWithoutCheckWhenTheStoreRefuses) {
  keys->inject(MemoryKeyStore::Failure::RefuseWrites);
  auto e = error("key_save", R"({"group":"openai","key":"k"})");
  EXPECT_EQ(e["kind"], "keys");
  EXPECT_EQ(e["code"], "keychain");
  // The write comes before the check, so a refused write ends the command with no request sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeyCommands, CheckUsesEachProvidersAuthentication) {
  // Four groups share /v1/models and only Google has its own path, so the headers are what tells
  // those four apart.
  for (const char* path : {"/v1/models", "/v1beta/models"}) server.on("GET", path, FakeReply::json("{}"));
  struct Case {
    KeyGroup group;
    const char* path;
    std::vector<HttpHeader> headers;
    // A header that belongs to another provider's scheme and must not be sent along.
    const char* absent;
  };
  const Case cases[] = {
      {KeyGroup::OpenAi, "/v1/models", {{"Authorization", "Bearer k-openai"}}, "x-api-key"},
      {KeyGroup::Google, "/v1beta/models", {{"x-goog-api-key", "k-google"}}, "Authorization"},
      {KeyGroup::Mistral, "/v1/models", {{"Authorization", "Bearer k-mistral"}}, "x-api-key"},
      {KeyGroup::ElevenLabs, "/v1/models", {{"xi-api-key", "k-elevenlabs"}}, "Authorization"},
      {KeyGroup::Anthropic, "/v1/models", {{"x-api-key", "k-anthropic"}, {"anthropic-version", "2026-10-21"}},
       "Authorization"},
  };
  for (const auto& c : cases) {
    std::string group(text_of(c.group));
    SCOPED_TRACE(group);
    // Without this the requests of earlier groups would still be in the log and the count of one
    // would fail.
    server.clear_requests();
    // The spaces show that the check trims what it reads: " k-openai " goes out as "k-openai".
    store(c.group, " k-" + group + " ");
    EXPECT_EQ(ok("key_check", R"({"group":")" + group + R"("})"), R"({"status":"valid"})");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    for (const auto& h : c.headers) EXPECT_EQ(seen[0].header(h.name), h.value) << h.name;
    EXPECT_FALSE(seen[0].header(c.absent).has_value());
  }
}

TEST_F(KeyCommands, CheckVerdicts) {
  store(KeyGroup::Google, "g-key");
  struct Case {
    const char* name;
    FakeReply reply;
    // Empty marks the dropped connection, where only the start of the reason is compared.
    std::string expected;
  };
  const Case cases[] = {
      {"400 API_KEY_INVALID", FakeReply::json(R"({"error":{"code":400,"status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})", 400),
       R"({"status":"invalid"})"},
      {"403 restricted", FakeReply::json(R"({"error":{"message":"g-key is blocked here"}})", 403),
       R"({"status":"restricted","reason":"*** is blocked here"})"},
      {"429 busy", FakeReply::json("{}", 429),
       R"({"status":"unchecked","reason":"the provider is busy, try again later"})"},
      {"500 overloaded", FakeReply::text("down", 500),
       R"({"status":"unchecked","reason":"the provider is overloaded: down"})"},
      {"dropped", FakeReply::dropped(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/v1beta/models", c.reply);
    // Even a busy, failing or unreachable provider gives an ok answer; the trouble is told in the
    // status and reason.
    std::string answer = ok("key_check", R"({"group":"google"})");
    if (c.expected.empty()) {
      EXPECT_TRUE(answer.starts_with(R"({"status":"unchecked","reason":"the provider could not be reached: )"))
          << answer;
    } else {
      EXPECT_EQ(answer, c.expected);
    }
    // The 403 reply quotes the key, and the answer shows "*** is blocked here" in its place. The
    // other cases must not reveal it either.
    EXPECT_EQ(answer.find("g-key"), std::string::npos);
  }
}

TEST_F(KeyCommands, CheckWithoutKeyMakesNoRequest) {
  // Only white space is left after trimming nothing else, so this counts as no key, although
  // keys_status would list the group as stored.
  store(KeyGroup::ElevenLabs, "  \n");
  auto e = error("key_check", R"({"group":"elevenlabs"})");
  EXPECT_EQ(e, nlohmann::json::parse(
                   R"({"code":"missingKey","group":"elevenlabs","kind":"dictation","message":"no API key is stored for elevenlabs"})"));
  EXPECT_EQ(error("key_check", R"({"group":"openai"})")["group"], "openai");
  EXPECT_EQ(server.request_count(), 0u);

  // The byte 0xFF can't occur in UTF-8, so this key is present but unreadable and gets a message
  // of its own instead of "missingKey".
  store(KeyGroup::OpenAi, "\xFF");
  EXPECT_EQ(error("key_check", R"({"group":"openai"})")["message"], "the stored API key is not text");
}

TEST_F(KeyCommands, DeleteRemovesAndMissingIsFine) {
  store(KeyGroup::OpenAi, "k");
  EXPECT_EQ(ok("key_delete", R"({"group":"openai"})"), "null");
  EXPECT_FALSE(keys->peek(KeyEntry::api_key(KeyGroup::OpenAi)).has_value());
  // The second call finds nothing to remove and still succeeds, so a caller needn't ask first
  // whether a key exists.
  EXPECT_EQ(ok("key_delete", R"({"group":"openai"})"), "null");
  keys->inject(MemoryKeyStore::Failure::Locked);
  EXPECT_EQ(error("key_delete", R"({"group":"openai"})")["code"], "keychain");
}

TEST_F(KeyCommands, KeyPageOpensThroughTheOpener) {
  EXPECT_EQ(ok("key_page_open", R"({"group":"elevenlabs"})"), "null");
  EXPECT_EQ(ok("key_page_open", R"({"group":"google"})"), "null");
  auto opened = opener->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], key_page_url(KeyGroup::ElevenLabs));
  // Only the scheme and the end of the address are fixed here; the comparison above ties the rest
  // to key_page_url.
  EXPECT_TRUE(opened[0].starts_with("https://") && opened[0].ends_with("/app/settings/api-keys"));
  EXPECT_TRUE(opened[1].ends_with("/app/apikey"));
  for (KeyGroup g : kKeyGroups) EXPECT_TRUE(std::string_view(key_page_url(g)).starts_with("https://"));

  // From here the opener refuses, and its error reaches the caller wrapped as a failed background
  // task.
  opener->fail = true;
  auto e = error("key_page_open", R"({"group":"openai"})");
  EXPECT_EQ(e["kind"], "app");
  EXPECT_EQ(e["message"], "a background task failed: no handler for " + std::string(key_page_url(KeyGroup::OpenAi)));
}

TEST_F(KeyCommands, GroupArgumentErrors) {
  for (const char* command : {"key_save", "key_check", "key_delete", "key_page_open"}) {
    SCOPED_TRACE(command);
    // Group names match by exact case, so "OpenAI" is refused where "openai" would pass. The key
    // is sent along so that key_save has only the group to complain about.
    std::string bad = plain(command, R"({"group":"OpenAI","key":"k"})");
    EXPECT_TRUE(bad.starts_with("invalid args `group` for command `" + std::string(command) + "`: ")) << bad;
    EXPECT_NE(bad.find("OpenAI"), std::string::npos);
    // Finding another group's name shows that the message also lists accepted values.
    EXPECT_NE(bad.find("anthropic"), std::string::npos);
    // For key_save both arguments are missing here, and the group is the one reported.
    std::string missing = plain(command, "{}");
    EXPECT_TRUE(missing.starts_with("invalid args `group`")) << missing;
  }
  EXPECT_TRUE(plain("key_save", R"({"group":"openai"})").starts_with("invalid args `key` for command `key_save`"));
  // None of the refused calls got as far as the provider or the opener.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(opener->opened().empty());
}

// ---- stt_models -----------------------------------------------------------------

TEST_F(KeyCommands, FixedListsNeedTheKeyButNoRequest) {
  auto e = error("stt_models", R"({"provider":"gemini"})");
  EXPECT_EQ(e["code"], "missingKey");
  // The provider "gemini" has no key group of its own: it uses the key of "google", so that is the
  // group the error names.
  EXPECT_EQ(e["group"], "google");

  store(KeyGroup::Google, "g");
  store(KeyGroup::ElevenLabs, "e");
  EXPECT_EQ(ok("stt_models", R"({"provider":"google"})"), R"(["latest_long","latest_short"])");
  EXPECT_EQ(ok("stt_models", R"({"provider":"gemini"})"), R"(["gemini-3.5-flash-lite","gemini-3.8-flash"])");
  EXPECT_EQ(ok("stt_models", R"({"provider":"elevenlabs"})"), R"(["scribe_v2"])");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeyCommands, OpenAiListIsFilteredAndSortedByBytes) {
  store(KeyGroup::OpenAi, "o");
  server.on("GET", "/v1/models",
            FakeReply::json(R"({"object":"list","data":[{"id":"gpt-5"},{"id":"whisper-1"},{"id":"gpt-transcribe"},)"
                            R"({"id":"gpt-4o-transcribe-diarize"},{"id":"Gpt-transcribe"},{"id":"gpt-transcribe"},)"
                            R"({"id":"gpt-4o-transcribe"}]})"));
  // "gpt-5" and the diarize model are filtered out, while the repeated "gpt-transcribe" stays
  // twice. Byte order puts "G" before "g", and "gpt-4o" before "gpt-t" because digits come before
  // letters.
  EXPECT_EQ(ok("stt_models", R"({"provider":"openai"})"),
            R"(["Gpt-transcribe","gpt-4o-transcribe","gpt-transcribe","gpt-transcribe","whisper-1"])");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer o");
}

TEST_F(KeyCommands, MistralListIsDeduplicated) {
  store(KeyGroup::Mistral, "m");
  server.on("GET", "/v1/models",
            FakeReply::json(R"({"data":[{"id":"voxtral-mini-latest"},{"id":"voxtral-mini-transcribe-realtime-2602"},)"
                            R"({"id":"voxtral-mini-latest"},{"id":"mistral-large-latest"}]})"));
  // Unlike the OpenAI list, a repeated id is kept once; the realtime and the large model are
  // filtered out.
  EXPECT_EQ(ok("stt_models", R"({"provider":"mistral"})"), R"(["voxtral-mini-latest"])");
  server.on("GET", "/v1/models", FakeReply::json(R"({"data":[{"id":"mistral-large-latest"}]})"));
  // A list with no fitting model is an empty answer, not an error.
  EXPECT_EQ(ok("stt_models", R"({"provider":"mistral"})"), "[]");
}

TEST_F(KeyCommands, ModelListFailures) {
  store(KeyGroup::OpenAi, "o-key");
  server.on("GET", "/v1/models", FakeReply::json(R"({"error":{"message":"Incorrect API key o-key"}})", 401));
  // Here a 401 is an error, where key_check makes it a verdict. The fixed message leaves out the
  // provider's text, which quotes the key.
  EXPECT_EQ(error("stt_models", R"({"provider":"openai"})"),
            nlohmann::json::parse(R"({"code":"invalidKey","kind":"dictation","message":"the API key was rejected"})"));
  // Valid JSON with status 200 but no "data" is a bad answer, not an empty list.
  server.on("GET", "/v1/models", FakeReply::json(R"({"object":"list"})"));
  auto bad = error("stt_models", R"({"provider":"openai"})");
  EXPECT_EQ(bad["code"], "badAnswer");
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("the answer could not be read: missing field `data`"));

  std::string unknown = plain("stt_models", R"({"provider":" openai"})");
  // Provider names aren't trimmed. The two spaces before "openai" are the message's own and the
  // one that was passed in.
  EXPECT_EQ(unknown, "invalid args `provider` for command `stt_models`: unknown provider  openai");
}

}  // namespace
}  // namespace talvio::desktop::test
