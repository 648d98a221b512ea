// The AI commands through the dispatcher, with the fake provider server, an
// in-memory key store and a temporary data folder: every action on every
// service with the exact texts sent, the order of the text, consent and key
// checks, the automatic summary and the model lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/call_command.hpp"
#include "llm/action.hpp"
#include "llm/prompts.hpp"
#include "llm/summary.hpp"
#include "providers/memory_key_store.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::desktop {
namespace {

using nlohmann::json;
using testing::FakeReply;
namespace ts = talvio::desktop::test_support;

constexpr const char* kChat = "/v1/chat/completions";  // OpenAI and Mistral alike
constexpr const char* kAnthropic = "/v1/messages";

// Gemini names the model in the path, not in the body, so tests of the model choice look at the
// path for this service.
std::string gemini_path(std::string_view model) {
  return "/v1beta/models/" + std::string(model) + ":generateContent";
}

// n words of English, "the" and "and" alternating.
std::string english_words(std::size_t n) {
  // The space goes before every word but the first, so english_words(3) is "the and the" and the
  // word count is exactly n.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += (i % 2) ? "and" : "the";
  }
  return out;
}

// A whole app without a window: real settings state and services, with the key store in memory and
// the provider addresses pointing at the fake server. Members are destroyed in reverse order, so
// the services and the app go before the runtime, the server and the folder they use.
struct Fixture {
  talvio::testing::TempFolder folder;
  talvio::testing::FakeProviderServer server;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  Runtime runtime{2, 2};
  std::unique_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Services> services;

  explicit Fixture(std::optional<bool> consent = true) {
    app = std::make_unique<AppHandle>(runtime, platform::Facilities{});
    Settings settings;
    settings.data_processing_consent = consent;
    state = std::make_shared<AppState>(folder.path() / "settings.json", std::nullopt, settings);
    // The test keeps its own pointer to the key store, so it can remove keys or inject failures
    // after the services are built.
    services = Services::create(folder.path() / "data", keys, server.urls()).value();
    app->manage(state);
    app->manage(services);
    // Each group gets a key of its own, such as "key-google", so a request's header shows which
    // key was used.
    for (KeyGroup g : kKeyGroups) keys->put(KeyEntry::api_key(g), "key-" + std::string(text_of(g)));
    chat_answers("the answer");
  }

  // Every chat route answers `text` in its service's form.
  void chat_answers(const std::string& text) {
    // dump() adds the quotes and escapes line breaks, so a text of several lines can be set into
    // the raw JSON below.
    const json t = text;
    server.on("POST", kChat, FakeReply::json(R"({"choices":[{"message":{"content":)" + t.dump() + "}}]}"));
    server.on("POST", kAnthropic, FakeReply::json(R"({"content":[{"type":"text","text":)" + t.dump() + "}]}"));
    // Each Gemini model has its own route, so both models these tests run have to be registered.
    for (auto model : {"gemini-3.8-flash", "gemini-3.5-flash"}) {
      server.on("POST", gemini_path(model),
                FakeReply::json(R"({"candidates":[{"content":{"parts":[{"text":)" + t.dump() + "}]}}]}"));
    }
  }

  // Sets all four AI settings at once: an argument left out goes back to its default, so a call
  // without `models` also clears an earlier choice.
  void use_ai(LlmProvider provider, ResponseLanguage language = ResponseLanguage::Auto,
              std::map<std::string, std::string> models = {}, bool auto_summary = true) {
    auto changed = state->change([&](const Settings& s) {
      Settings next = s;
      next.ai.provider = provider;
      next.ai.response_language = language;
      next.ai.models = std::move(models);
      next.ai.auto_summary = auto_summary;
      return next;
    });
    ASSERT_TRUE(changed.ok());
  }
  // An empty value puts the consent question back to open, which is not the same as `false`, a
  // refusal.
  void use_consent(std::optional<bool> consent) {
    auto changed = state->change([&](const Settings& s) {
      Settings next = s;
      next.data_processing_consent = consent;
      return next;
    });
    ASSERT_TRUE(changed.ok());
  }

