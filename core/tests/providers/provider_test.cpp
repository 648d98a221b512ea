// Model normalisation, the vendor model tests, language subtags, and the
// API-key read/save rules over the in-memory key store.
#include <gtest/gtest.h>

#include "providers/key_store.hpp"
#include "providers/memory_key_store.hpp"
#include "providers/provider.hpp"

namespace talvio {
namespace {

// Covers what becomes of a stored model id that may be empty, outdated or meant for another use:
// the result is the id itself or the provider's default, not an error.
TEST(NormalizeSttModel, KeepsUsableIdsExactlyAndDefaultsTheRest) {
  struct Case {
    SttProvider provider;
    const char* stored;
    const char* expected;
  };
  // The providers differ in strictness. OpenAI keeps even a single space, while Gemini takes
  // "gemini-3.5-flash" for unknown although it is the start of a known id. Mistral ignores case
  // when testing an id but returns it as stored, so "VOXTRAL-MINI-LATEST" keeps its capitals.
  const Case cases[] = {
      {SttProvider::OpenAi, "", "gpt-transcribe"},
      {SttProvider::OpenAi, "gpt-4o-mini", "gpt-4o-mini"},  // any non-empty id is kept
      {SttProvider::OpenAi, " ", " "},
      {SttProvider::Gemini, "", "gemini-3.5-flash-lite"},
      {SttProvider::Gemini, "gemini-3.8-flash", "gemini-3.8-flash"},
      {SttProvider::Gemini, "gemini-3.5-flash-lite", "gemini-3.5-flash-lite"},
      {SttProvider::Gemini, "gemini-3.5-flash", "gemini-3.5-flash-lite"},
      {SttProvider::Mistral, "", "voxtral-mini-latest"},
      {SttProvider::Mistral, "VOXTRAL-MINI-LATEST", "VOXTRAL-MINI-LATEST"},
      {SttProvider::Mistral, "voxtral-mini-transcribe-2507", "voxtral-mini-transcribe-2507"},
      {SttProvider::Mistral, "voxtral-mini-transcribe-realtime", "voxtral-mini-latest"},
      {SttProvider::Mistral, "voxtral-small-latest", "voxtral-mini-latest"},
      {SttProvider::Mistral, "whisper-1", "voxtral-mini-latest"},
      {SttProvider::Google, "", "latest_long"},
      {SttProvider::Google, "latest_short", "latest_short"},
      {SttProvider::Google, "latest_long ", "latest_long"},
      {SttProvider::Google, "default", "latest_long"},
      {SttProvider::ElevenLabs, "", "scribe_v2"},
      {SttProvider::ElevenLabs, "scribe_v1", "scribe_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(text_of(c.provider)) + " '" + c.stored + "'");
    EXPECT_EQ(normalize_stt_model(c.provider, c.stored), c.expected);
  }
}

// Each id goes through both vendor tests, because they judge the text alone and not whose model it
// is: "voxtral-mini-transcribe-2507" passes both.
TEST(TranscriptionModelTests, LowerCaseSubstringRules) {
  struct Case {
    const char* id;
    bool openai;
    bool mistral;
  };
  // An excluding word outweighs a matching one. "gpt-4o-Transcribe-diarize" contains "transcribe"
  // once lower-cased, yet is refused, as are the realtime and live ids.
  const Case cases[] = {
      {"whisper-1", true, false},
      {"WHISPER-large", true, false},
      {"gpt-4o-transcribe", true, false},
      {"gpt-4o-Transcribe-diarize", false, false},
      {"gpt-realtime-transcribe", false, false},
      {"gpt-live-whisper", false, false},
      {"gpt-4o", false, false},
      {"voxtral-mini-latest", false, true},
      {"Voxtral-Mini-Latest", false, true},
      {"voxtral-mini-transcribe-2507", true, true},
      {"voxtral-mini-transcribe-realtime-2602", false, false},
      {"voxtral-small-latest", false, false},
      {"mistral-large", false, false},
      // The full lower-casing: U+0130 becomes "i" plus a combining dot, so it
      // does not make "whisper".
      {"WH\xC4\xB0SPER", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_openai_transcription_model(c.id), c.openai);
    EXPECT_EQ(is_mistral_transcription_model(c.id), c.mistral);
  }
}

TEST(PrimaryLanguageSubtag, TextBeforeTheFirstDash) {
  EXPECT_EQ(primary_language_subtag("pt-BR"), "pt");
  EXPECT_EQ(primary_language_subtag("de"), "de");
  EXPECT_EQ(primary_language_subtag("zh-Hant-TW"), "zh");
  // With the dash in first place nothing stands before it, so the result is empty and callers must
  // be ready for that.
  EXPECT_EQ(primary_language_subtag("-x"), "");
  EXPECT_EQ(primary_language_subtag(""), "");
  // The text is cut and nothing more: the leading space and the capitals come back unchanged.
  EXPECT_EQ(primary_language_subtag(" DE-de"), " DE");
}

TEST(ApiKeys, SavedTrimmedAndReadBack) {
  MemoryKeyStore store;
  auto key = normalize_api_key(" \t sk-abc\r\n");
  // Stops the test if no key came back, since reading an empty optional on the next line is
  // undefined.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "sk-abc");
  ASSERT_TRUE(store_api_key(store, KeyGroup::Mistral, *key).ok());
  // Looks at the stored text itself. read_api_key trims on reading, so it alone could not show
  // that the blanks were gone before saving.
  EXPECT_EQ(store.peek(KeyEntry::api_key(KeyGroup::Mistral)), "sk-abc");
  auto read = read_api_key(store, KeyGroup::Mistral);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "sk-abc");

  EXPECT_FALSE(normalize_api_key("").has_value());
  // The three bytes E3 80 80 are one character, so a trim that knew only ASCII blanks would take
  // this for a key.
  EXPECT_FALSE(normalize_api_key(" \xE3\x80\x80\n").has_value());  // U+3000 is white space
}

TEST(ApiKeys, BlankMissingAndNonTextEntries) {
  MemoryKeyStore store;
  // Missing: none.
  auto missing = read_api_key(store, KeyGroup::OpenAi);
  // Two layers are told apart: ok() says the store could be read, has_value() whether there is a
  // usable key. A missing key is therefore not an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Only white space: none, while the entry still exists.
  store.put(KeyEntry::api_key(KeyGroup::OpenAi), " \n ");
  auto blank = read_api_key(store, KeyGroup::OpenAi);
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->has_value());
  // exists() looks at the entry and not its content, so it can be true while read_api_key finds no
  // key.
  EXPECT_TRUE(store.exists(KeyEntry::api_key(KeyGroup::OpenAi)).value());

