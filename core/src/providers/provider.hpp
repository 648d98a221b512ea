// The API-key groups and the three kinds of service (dictation, read-aloud,
// AI), with their text forms. Pure lookups, no input/output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvio {

enum class KeyGroup : std::uint8_t { OpenAi, Google, Mistral, ElevenLabs, Anthropic };
inline constexpr std::array<KeyGroup, 5> kKeyGroups = {
    KeyGroup::OpenAi, KeyGroup::Google, KeyGroup::Mistral, KeyGroup::ElevenLabs,
    KeyGroup::Anthropic};

enum class SttProvider : std::uint8_t { OpenAi, Gemini, Mistral, Google, ElevenLabs };
inline constexpr std::array<SttProvider, 5> kSttProviders = {
    SttProvider::OpenAi, SttProvider::Gemini, SttProvider::Mistral, SttProvider::Google,
    SttProvider::ElevenLabs};

enum class TtsProvider : std::uint8_t { OpenAi, Gemini, ElevenLabs, Google, Mistral };
inline constexpr std::array<TtsProvider, 5> kTtsProviders = {
    TtsProvider::OpenAi, TtsProvider::Gemini, TtsProvider::ElevenLabs, TtsProvider::Google,
    TtsProvider::Mistral};

enum class LlmProvider : std::uint8_t { OpenAi, Anthropic, Gemini, Mistral };
inline constexpr std::array<LlmProvider, 4> kLlmProviders = {
    LlmProvider::OpenAi, LlmProvider::Anthropic, LlmProvider::Gemini, LlmProvider::Mistral};

std::string_view text_of(KeyGroup group);
std::string_view text_of(SttProvider provider);
std::string_view text_of(TtsProvider provider);
std::string_view text_of(LlmProvider provider);

// Exact, case-sensitive matches of the text forms; nothing is trimmed.
std::optional<KeyGroup> key_group_from_text(std::string_view text);
// Errors are "unknown provider {}" with the text as received.
Result<SttProvider, std::string> parse_stt_provider(std::string_view text);
Result<TtsProvider, std::string> parse_tts_provider(std::string_view text);
Result<LlmProvider, std::string> parse_llm_provider(std::string_view text);

KeyGroup key_group(SttProvider provider);
KeyGroup key_group(TtsProvider provider);
KeyGroup key_group(LlmProvider provider);

// The dictation model to use for a service, from the id stored in the
// settings (empty when none): a usable stored id is kept exactly as stored,
// anything else gives the service's default.
std::string normalize_stt_model(SttProvider provider, std::string_view stored);

// Whether a model id names a transcription model of that vendor. Both look at
// the Unicode lower-cased id.
bool is_openai_transcription_model(std::string_view id);
bool is_mistral_transcription_model(std::string_view id);

// The part of a language tag before its first "-" ("de-DE" gives "de"); the
// whole text when it holds none. Nothing is trimmed, the case is kept.
std::string_view primary_language_subtag(std::string_view tag);

}  // namespace talvio