  Answer call(std::string_view name, const json& args) { return ts::call_command(*app, name, args.dump()); }
  // Expects success and returns the parsed body. After a failure it returns a null value, so that
  // an error text is not parsed as JSON and the test can go on.
  json ok(std::string_view name, const json& args) {
    Answer a = call(name, args);
    EXPECT_EQ(a.kind, Answer::Kind::Ok) << name << ": " << a.body;
    return a.kind == Answer::Kind::Ok ? json::parse(a.body) : json();
  }
  json error(std::string_view name, const json& args) { return ts::error_object(*app, name, args.dump()); }
  std::string plain(std::string_view name, const json& args) { return ts::plain_text(*app, name, args.dump()); }
};

// The system and user texts one recorded request carries, by service.
std::pair<std::string, std::string> sent_texts(LlmProvider provider, const testing::RecordedRequest& r) {
  const auto& b = *r.json;
  switch (provider) {
    // Anthropic takes the system text as a field beside the messages, not as a message.
    case LlmProvider::Anthropic: return {b["system"], b["messages"][0]["content"]};
    // Gemini gets both texts joined in one part, so the pair's second half stays empty and the
    // caller compares the joined form.
    case LlmProvider::Gemini: {
      const std::string turn = b["contents"][0]["parts"][0]["text"];
      return {turn, ""};
    }
    // OpenAI and Mistral share one form: the system message first, then the user's.
    default: return {b["messages"][0]["content"], b["messages"][1]["content"]};
  }
}

TEST(AiRun, EveryActionOnEveryService) {
  Fixture f;
  // The expected prompts are built from this same string, outer white space included. It is German
  // so that the automatic answer language has something to detect.
  const std::string text = " Das ist nicht gut, und wir haben das schon gesagt. \n";
  for (LlmProvider provider : kLlmProviders) {
    f.use_ai(provider);
    // The index serves both as the name's position and as the enum value, so ACTION_KIND_NAMES has
    // to keep the order of ActionKind.
    for (std::size_t i = 0; i < ACTION_KIND_NAMES.size(); ++i) {
      const auto kind = static_cast<ActionKind>(i);
      const Action action = kind == ActionKind::Custom ? Action::custom("Make it rhyme") : Action::preset(kind);
      json wire = {{"kind", ACTION_KIND_NAMES[i]}};
      if (kind == ActionKind::Custom) wire["instruction"] = "Make it rhyme";
      // Clearing before each run lets the size check below prove that one action sends exactly one
      // request.
      f.server.clear_requests();

      EXPECT_EQ(f.ok("ai_run", {{"action", wire}, {"text", text}}), json({{"kind", "done"}, {"text", "the answer"}}));

      auto seen = f.server.requests();
      ASSERT_EQ(seen.size(), 1u);
      // The expectation comes from the program's own prompt builders, so this test proves that the
      // right prompts reach the service, not how they are worded.
      const std::string system = build_action_system_prompt(action, ResponseLanguage::Auto, text);
      const std::string user = build_action_user_prompt(action, ResponseLanguage::Auto, text);
      const auto [got_system, got_user] = sent_texts(provider, seen[0]);
      const std::string where = std::string(text_of(provider)) + " " + std::string(ACTION_KIND_NAMES[i]);
      if (provider == LlmProvider::Gemini) {
        EXPECT_EQ(seen[0].path, gemini_path("gemini-3.8-flash")) << where;
        EXPECT_EQ(got_system, system + "\n\n" + user) << where;
        EXPECT_EQ(seen[0].header("x-goog-api-key"), "key-google") << where;
      } else {
        EXPECT_EQ(got_system, system) << where;
        EXPECT_EQ(got_user, user) << where;
        // The default models are indexed by the provider's enum value, so that table has to follow
        // the order of LlmProvider.
        EXPECT_EQ((*seen[0].json)["model"], DEFAULT_LLM_MODELS[static_cast<std::size_t>(provider)]) << where;
      }
      // The German text was told apart, except for the translation.
      EXPECT_EQ(std::string_view(user).ends_with(answer_language_rule(ResponseLanguage::De)),
                kind != ActionKind::Translate)
          << where;
    }
  }
}