  // Stored with blanks by someone else: trimmed on reading.
  store.put(KeyEntry::api_key(KeyGroup::Anthropic), "  k  ");
  EXPECT_EQ(read_api_key(store, KeyGroup::Anthropic).value(), "k");

  // Not UTF-8.
  store.put(KeyEntry::api_key(KeyGroup::Google), "\xFF\xFE");
  auto bytes = read_api_key(store, KeyGroup::Google);
  // Bytes that are not text are an error and not a missing key, so the user is not told that
  // nothing is stored.
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "the stored API key is not text");

  // A store failure passes through unchanged.
  store.inject(MemoryKeyStore::Failure::Unavailable);
  // Nothing was stored for Mistral, so without the injected failure this read would succeed with
  // no key. The error therefore comes from the store.
  auto failed = read_api_key(store, KeyGroup::Mistral);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MemoryKeyStore::unavailable_error());
}

// The entry is chosen by key group, so a key saved for one of these providers is the one read for
// the others, and replacing it changes it for all of them.
TEST(ApiKeys, GeminiAndGoogleShareOneEntry) {
  EXPECT_EQ(key_group(SttProvider::Gemini), KeyGroup::Google);
  EXPECT_EQ(key_group(SttProvider::Google), KeyGroup::Google);
  EXPECT_EQ(key_group(TtsProvider::Gemini), KeyGroup::Google);
  EXPECT_EQ(key_group(LlmProvider::Gemini), KeyGroup::Google);
  // Pins the name under which the shared key is filed. If it changed, keys already saved under the
  // old name would no longer be found.
  EXPECT_EQ(key_entry_user_name(KeyEntry::api_key(KeyGroup::Google)), "api-key.google");
}

}  // namespace
}  // namespace talvio