TEST(AiRun, TextThenConsentThenKeyAndNothingSentBefore) {
  const json summarize = {{"kind", "summarize"}};
  {
    Fixture f(std::nullopt);
    // The text test comes first, even with the consent question open.
    json e = f.error("ai_run", {{"action", summarize}, {"text", " \t\n "}});
    EXPECT_EQ(e, json({{"kind", "ai"}, {"code", "emptyText"}, {"message", "there is no text"}}));
    // An open question answers needsConsent without reading any key.
    f.keys->erase(KeyEntry::api_key(KeyGroup::Mistral));
    // With the key gone, a key check made too early would answer missingKey here. No provider was
    // chosen in this block, so Mistral is the default, as the missing key's group confirms further
    // down.
    EXPECT_EQ(f.ok("ai_run", {{"action", summarize}, {"text", "hi"}}), json({{"kind", "needsConsent"}}));
    EXPECT_EQ(f.keys->get_calls(), 0);

    // A refusal is an error with its own code, whereas the open question above is a successful
    // answer that lets the page ask.
    f.use_consent(false);
    e = f.error("ai_run", {{"action", summarize}, {"text", "hi"}});
    EXPECT_EQ(e["code"], "consentDeclined");
    EXPECT_EQ(e["message"], "sending to a service is declined");

    // The key erased earlier is still missing; only now, with consent given, does the check get as
    // far as noticing it.
    f.use_consent(true);
    e = f.error("ai_run", {{"action", summarize}, {"text", "hi"}});
    EXPECT_EQ(e, json({{"kind", "ai"}, {"code", "missingKey"}, {"group", "mistral"},
                       {"message", "no API key is stored for mistral"}}));
    // Covers the whole block: none of the four calls reached the server.
    EXPECT_EQ(f.server.request_count(), 0u);
  }
  {
    Fixture f;
    f.use_ai(LlmProvider::Gemini);
    f.keys->put(KeyEntry::api_key(KeyGroup::Google), " \n ");  // only white space: no key
    EXPECT_EQ(f.error("ai_run", {{"action", summarize}, {"text", "hi"}})["group"], "google");
    // A store that cannot be read has to be told apart from a key that is not there, hence
    // "keychain" and not "missingKey".
    f.keys->inject(MemoryKeyStore::Failure::Locked);
    json e = f.error("ai_run", {{"action", summarize}, {"text", "hi"}});
    EXPECT_EQ(e["code"], "keychain");
    EXPECT_EQ(e["kind"], "ai");
    EXPECT_EQ(f.server.request_count(), 0u);
  }
}

TEST(AiRun, ProviderFailuresKeepTheirCode) {
  Fixture f;
  f.use_ai(LlmProvider::OpenAi);
  // The provider's message repeats the fixture's OpenAI key, "key-openai". It has to come back as
  // *** in both `detail` and `message`, so that a key never reaches the page.
  f.server.on("POST", kChat, FakeReply::json(R"({"error":{"message":"slow down key-openai"}})", 529));
  json e = f.error("ai_run", {{"action", {{"kind", "email"}}}, {"text", "hi"}});
  EXPECT_EQ(e, json({{"kind", "ai"}, {"code", "overloaded"}, {"detail", "slow down ***"},
                     {"message", "the provider is overloaded: slow down ***"}}));
  // A refusal in place of the content is reported as "declined", not as an answer that could not
  // be read.
  f.server.on("POST", kChat, FakeReply::json(R"({"choices":[{"message":{"refusal":"no"}}]})"));
  EXPECT_EQ(f.error("ai_run", {{"action", {{"kind", "email"}}}, {"text", "hi"}})["code"], "declined");
}

TEST(AiRun, ActionWireForms) {
  Fixture f;
  f.use_ai(LlmProvider::Mistral);
  struct Case {
    json action;
    std::string instruction_start;  // empty: refused
  };
  // An action may be an object or an array of exactly kind and instruction. A preset may carry a
  // null instruction, unknown fields are ignored, and the kind may itself be an object with one
  // null member. A custom instruction is used untrimmed and may even be empty.
  const Case accepted[] = {
      {{{"kind", "summarize"}, {"instruction", nullptr}}, "Summarize this text"},
      {{{"kind", "summarize"}, {"extra", 1}}, "Summarize this text"},
      {{{"kind", {{"todos", nullptr}}}}, "Extract all action items"},
      {json::array({"summarize", nullptr}), "Summarize this text"},
      {json::array({"custom", " Own "}), " Own \n\n<text>"},
      {{{"instruction", ""}, {"kind", "custom"}}, "\n\n<text>"},
  };
  for (const auto& c : accepted) {
    f.server.clear_requests();
    f.ok("ai_run", {{"action", c.action}, {"text", "hi"}});
    auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.action.dump();
    const std::string user = (*seen[0].json)["messages"][1]["content"];
    // Each case needs a start that is not empty, as starts_with("") holds for every text and would
    // check nothing.
    EXPECT_TRUE(user.starts_with(c.instruction_start)) << c.action.dump() << ": " << user;
  }

  f.server.clear_requests();
  // The counterparts of the accepted forms: names are case-sensitive, the array takes neither one
  // nor three elements, a custom action needs a string, and a preset refuses an instruction that
  // is not null.
  const std::pair<json, std::string> refused[] = {
      {{{"kind", "Summarize"}}, "unknown variant `Summarize`, expected one of `summarize`"},
      {json::array({"summarize"}), "invalid length 1"},
      {json::array({"summarize", nullptr, nullptr}), "invalid length 3"},
      {{{"kind", "custom"}}, "missing field `instruction`"},
      {{{"kind", "custom"}, {"instruction", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"instruction", "x"}}, "missing field `kind`"},
      {{{"kind", "summarize"}, {"instruction", "x"}}, "`Summarize`"},
      {"summarize", "invalid type: string \"summarize\""},
  };
  // Malformed arguments are answered with a plain text that names the argument and the command,
  // not with an error object of kind "ai".
  for (const auto& [action, complaint] : refused) {
    const std::string text = f.plain("ai_run", {{"action", action}, {"text", "hi"}});
    EXPECT_TRUE(text.starts_with("invalid args `action` for command `ai_run`: ")) << text;
    EXPECT_NE(text.find(complaint), std::string::npos) << action.dump() << ": " << text;
  }
  // "action" is read before "text".
  EXPECT_NE(f.plain("ai_run", json::object()).find("`action`"), std::string::npos);
  // "blog" is a valid kind, so reading gets past the action and the complaint is about the number
  // given as the text.
  EXPECT_NE(f.plain("ai_run", {{"action", {{"kind", "blog"}}}, {"text", 1}}).find("`text`"), std::string::npos);
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(AiRun, ModelChoice) {
  Fixture f;
  const json run = {{"action", {{"kind", "social"}}}, {"text", "hi"}};
  // An empty model name counts as no choice and gives the default; the entry for OpenAI has no
  // effect while Anthropic is the provider.
  f.use_ai(LlmProvider::Anthropic, ResponseLanguage::Auto, {{"anthropic", ""}, {"openai", "gpt-5"}});
  f.ok("ai_run", run);
  EXPECT_EQ((*f.server.requests().back().json)["model"], "claude-sonnet-5-5");
  // A name that is not empty is sent exactly as stored, surrounding spaces included.
  f.use_ai(LlmProvider::Anthropic, ResponseLanguage::Auto, {{"anthropic", " claude-opus-5 "}});
  f.ok("ai_run", run);
  EXPECT_EQ((*f.server.requests().back().json)["model"], " claude-opus-5 ");
  f.use_ai(LlmProvider::Gemini, ResponseLanguage::Auto, {{"gemini", "gemini-3.5-flash"}});
  f.ok("ai_run", run);
  EXPECT_EQ(f.server.requests().back().path, gemini_path("gemini-3.5-flash"));
}

// ---- ai_summary ---------------------------------------------------------------

constexpr const char* kSummaryAnswer = "### SUMMARY\nShort.\n### POINTS\n- a\n- b\n### TODOS\n-";

// The summary starts at 200 words: 199 give null without a request, 200 send one.
TEST(AiSummary, LongTextGivesTheParsedSummary) {
  Fixture f;
  f.use_ai(LlmProvider::OpenAi, ResponseLanguage::Es);
  f.chat_answers(kSummaryAnswer);
  EXPECT_EQ(f.call("ai_summary", {{"text", english_words(199)}}).body, "null");
  EXPECT_EQ(f.server.request_count(), 0u);

  const std::string text = english_words(200);
  Answer a = f.call("ai_summary", {{"text", text}});
  ASSERT_EQ(a.kind, Answer::Kind::Ok) << a.body;
  EXPECT_EQ(a.body, R"({"summary":"Short.","points":["a","b"],"todos":[]})");
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The chosen language, Spanish, goes into the prompt although the text is English.
  EXPECT_EQ((*seen[0].json)["messages"][0]["content"], build_summary_system_prompt(ResponseLanguage::Es, text));
  EXPECT_EQ((*seen[0].json)["messages"][1]["content"], "<transcript>\n" + text + "\n</transcript>");

  // An answer without a summary section, or without any markers, gives null rather than an error.
  f.chat_answers("### TODOS\n- only this");
  EXPECT_EQ(f.call("ai_summary", {{"text", text}}).body, "null");
  f.chat_answers("no markers");
  EXPECT_EQ(f.call("ai_summary", {{"text", text}}).body, "null");
}

TEST(AiSummary, NullWhereAnActionWouldAsk) {
  // Well over the limit of 200 words, so the length is never the reason for a null below.
  const std::string text = english_words(250);
  Fixture f(std::nullopt);
  f.chat_answers(kSummaryAnswer);
  EXPECT_EQ(f.call("ai_summary", {{"text", text}}).body, "null");  // open question
  f.use_consent(false);
  EXPECT_EQ(f.call("ai_summary", {{"text", text}}).body, "null");
  // Without consent the key is not even read: a failing credential store
  // changes nothing.
  f.keys->inject(MemoryKeyStore::Failure::Unavailable);
  // If the key were read in either state, the failing store would show as a "keychain" error, as
  // it does near the end of this test.
  for (std::optional<bool> consent : {std::optional<bool>(), std::optional<bool>(false)}) {
    f.use_consent(consent);
    EXPECT_EQ(f.call("ai_summary", {{"text", text}}).body, "null");
  }
  f.keys->inject(MemoryKeyStore::Failure::None);
  EXPECT_EQ(f.keys->get_calls(), 0);
  f.use_consent(true);
  // Consent and key are both in place here, which leaves the switch as the only reason for null.
  f.use_ai(LlmProvider::Mistral, ResponseLanguage::Auto, {}, false);
  EXPECT_EQ(f.call("ai_summary", {{"text", text}}).body, "null");  // switched off
  f.use_ai(LlmProvider::Mistral);
  // ai_run answers missingKey in this state; the automatic summary stays silent, as nobody asked
  // for it.
  f.keys->erase(KeyEntry::api_key(KeyGroup::Mistral));
  EXPECT_EQ(f.call("ai_summary", {{"text", text}}).body, "null");  // no key
  EXPECT_EQ(f.server.request_count(), 0u);

  // Past the quiet cases, real failures are reported: an unreadable store here, and a key the
  // provider rejects with 401 below.
  f.keys->inject(MemoryKeyStore::Failure::Unavailable);
  EXPECT_EQ(f.error("ai_summary", {{"text", text}})["code"], "keychain");
  f.keys->inject(MemoryKeyStore::Failure::None);
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "k");
  f.server.on("POST", kChat, FakeReply::json("{}", 401));
  EXPECT_EQ(f.error("ai_summary", {{"text", text}})["code"], "invalidKey");
  EXPECT_NE(f.plain("ai_summary", {{"text", nullptr}}).find("`text`"), std::string::npos);
}

// ---- llm_models ---------------------------------------------------------------

TEST(LlmModels, GeminiNeedsTheGoogleKeyAndSendsNothing) {
  Fixture f;
  f.keys->erase(KeyEntry::api_key(KeyGroup::Google));
  json e = f.error("llm_models", {{"provider", "gemini"}});
  // The model lists report a missing key under kind "dictation", not "ai" as ai_run does.
  EXPECT_EQ(e, json({{"kind", "dictation"}, {"code", "missingKey"}, {"group", "google"},
                     {"message", "no API key is stored for google"}}));
  f.keys->put(KeyEntry::api_key(KeyGroup::Google), "g");
  // The key only has to be present: the list is fixed and comes without a request, so any value
  // such as "g" will do.
  EXPECT_EQ(f.ok("llm_models", {{"provider", "gemini"}}),
            json({"gemini-3.8-flash", "gemini-3.5-flash", "gemini-3.5-flash-lite"}));
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(LlmModels, ListsAreFilteredAndSorted) {
  Fixture f;
  // The speech models are left out and the rest is sorted by character code: capitals come before
  // small letters, and "gpt-5-1" before "gpt-5.1" because '-' precedes '.'.
  f.server.on("GET", "/v1/models",
              FakeReply::json(R"({"data":[{"id":"gpt-6-luna"},{"id":"gpt-transcribe"},{"id":"o3-mini"},)"
                              R"({"id":"gpt-5.1"},{"id":"gpt-5-1"},{"id":"GPT-5-Max"},{"id":"tts-1"}]})"));
  EXPECT_EQ(f.ok("llm_models", {{"provider", "openai"}}), json({"GPT-5-Max", "gpt-5-1", "gpt-5.1", "gpt-6-luna", "o3-mini"}));
  auto r = f.server.requests().back();
  EXPECT_EQ(r.header("Authorization"), "Bearer key-openai");

  // The same path now answers in Mistral's form. The repeated model is listed once, and those
  // without the chat capability, whether the field or the whole object is absent, are dropped.
  f.server.on("GET", "/v1/models",
              FakeReply::json(R"({"data":[{"id":"mistral-small-latest","capabilities":{"completion_chat":true}},)"
                              R"({"id":"codestral","capabilities":{"completion_chat":true}},)"
                              R"({"id":"mistral-small-latest","capabilities":{"completion_chat":true}},)"
                              R"({"id":"embed","capabilities":{}},{"id":"old"}]})"));
  // Any value that is not one of the four names means Mistral.
  for (const json& provider : {json("mistral"), json("Mistral"), json(nullptr), json(3)}) {
    EXPECT_EQ(f.ok("llm_models", {{"provider", provider}}), json({"codestral", "mistral-small-latest"}))
        << provider.dump();
  }
  // The last value tried was the number 3, so this also shows that the fallback uses Mistral's
  // key.
  EXPECT_EQ(f.server.requests().back().header("Authorization"), "Bearer key-mistral");

  // An absent capability only drops the model, but one that is null makes the whole answer
  // unreadable.
  f.server.on("GET", "/v1/models", FakeReply::json(R"({"data":[{"id":"x","capabilities":{"completion_chat":null}}]})"));
  EXPECT_EQ(f.error("llm_models", {{"provider", "mistral"}})["code"], "badAnswer");

  // The bare "claude" is left out and the other two come back sorted.
  f.server.on("GET", "/v1/models",
              FakeReply::json(R"({"data":[{"id":"claude-sonnet-5-5"},{"id":"claude"},{"id":"claude-opus-5"}]})"));
  EXPECT_EQ(f.ok("llm_models", {{"provider", "anthropic"}}), json({"claude-opus-5", "claude-sonnet-5-5"}));
  r = f.server.requests().back();
  EXPECT_EQ(r.query, "limit=100");
  EXPECT_EQ(r.header("x-api-key"), "key-anthropic");
  EXPECT_EQ(r.header("anthropic-version"), "2026-10-21");
  // The key travels in x-api-key alone; the Bearer header of the other two services must not be
  // sent.
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST(LlmModels, Failures) {
  Fixture f;
  // One entry without an id spoils the whole answer; it is not skipped to return the rest.
  f.server.on("GET", "/v1/models", FakeReply::json(R"({"data":[{"id":"gpt-5"},{"name":"no id"}]})"));
  json e = f.error("llm_models", {{"provider", "openai"}});
  EXPECT_EQ(e["code"], "badAnswer");
  EXPECT_EQ(e["kind"], "dictation");
  f.server.on("GET", "/v1/models", FakeReply::json(R"({"error":{"message":"nope"}})", 401));
  EXPECT_EQ(f.error("llm_models", {{"provider", "openai"}})["code"], "invalidKey");
  // An empty list from the provider is a valid answer and is passed on as an empty array.
  f.server.on("GET", "/v1/models", FakeReply::json(R"({"data":[]})"));
  EXPECT_EQ(f.ok("llm_models", {{"provider", "openai"}}), json::array());
  // Leaving the provider out is refused, although a null provider counts as Mistral in the test
  // above.
  EXPECT_NE(f.plain("llm_models", json::object()).find("`provider`"), std::string::npos);
}

}  // namespace
}  // namespace talvio::desktop
